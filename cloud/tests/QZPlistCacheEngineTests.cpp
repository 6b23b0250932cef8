/*
 * Drives the shared cache engine through saves and loads in a sandboxed documents folder, both
 * synchronous and asynchronous. An asynchronous test starts the call, then runs the main loop
 * until its callback has set a captured variable. Missing files and refused names differ: their
 * callbacks run before the call returns. Saves answer with a result code, while loads answer with
 * an optional that is empty when the file is absent or unreadable.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "cloud/QZDataAccountBasic.h"
#include "cloud/QZPlistCacheEngine.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/KeyedArchiver.h"
#include "platform/RunLoop.h"
#include "testing/Sandbox.h"

using platform::Value;

namespace {

class PlistCacheTest : public ombrik::test::SandboxTest {
protected:
    // The engine is one shared object, so tests are kept apart by their folder and not by having
    // an engine each.
    QZPlistCacheEngine& engine() { return *QZPlistCacheEngine::sharedEngine(); }

    std::string documents() { return *platform::Environment::documentsDirectory(); }

    // Runs the main loop until `done` or five seconds pass.
    bool runMainUntil(const std::function<bool()>& done) {
        // False means the time ran out. Callers assert on it, because they go on to dereference an
        // optional that only the callback fills.
        return platform::RunLoop::main()->runUntil(done, 5.0);
    }

    // Waits for background work that reports nothing (bounded).
    static bool eventually(const std::function<bool()>& done) {
        // Up to 5000 sleeps of one millisecond, then a last look after the final sleep. The main
        // loop does not run meanwhile, so this cannot wait for a callback delivered there.
        for (int i = 0; i < 5000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
};

}  // namespace

TEST_F(PlistCacheTest, SavesAndLoadsByName) {
    EXPECT_EQ(engine().getPlistPath("ombrik_country_code"),
              documents() + "/ombrik_country_code.dat");
    EXPECT_EQ(engine().syncSave(Value("abc"), "x"), QZPlistCacheEngine::kSaved);
    EXPECT_TRUE(platform::files::exists(documents() + "/x.dat"));
    EXPECT_EQ(engine().syncLoadFromFile("x"), Value("abc"));

    // A date and raw bytes have no JSON form of their own, so getting an equal list back shows
    // that the file keeps the value types.
    Value list = Value::list();
    list.push_back(Value(platform::Date{1.5}));
    list.push_back(Value(platform::Bytes{1, 2, 3}));
    list.push_back(*Value::fromJson(R"({"did": "42", "on": true})"));
    std::optional<std::int64_t> code;
    engine().asyncSave(list, "timerList_42", [&](std::int64_t c) { code = c; });
    ASSERT_TRUE(runMainUntil([&] { return code.has_value(); }));
    EXPECT_EQ(*code, QZPlistCacheEngine::kSaved);

    // The outer optional says whether the callback has run, the inner one what it delivered. With
    // a single level, "not yet" and "nothing found" would look alike.
    std::optional<std::optional<Value>> loaded;
    engine().asyncLoadFromFile("timerList_42", [&](std::optional<Value> v) { loaded = v; });
    ASSERT_TRUE(runMainUntil([&] { return loaded.has_value(); }));
    EXPECT_EQ(*loaded, list);
}

TEST_F(PlistCacheTest, MissingAndCorruptFilesReadAsNothing) {
    EXPECT_FALSE(engine().syncLoadFromFile("never"));
    bool called = false;
    engine().asyncLoadFromFile("never", [&](std::optional<Value> v) {
        called = true;
        EXPECT_FALSE(v);
    });
    EXPECT_TRUE(called);  // at once, on this thread

    for (const char* junk : {"", "not an archive", "\x00\x01\x02\xff", "{\"$class\": 1}"}) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the load below opens it.
        std::ofstream(documents() + "/bad.dat", std::ios::binary) << junk;
        EXPECT_FALSE(engine().syncLoadFromFile("bad")) << junk;
        std::optional<std::optional<Value>> loaded;
        engine().asyncLoadFromFile("bad", [&](std::optional<Value> v) { loaded = v; });
        // The file exists, so the answer needs the main loop even though it is empty; a missing
        // file is answered directly.
        ASSERT_TRUE(runMainUntil([&] { return loaded.has_value(); }));
        EXPECT_FALSE(*loaded) << junk;
    }
}

TEST_F(PlistCacheTest, NamesThatAreNotOneFileNameAreRefused) {
    using namespace std::string_literals;
    // A file outside the documents folder that a bad name could reach.
    ASSERT_EQ(engine().syncSave(Value("keep"), "victim"), QZPlistCacheEngine::kSaved);
    // The s suffix keeps the zero byte inside "x\0y"; as a plain C string it would shrink to the
    // valid name "x". "a..b" is refused though it has no slash, while single dots inside a name
    // are accepted.
    std::string names[] = {""s, "/tmp/x"s, "a/b"s, ".."s, "../victim"s, "a..b"s, "x\0y"s, "."s};
    for (const auto& name : names) {
        EXPECT_EQ(engine().getPlistPath(name), "") << name;
        EXPECT_EQ(engine().syncSave(Value("evil"), name), QZPlistCacheEngine::kNotSaved) << name;
        EXPECT_FALSE(engine().syncLoadFromFile(name)) << name;
        std::optional<std::int64_t> code;
        engine().asyncSave(Value("evil"), name, [&](std::int64_t c) { code = c; });
        // No loop has run since the call, so the callback must already have been called from
        // within asyncSave.
        EXPECT_EQ(code, QZPlistCacheEngine::kNotSaved) << name;  // at once
        bool called = false;
        engine().asyncLoadFromFile(name, [&](std::optional<Value> v) {
            called = true;
            EXPECT_FALSE(v);
        });
        EXPECT_TRUE(called) << name;
    }
    EXPECT_EQ(engine().syncLoadFromFile("victim"), Value("keep"));
    // Names in use with dots are fine.
    EXPECT_EQ(engine().syncSave(Value(1), "ombrik.sharedaccount.history"), QZPlistCacheEngine::kSaved);
}

TEST_F(PlistCacheTest, FailedAndRefusedSavesLeaveTheFile) {
    ASSERT_EQ(engine().syncSave(Value("old"), "kept"), QZPlistCacheEngine::kSaved);
    // A null value and a null object pointer both count as not codable. The file must stay as it
    // was, so this check has to come before the old content is touched.
    EXPECT_EQ(engine().syncSave(Value(), "kept"), QZPlistCacheEngine::kNotCodable);
    EXPECT_EQ(engine().syncSave(std::shared_ptr<platform::KeyedCoding>(), "kept"),
              QZPlistCacheEngine::kNotCodable);
    EXPECT_EQ(engine().syncLoadFromFile("kept"), Value("old"));

    // A folder where the file should be: the write fails.
    ASSERT_EQ(mkdir((documents() + "/blocked.dat").c_str(), 0700), 0);
    // The value itself can be encoded, so the code is kNotSaved and not kNotCodable.
    EXPECT_EQ(engine().syncSave(Value("new"), "blocked"), QZPlistCacheEngine::kNotSaved);
    std::optional<std::int64_t> code;
    // A failed write is reported through the main loop, unlike a refused name, which is answered
    // at once.
    engine().asyncSave(Value("new"), "blocked", [&](std::int64_t c) { code = c; });
    ASSERT_TRUE(runMainUntil([&] { return code.has_value(); }));
    EXPECT_EQ(*code, QZPlistCacheEngine::kNotSaved);
}

TEST_F(PlistCacheTest, ASaveWithoutFinishStillWrites) {
    // With no callback the file is the only sign of completion. Until it is written the load gives
    // nothing, and the polling goes on.
    engine().asyncSave(Value("quiet"), "quiet", nullptr);
    EXPECT_TRUE(eventually([&] { return engine().syncLoadFromFile("quiet") == Value("quiet"); }));
}

TEST_F(PlistCacheTest, ConcurrentSavesOfOneNameLeaveOneWholeObject) {
    // Forty distinct texts of more than 500 characters each: a file mixed from two writes would
    // match none of them.
    std::set<std::string> written;
    for (int i = 0; i < 40; ++i) written.insert("value-" + std::to_string(i) + std::string(500, 'x'));

    std::atomic<int> finished{0};
    std::vector<std::string> order;  // finish order, on the main queue
    std::vector<std::thread> threads;
    int t = 0;
    for (const auto& v : written) {
        // Turns alternate, so twenty saves run on threads of their own and twenty go through
        // asyncSave. That is the 20 waited for below.
        if (t++ % 2 == 0) {
            threads.emplace_back([&, v] { engine().syncSave(Value(v), "shared"); });
        } else {
            engine().asyncSave(Value(v), "shared", [&, v](std::int64_t code) {
                EXPECT_EQ(code, QZPlistCacheEngine::kSaved);
                order.push_back(v);
                ++finished;
            });
        }
    }
    // The threads are joined before the next assertion, because leaving the test with a joinable
    // thread would end the process.
    for (auto& th : threads) th.join();
    ASSERT_TRUE(runMainUntil([&] { return finished == 20; }));
    auto loaded = engine().syncLoadFromFile("shared");
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->asString());
    // Which save comes last is not determined, so any one of the written texts is accepted,
    // provided it is whole.
    EXPECT_TRUE(written.count(*loaded->asString()));
}

// A store that saves its whole table after every change relies on this: an
// older table written after a newer one would lose entries.
TEST_F(PlistCacheTest, AsyncSavesOfOneNameRunInTheOrderAskedAndTheLastStays) {
    std::vector<std::string> order;
    std::vector<std::string> asked;
    for (int i = 0; i < 20; ++i) {
        std::string v = "v" + std::to_string(i);
        asked.push_back(v);
        // The text is captured by copy because v ends with each pass, while order outlives the
        // wait. The callbacks run on the main loop, so the vector needs no lock.
        engine().asyncSave(Value(v), "same", [&order, v](std::int64_t) { order.push_back(v); });
    }
    ASSERT_TRUE(runMainUntil([&] { return order.size() == asked.size(); }));
    EXPECT_EQ(order, asked);
    EXPECT_EQ(engine().syncLoadFromFile("same"), Value(asked.back()));
}

TEST_F(PlistCacheTest, RecordsRoundTrip) {
    auto basic = std::make_shared<QZDataAccountBasic>();
    basic->setUserId("1001");
    basic->setNickName("Ann");
    // The record is passed as a pointer to its coding interface, the same type as the null pointer
    // that an earlier test has refused.
    ASSERT_EQ(engine().syncSave(std::static_pointer_cast<platform::KeyedCoding>(basic), "basic"),
              QZPlistCacheEngine::kSaved);
    auto loaded = engine().syncLoadFromFile("basic");
    ASSERT_TRUE(loaded);
    // Loading yields a generic value; the caller names the class to rebuild from it.
    auto back = platform::KeyedUnarchiver::decodeObjectOfClass<QZDataAccountBasic>(*loaded);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->userId(), "1001");
    EXPECT_EQ(back->nickName(), "Ann");
    // A field that was never set stays absent after the round trip and does not turn into empty
    // text.
    EXPECT_FALSE(back->imageUrl());
}
