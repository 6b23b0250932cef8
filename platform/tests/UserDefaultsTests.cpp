/*
 * Exercises a settings store that keeps its values in a property-list file, using real files under
 * a sandbox folder supplied by the fixture. The tests obtain a store as the standard one, by suite
 * name or by path, write through one object and often read back through another on the same path,
 * so the file is what carries the data. The file is thus the state shared between objects, and
 * several tests check that an object opened earlier notices what others wrote since. The last
 * three put pressure on that file with parallel writers, damaged contents and a write that cannot
 * finish.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "testing/Sandbox.h"

namespace {

using namespace platform;
using ombrik::test::Sandbox;
using ombrik::test::SandboxTest;

// Only the nine permission bits are kept, so the file type bits in st_mode don't disturb a
// comparison with 0600 or 0700. If stat fails, the failure is recorded and the zeroed struct
// yields mode 0, which also fails the caller's comparison.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST_F(SandboxTest, DefaultsKeepEveryKindAcrossObjects) {
    auto writer = UserDefaults::standardUserDefaults();
    Value dict;
    dict["userId"] = "1234";
    dict["serverDate"] = Date{1.7e9};
    // INT64_MAX has no exact double, so this value comes back unchanged only if nested integers
    // are never stored as floating point.
    dict["nonce"] = Value(static_cast<long long>(INT64_MAX));
    dict["$weird"] = Bytes{1, 2};
    // The integers sit where a detour through double would show: -9007199254740993 is -(2^53 + 1)
    // and would come back as -9007199254740992, while UINT64_MAX doesn't fit a signed 64-bit
    // integer at all.
    struct Case {
        const char* key;
        Value value;
    } cases[] = {
        {"text", "YES"},
        {"int", Value(static_cast<long long>(-9007199254740993LL))},
        {"uint", Value(static_cast<unsigned long long>(UINT64_MAX))},
        {"double", 2.5},
        {"bool", true},
        {"date", Date{1234.5}},
        {"data", Bytes{0, 1, 2, 255}},
        {"list", Value(List{"a", 1, Bytes{9}})},
        {"dict", dict},
    };
    for (const auto& c : cases) ASSERT_TRUE(writer->setObject(c.value, c.key).ok()) << c.key;

    // A fresh object over the same file sees all of it, kinds included.
    auto reader = UserDefaults::atPath(writer->path());
    for (const auto& c : cases) {
        Value got = reader->objectForKey(c.key);
        EXPECT_EQ(got, c.value) << c.key;
        // The kind needs its own check because Value equality compares numbers across kinds: an
        // integer 2 equals a double 2.0, so a changed kind could pass the line above.
        EXPECT_EQ(got.type(), c.value.type()) << c.key;
    }
    EXPECT_EQ(reader->stringForKey("text"), "YES");
    EXPECT_EQ(reader->dataForKey("data"), (Bytes{0, 1, 2, 255}));
    EXPECT_EQ(reader->dateForKey("date"), Date{1234.5});
    EXPECT_EQ(reader->arrayForKey("list")->size(), 3u);
    EXPECT_EQ(reader->dictionaryForKey("dict")->getInt("nonce"), INT64_MAX);
    EXPECT_EQ(reader->dictionaryRepresentation().size(), std::size(cases));

    // Typed reads of the wrong kind answer none.
    EXPECT_FALSE(reader->dataForKey("text"));
    EXPECT_FALSE(reader->arrayForKey("dict"));
    EXPECT_FALSE(reader->dictionaryForKey("list"));
    EXPECT_FALSE(reader->dateForKey("double"));
    EXPECT_TRUE(reader->objectForKey("missing").isNull());

    // The reader was opened and used before these removals, so it has to notice that the file
    // changed under it.
    ASSERT_TRUE(writer->removeObjectForKey("text").ok());
    ASSERT_TRUE(writer->setObject(Value(), "int").ok());  // null removes too
    EXPECT_TRUE(reader->objectForKey("text").isNull());
    EXPECT_TRUE(reader->objectForKey("int").isNull());
    // Nine cases went in and two were removed, so seven must remain; a null stored as an entry
    // would make it eight.
    EXPECT_EQ(reader->dictionaryRepresentation().size(), std::size(cases) - 2);
}

TEST_F(SandboxTest, DefaultsConvertNumbersTextsAndBooleansLikeThePlatform) {
    auto d = UserDefaults::standardUserDefaults();
    EXPECT_TRUE(d->setObject("42", "numericText").ok());
    EXPECT_TRUE(d->setObject("YES", "yes").ok());
    EXPECT_TRUE(d->setObject("no", "no").ok());
    EXPECT_TRUE(d->setObject(" 7 apples", "apples").ok());
    EXPECT_TRUE(d->setInteger(12, "int").ok());
    EXPECT_TRUE(d->setDouble(2.75, "double").ok());
    EXPECT_TRUE(d->setBool(true, "bool").ok());
    // One stored value is read three ways. " 7 apples" gives 7 because leading blanks are skipped
    // and reading stops after the digits; "YES" holds no number and gives 0, yet is true as a
    // boolean; 2.75 is cut to 2 as an integer. A missing key reads as 0, 0.0 and false, the same
    // as a stored "no".
    struct Case {
        const char* key;
        std::int64_t integer;
        double real;
        bool boolean;
    } cases[] = {
        {"numericText", 42, 42.0, true}, {"yes", 0, 0.0, true}, {"no", 0, 0.0, false},
        {"apples", 7, 7.0, true},        {"int", 12, 12.0, true}, {"double", 2, 2.75, true},
        {"bool", 1, 1.0, true},          {"missing", 0, 0.0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(d->integerForKey(c.key), c.integer) << c.key;
        EXPECT_EQ(d->doubleForKey(c.key), c.real) << c.key;
        EXPECT_EQ(d->boolForKey(c.key), c.boolean) << c.key;
    }
    // Unlike the numeric reads, the text read tells a missing key apart: a stored 12 becomes "12",
    // an absent key gives no value.
    EXPECT_EQ(d->stringForKey("int"), "12");
    EXPECT_FALSE(d->stringForKey("missing"));
}

TEST_F(SandboxTest, StandardStoreAndGroupSuiteLiveInTheirFoldersWithPrivateModes) {
    auto standard = UserDefaults::standardUserDefaults();
    ASSERT_TRUE(standard->setObject("me", "currentUser").ok());
    const std::string root = sandbox().root();
    const std::string id = sandbox().bundleIdentifier();
    EXPECT_EQ(standard->path(), root + "/containers/" + id + "/Library/Preferences/" + id + ".plist");
    EXPECT_EQ(modeOf(standard->path()), 0600u);
    EXPECT_EQ(modeOf(root + "/containers/" + id + "/Library/Preferences"), 0700u);

    // A suite lookup can answer null, as the refused names below show, so the pointer is asserted
    // before it is used.
    auto group = UserDefaults::withSuiteName(Sandbox::kGroupIdentifier);
    ASSERT_TRUE(group);
    ASSERT_TRUE(group->setObject("3", "selectedOperationsCount").ok());
    std::string groupFolder = root + "/groups/" + Sandbox::kGroupIdentifier;
    EXPECT_EQ(group->path(),
              groupFolder + "/Library/Preferences/" + std::string(Sandbox::kGroupIdentifier) + ".plist");
    EXPECT_EQ(modeOf(group->path()), 0600u);
    EXPECT_EQ(modeOf(groupFolder), 0700u);

    // The suite is shared; the standard store is not.
    EXPECT_EQ(UserDefaults::withSuiteName(Sandbox::kGroupIdentifier)->stringForKey("selectedOperationsCount"), "3");
    EXPECT_TRUE(group->objectForKey("currentUser").isNull());
    EXPECT_TRUE(standard->objectForKey("selectedOperationsCount").isNull());

    // The suite name becomes both a folder and a file name, so it must be a single plain path
    // component. Under the groups folder, "../containers" would otherwise lead to the neighbouring
    // folder that holds the standard stores.
    for (const char* bad : {"", "..", "a/b", "../containers"}) {
        EXPECT_EQ(UserDefaults::withSuiteName(bad), nullptr) << bad;
    }
}

TEST_F(SandboxTest, StandardStoreFollowsTheCurrentBundle) {
    EXPECT_TRUE(UserDefaults::standardUserDefaults()->setObject("widget", "who").ok());
    // The current bundle is state reached through static calls, so it is saved here and put back
    // before the last read. Each step asks for the standard store anew, because the bundle in
    // force at that call decides which file is used.
    std::string saved = Environment::currentBundleIdentifier();
    Environment::setCurrentBundle("other.app", "");
    EXPECT_TRUE(UserDefaults::standardUserDefaults()->objectForKey("who").isNull());
    Environment::setCurrentBundle(saved, sandbox().bundlePath());
    // Finding the value again shows that the switch merely selected another file and left the
    // first one alone.
    EXPECT_EQ(UserDefaults::standardUserDefaults()->stringForKey("who"), "widget");
}

TEST_F(SandboxTest, AnObjectSeesLaterWritesOfOthers) {
    auto a = UserDefaults::withSuiteName(Sandbox::kGroupIdentifier);
    auto b = UserDefaults::withSuiteName(Sandbox::kGroupIdentifier);
    EXPECT_TRUE(a->objectForKey("k").isNull());  // a has looked at the (missing) file
    // The rewrites come in quick succession and often with the same number of digits, as from 10
    // to 49, so a cached copy checked only by file size or a coarse timestamp could go stale here.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(b->setInteger(i, "k").ok());
        ASSERT_EQ(a->integerForKey("k"), i);
    }
    // Writes of both objects merge rather than overwrite each other.
    EXPECT_TRUE(a->setObject("from a", "a").ok());
    // This write comes after one that b didn't make, so b has to take in the file's current
    // contents before saving or the entry "a" would be lost.
    EXPECT_TRUE(b->setObject("from b", "b").ok());
    auto fresh = UserDefaults::atPath(a->path());
    EXPECT_EQ(fresh->stringForKey("a"), "from a");
    EXPECT_EQ(fresh->stringForKey("b"), "from b");
}

// Each writer thread has its own object and its own two keys, but all of them save into one file.
// A writer that saved from an outdated copy would put back older values under the other writers'
// keys.
TEST_F(SandboxTest, ConcurrentWritersLoseNothingAndReadersNeverSeeHalfAFile) {
    auto path = UserDefaults::standardUserDefaults()->path();
    constexpr int kWriters = 4;
    constexpr int kWrites = 40;
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::atomic<int> reads{0};

    std::thread reader([&] {
        while (!done.load()) {
            // A fresh object each time: every read goes to the file.
            Value all = UserDefaults::atPath(path)->dictionaryRepresentation();
            // A file that can't be read, such as one not yet created, is not counted. Only bytes
            // that were read but don't decode count as bad, since those would be a partly written
            // file.
            auto raw = files::readFile(path, PropertyList::kDefaultMaxBytes);
            if (raw.ok() && !PropertyList::decode(raw->bytes).ok()) ++badReads;
            ++reads;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // The writer's number is captured by value because the loop changes it while threads run;
        // the path can be captured by reference because it outlives the joins below.
        writers.emplace_back([&, w] {
            auto d = UserDefaults::atPath(path);
            for (int i = 0; i < kWrites; ++i) {
                // Large values make a torn write likely to show if it happened.
                EXPECT_TRUE(d->setObject(std::string(4096, static_cast<char>('a' + w)), "big" + std::to_string(w)).ok());
                EXPECT_TRUE(d->setInteger(i, "w" + std::to_string(w)).ok());
            }
        });
    }
    // The order matters: the reader keeps checking until every writer has finished, and it leaves
    // its loop only once the flag is set, so joining it first would wait forever.
    for (auto& t : writers) t.join();
    done = true;
    reader.join();

    EXPECT_EQ(badReads.load(), 0);
    EXPECT_GT(reads.load(), 0);
    auto final = UserDefaults::atPath(path);
    for (int w = 0; w < kWriters; ++w) {
        // The counters run from 0 to 39, so 39 under each writer's key means that its last write
        // survived the other three writers.
        EXPECT_EQ(final->integerForKey("w" + std::to_string(w)), kWrites - 1) << w;
    }
    // No temporary files are left behind.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
        EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
    }
}

TEST_F(SandboxTest, ADamagedFileReadsAsEmptyAndIsKeptAsideOnTheNextWrite) {
    auto d = UserDefaults::standardUserDefaults();
    EXPECT_TRUE(d->setObject("v", "k").ok());
    std::string path = d->path();
    // The text starts like a stored file but breaks off inside the root object. It is written past
    // the store object, which has already saved a good value and must not go on answering with it.
    ASSERT_TRUE(files::writeFileAtomically(path, R"({"format":"ombrik-plist","version":1,"root":{"k":)").ok());
    EXPECT_TRUE(d->objectForKey("k").isNull());
    EXPECT_TRUE(d->dictionaryRepresentation().empty());
    // Writing over a damaged file succeeds and starts from an empty set of entries, so only the
    // new key is expected to be readable afterwards.
    ASSERT_TRUE(d->setObject("new", "k2").ok());
    EXPECT_EQ(UserDefaults::atPath(path)->stringForKey("k2"), "new");
    auto aside = files::readFile(path + ".corrupt", 1000);
    ASSERT_TRUE(aside.ok());
    // A piece of the broken text is looked for, which shows that the file set aside holds the
    // damaged bytes and not the newly saved entries.
    EXPECT_NE(aside->bytes.find("\"root\":{\"k\":"), std::string::npos);
}

TEST_F(SandboxTest, AFailedWriteReportsAnErrorAndChangesNothing) {
    auto d = UserDefaults::withSuiteName(Sandbox::kGroupIdentifier);
    ASSERT_TRUE(d->setObject("kept", "k").ok());
    // A file-size limit makes the write fail whoever runs the test.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit applies to the whole process, so the old one is kept and restored straight after
    // the write. The signal is ignored above because its default action would end the process
    // instead of letting the write return an error.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered, since an ordinary process may raise that again up to the
    // hard limit but can't raise a lowered hard limit. The 10000-byte value below can't fit into
    // 4096 bytes.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is stored and the limit lifted before anything is asserted, because a failing
    // ASSERT leaves the test at once and would keep the limit in place for later tests.
    auto status = d->setObject(std::string(10000, 'x'), "k");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().domain(), files::kErrorDomain);
    // The first read asks the object whose write failed, so it must not have kept the new value in
    // memory; the second goes through a fresh object and checks the file.
    EXPECT_EQ(d->stringForKey("k"), "kept");
    EXPECT_EQ(UserDefaults::atPath(d->path())->stringForKey("k"), "kept");
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(d->path()).parent_path())) {
        EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
    }
}

}  // namespace
