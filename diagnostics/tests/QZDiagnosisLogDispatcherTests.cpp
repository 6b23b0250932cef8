/*
 * Checks how a log call travels: the dispatcher finds the piper of a type, a builder turns the
 * arguments into bytes, and the piper hands these to its enabled targets. In-memory targets and a
 * builder that stamps a tag on its records show which builder and which targets took part. These
 * targets act during the call, so results are checked right after it without waiting. The second
 * half runs the real builders, the time and path helpers and the debug log under a hand-moved
 * clock and a fixed time zone.
 */
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/QZDebugLogManager.h"
#include "diagnostics/QZDiagnosisLogBasicTarget.h"
#include "diagnostics/QZDiagnosisLogDictRecordBuilder.h"
#include "diagnostics/QZDiagnosisLogDispatcher.h"
#include "diagnostics/QZDiagnosisLogPiper.h"
#include "diagnostics/QZDiagnosisLogPlainBuilder.h"
#include "diagnostics/QZDiagnosisLogPureDataBuilder.h"
#include "diagnostics/QZDiagnosisLogUtility.h"
#include "platform/Dates.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/NotificationCenter.h"
#include "testing/ManualTime.h"
#include "testing/Sandbox.h"

using platform::Bytes;
using platform::Value;

namespace {

// Both helpers copy by range, not as C strings, so a zero byte in the middle survives the trip;
// the pure-bytes case further down depends on that.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A target that keeps what it is given, at once, and counts clears.
class RecordingTarget : public QZDiagnosisLogBasicTarget {
public:
    using QZDiagnosisLogBasicTarget::QZDiagnosisLogBasicTarget;

    void asyncWriteData(const Bytes& record) override {
        std::lock_guard lock(mutex_);
        records_.push_back(text(record));
    }
    // Joins the records in the order they came. An empty target still gives a value (no bytes), so
    // a read that yields nothing in these tests means the target was not found.
    std::optional<Bytes> syncReadAllData() override {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& r : records_) all += r;
        return bytes(all);
    }
    // Counts the call besides emptying the list, because an empty list alone would not tell a
    // cleared target from one that was never written to.
    void asyncClear() override {
        std::lock_guard lock(mutex_);
        records_.clear();
        ++clears_;
    }
    std::vector<std::string> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    int clears() const {
        std::lock_guard lock(mutex_);
        return clears_;
    }

private:
    // Mutable so that the const getters can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> records_;
    int clears_ = 0;
};

// Adopts the target protocol without being a target of the pipeline.
class ForeignTarget : public QZDiagnosisLogBasicTargetProtocol {
public:
    void asyncWriteData(const Bytes&) override { ++writes; }
    std::optional<Bytes> syncReadAllData() override { return std::nullopt; }
    void asyncClear() override {}
    // Must still be 0 after a write to a type that listed this target.
    int writes = 0;
};

// Builds "<tag>:<first argument>" so tests can tell builders apart.
class TaggingBuilder : public QZDiagnosisLogBuilderProtocol,
                       public std::enable_shared_from_this<TaggingBuilder> {
public:
    explicit TaggingBuilder(std::string tag) : tag_(std::move(tag)) {}
    QZDiagnosisLogBuilderSelector logBuilderSelector() const override {
        // The selector holds the builder weakly, so whoever stores the selector must also keep the
        // builder alive; once it is gone, calls build nothing. weak_from_this also needs the
        // builder to be owned by a shared_ptr, which is why the tests create it with make_shared.
        return [weakSelf = weak_from_this()](const platform::List& args) -> std::optional<Bytes> {
            auto self = weakSelf.lock();
            if (!self || args.size() != 1 || !args[0].asString()) return std::nullopt;
            return bytes(self->tag_ + ":" + *args[0].asString());
        };
    }

private:
    std::string tag_;
};

// googletest makes a new fixture for each test, so the dispatcher has no types and both targets
// are empty at the start.
class QZDiagnosisLogDispatcherTest : public ombrik::test::SandboxTest {
protected:
    std::shared_ptr<QZDiagnosisLogDispatcher> dispatcher_ = std::make_shared<QZDiagnosisLogDispatcher>();
    std::shared_ptr<RecordingTarget> a_ = std::make_shared<RecordingTarget>("a");
    std::shared_ptr<RecordingTarget> b_ = std::make_shared<RecordingTarget>("b");
};

TEST_F(QZDiagnosisLogDispatcherTest, RoutesWritesReadsAndClearsByTypeAndFlag) {
    dispatcher_->addLogType("net", std::make_shared<TaggingBuilder>("net"), {a_, b_});

    dispatcher_->writeLogForType("net", {Value(std::string("one"))});
    EXPECT_EQ(a_->records(), std::vector<std::string>{"net:one"});
    EXPECT_EQ(b_->records(), std::vector<std::string>{"net:one"});

    // A disabled target is skipped by writes and clears of the type, but a
    // read or clear that names it still reaches it.
    dispatcher_->setIsEnabled(false, "b", "net");
    dispatcher_->writeLogForType("net", {Value(std::string("two"))});
    EXPECT_EQ(a_->records(), (std::vector<std::string>{"net:one", "net:two"}));
    EXPECT_EQ(b_->records(), std::vector<std::string>{"net:one"});
    // "b" is disabled for the type here, yet naming it returns the one record it took before the
    // flag changed.
    EXPECT_EQ(text(*dispatcher_->readLogForType("net", "b")), "net:one");
    dispatcher_->clearLogForType("net");
    EXPECT_EQ(a_->clears(), 1);
    EXPECT_EQ(b_->clears(), 0);
    dispatcher_->clearLogForType("net", "b");
    EXPECT_EQ(b_->clears(), 1);

    // A temporary builder serves one record.
    dispatcher_->writeLogForType("net", {Value(std::string("three"))}, std::make_shared<TaggingBuilder>("tmp"));
    dispatcher_->writeLogForType("net", {Value(std::string("four"))});
    // "one" and "two" are missing because the clear of the whole type emptied this target;
    // "net:four" shows that the type's own builder is back after the temporary one.
    EXPECT_EQ(a_->records(), (std::vector<std::string>{"tmp:three", "net:four"}));

    // Unknown types and target names do nothing and read nothing.
    dispatcher_->writeLogForType("other", {Value(std::string("x"))});
    dispatcher_->clearLogForType("other");
    EXPECT_FALSE(dispatcher_->readLogForType("other", "a"));
    EXPECT_FALSE(dispatcher_->readLogForType("net", "missing"));
    dispatcher_->setIsEnabled(true, "b", "other");
    // Empty because "b" was cleared by name and was still disabled for "net" when "three" and
    // "four" were written. Enabling it under an unknown type changes nothing for "net".
    EXPECT_EQ(b_->records(), std::vector<std::string>{});
}

TEST_F(QZDiagnosisLogDispatcherTest, FirstPiperOfATypeWins) {
    auto c = std::make_shared<RecordingTarget>("c");
    dispatcher_->addLogType("net", std::make_shared<TaggingBuilder>("first"), {a_});
    // The second registration is dropped whole: neither its builder nor its target joins the type,
    // so the record below reads "first:x" and "c" stays empty.
    dispatcher_->addLogType("net", std::make_shared<TaggingBuilder>("second"), {c});
    dispatcher_->writeLogForType("net", {Value(std::string("x"))});
    EXPECT_EQ(a_->records(), std::vector<std::string>{"first:x"});
    EXPECT_TRUE(c->records().empty());
    EXPECT_EQ(dispatcher_->piperForLogType("net")->registeredTargetForTargetName("a"), a_);

    // A target added to the type later joins the first piper, enabled.
    dispatcher_->addTarget(b_, "net");
    dispatcher_->writeLogForType("net", {Value(std::string("y"))});
    EXPECT_EQ(b_->records(), std::vector<std::string>{"first:y"});
}

TEST_F(QZDiagnosisLogDispatcherTest, TargetListSkipsNonTargetsAndEndsAtTheFirstNull) {
    auto foreign = std::make_shared<ForeignTarget>();
    auto late = std::make_shared<RecordingTarget>("late");
    // Walks every rule of the list at once: "a" is taken, the foreign object is passed over
    // without ending the walk, "b" is still taken, and the null ends the list before "late".
    dispatcher_->addLogType("net", std::make_shared<TaggingBuilder>("net"), {a_, foreign, b_, nullptr, late});
    auto piper = dispatcher_->piperForLogType("net");
    // Stops the test here if there is no piper, since the next lines dereference it.
    ASSERT_TRUE(piper);
    EXPECT_TRUE(piper->isTargetRegisteredAndEnabled("a"));
    EXPECT_TRUE(piper->isTargetRegisteredAndEnabled("b"));
    EXPECT_FALSE(piper->isTargetRegistered("late"));
    dispatcher_->writeLogForType("net", {Value(std::string("x"))});
    EXPECT_EQ(foreign->writes, 0);
    EXPECT_TRUE(late->records().empty());
}

TEST_F(QZDiagnosisLogDispatcherTest, PiperFlagsAndNamedOperations) {
    QZDiagnosisLogPiper piper("net");
    EXPECT_EQ(piper.logTypeIdentifier(), "net");
    // A flag can be stored before its target exists; registering enables it.
    piper.setIsEnabled(false, "a");
    EXPECT_FALSE(piper.isTargetRegistered("a"));
    piper.addBackEndTarget(a_);
    piper.addBackEndTarget(b_);
    EXPECT_TRUE(piper.isTargetRegisteredAndEnabled("a"));

    // Turns the flags off but leaves the targets registered, so they stay reachable by name.
    piper.setIsEnabledForAllBackEndTarget(false);
    EXPECT_TRUE(piper.isTargetRegistered("a"));
    EXPECT_FALSE(piper.isTargetRegisteredAndEnabled("a"));
    piper.writeLogToAllEnabledTarget(bytes("all"));
    piper.writeLog(bytes("named"), "a");  // ignores the flag
    piper.clearAllLogOfAllEnabledTarget();
    EXPECT_EQ(a_->records(), std::vector<std::string>{"named"});
    // The clear of all enabled targets passed "a" by; the clear that names it, next, is the one
    // that counts.
    EXPECT_EQ(a_->clears(), 0);
    piper.clearAllLogOfTarget("a");
    EXPECT_EQ(a_->clears(), 1);

    // A target of the same name replaces the first.
    auto other = std::make_shared<RecordingTarget>("a");
    // "a" is still disabled from the call for all targets above, so this also shows that
    // registering a replacement sets the flag to enabled again.
    piper.addBackEndTarget(other);
    EXPECT_EQ(piper.registeredTargetForTargetName("a"), other);
    EXPECT_TRUE(piper.isTargetRegisteredAndEnabled("a"));
}

TEST_F(QZDiagnosisLogDispatcherTest, ExplicitSelectorAndOwnerAndArgumentsThatDontFit) {
    auto owner = std::make_shared<std::string>("owner");
    std::weak_ptr<std::string> weakOwner = owner;
    // Captures the owner weakly on purpose: after the test lets go of its own reference, the
    // selector can build a record just as long as the piper holds the owner. Were the owner
    // released, lock() would fail and the list below would be empty.
    QZDiagnosisLogBuilderSelector joinTwo = [weakOwner](const platform::List& args) -> std::optional<Bytes> {
        auto o = weakOwner.lock();
        if (!o || args.size() != 2 || !args[0].asString() || !args[1].asString()) return std::nullopt;
        return bytes(*o + "|" + *args[0].asString() + "|" + *args[1].asString());
    };
    dispatcher_->addLogType("pair", joinTwo, owner, {a_});
    owner.reset();  // the piper keeps the owner alive

    dispatcher_->writeLogForType("pair", {Value(std::string("x")), Value(std::string("y"))});
    // Arguments that don't fit the method build no record and write nothing.
    dispatcher_->writeLogForType("pair", {Value(std::string("x"))});
    // The count is right this time but the second argument is a number, so asString() gives
    // nothing and the selector refuses.
    dispatcher_->writeLogForType("pair", {Value(std::string("x")), Value(1)});
    EXPECT_EQ(a_->records(), std::vector<std::string>{"owner|x|y"});
}

TEST_F(QZDiagnosisLogDispatcherTest, SharedDispatcherIsOne) {
    EXPECT_EQ(QZDiagnosisLogDispatcher::sharedDispatcher(), QZDiagnosisLogDispatcher::sharedDispatcher());
    // Without this check, two null pointers would pass the comparison above.
    EXPECT_TRUE(QZDiagnosisLogDispatcher::sharedDispatcher());
}

class QZDiagnosisLogBuilderTest : public ombrik::test::SandboxTest {
protected:
    // The plain builder and currentTimeString print local time, so their expected texts hold in
    // this zone alone. A zone that can't be set ends the test before its body runs.
    void SetUp() override { ASSERT_TRUE(platform::setDefaultTimeZone("Asia/Shanghai")); }
    void TearDown() override { platform::setDefaultTimeZone(""); }
    // 2023-11-14 22:13:20 UTC, 2023-11-15 06:13:20 in Shanghai.
    ombrik::test::ManualTime time_{1'700'000'000.0};
};

TEST_F(QZDiagnosisLogBuilderTest, BuildersMakeTheirRecords) {
    auto dict = std::make_shared<QZDiagnosisLogDictRecordBuilder>();
    auto plain = std::make_shared<QZDiagnosisLogPlainBuilder>();
    auto pure = std::make_shared<QZDiagnosisLogPureDataBuilder>();
    Value one = Value::dictionary();
    one.set("k", Value(std::string("v w")));
    Value two = Value::dictionary();
    two.set("a", Value(1));
    two.set("b", Value::list());

    // An absent record means the builder must refuse the arguments; an empty text means it must
    // build a record of no bytes. The two are different results.
    struct Case {
        const char* name;
        QZDiagnosisLogBuilderSelector selector;
        platform::List args;
        std::optional<std::string> record;
    };
    // A null dictionary argument gives an empty record, while a text or a dictionary holding raw
    // bytes, which JSON can't express, gives none. The pure-bytes text is made with an explicit
    // length of 3, because a C string would end at the zero byte and leave one character.
    const Case cases[] = {
        {"dict of one entry", dict->logBuilderSelector(), {one}, std::string("{\"k\":\"v w\"}\n")},
        {"dict, compact", dict->logBuilderSelector(), {two}, std::string("{\"a\":1,\"b\":[]}\n")},
        {"no dict", dict->logBuilderSelector(), {Value()}, std::string("")},
        {"dict given a text", dict->logBuilderSelector(), {Value(std::string("x"))}, std::nullopt},
        {"dict with bytes in it", dict->logBuilderSelector(),
         {Value(platform::Dictionary{{"d", Value(Bytes{1, 2})}})}, std::nullopt},
        {"plain", plain->logBuilderSelector(), {Value(std::string("hello"))},
         std::string("[2023-11-15 06:13:20]hello\n")},
        {"plain, no argument", plain->logBuilderSelector(), {}, std::nullopt},
        {"pure bytes", pure->logBuilderSelector(), {Value(Bytes{0xff, 0x00, 0x41})}, std::string("\xff\x00\x41", 3)},
        {"pure, two arguments", pure->logBuilderSelector(), {Value(Bytes{}), Value(Bytes{})}, std::nullopt},
    };
    for (const auto& c : cases) {
        // No owner is passed, so the three builders stay alive through the shared pointers held by
        // this test.
        auto record = QZDiagnosisLogPiper::buildLogWithSelector(c.selector, nullptr, c.args);
        // Presence is compared first; a mismatch ends the test, so the dereference of both sides
        // below is valid.
        ASSERT_EQ(record.has_value(), c.record.has_value()) << c.name;
        if (record) {
            EXPECT_EQ(text(*record), *c.record) << c.name;
        }
    }
}

TEST_F(QZDiagnosisLogBuilderTest, UtilityTimesAndStoragePath) {
    EXPECT_EQ(QZDiagnosisLogUtility::currentTimeString(), "2023-11-15 06:13:20");
    // Shows that the stamp is cut and not rounded: 1'700'000'000.9 gives 1'700'000'000.
    time_.advance(0.9);
    EXPECT_EQ(QZDiagnosisLogUtility::currentTimeStamp(), 1'700'000'000);

    const std::string folder = platform::Environment::documentsDirectory().value() + "/QZLog";
    // The folder must be absent first, so that finding it below proves that asking for a path
    // created it.
    EXPECT_FALSE(platform::files::exists(folder));
    auto path = QZDiagnosisLogUtility::storagePathForFileTarget("net.log");
    ASSERT_TRUE(path) << path.error().description();
    EXPECT_EQ(path.value(), folder + "/net.log");
    EXPECT_TRUE(platform::files::isDirectory(folder));
    // An empty name, a parent step and a name with a separator are refused, so a log file can't
    // land outside the folder.
    for (const char* bad : {"", "../x", "a/b", ".."}) {
        EXPECT_FALSE(QZDiagnosisLogUtility::storagePathForFileTarget(bad)) << bad;
    }
}

TEST_F(QZDiagnosisLogBuilderTest, DebugLogKeepsNewestFirstAndAnnounces) {
    auto manager = std::make_shared<QZDebugLogManager>();
    int changes = 0;
    int observer = 0;
    auto& center = platform::NotificationCenter::defaultCenter();
    // The address of a local serves as the observer's identity, and passing the manager as sender
    // leaves out other managers' posts. The block refers to locals, so it has to be removed before
    // they go.
    center.addObserver(&observer, QZDebugLogManager::kDebugLogChangedNotification, manager.get(), nullptr,
                       [&](const platform::Notification& n) {
                           EXPECT_EQ(n.sender, manager.get());
                           EXPECT_TRUE(n.userInfo.isNull());
                           ++changes;
                       });
    manager->appendLog("first");
    time_.advance(1);
    manager->appendLog("second");
    // Each entry goes in front and ends with an empty line. The times are in UTC (+0000) although
    // the default zone is Shanghai, and the second is one second later: 22:13:20 becomes 22:13:21.
    EXPECT_EQ(manager->debugLog(),
              "[2023-11-14 22:13:21 +0000]second\n\n[2023-11-14 22:13:20 +0000]first\n\n");
    manager->clearLog();
    EXPECT_EQ(manager->debugLog(), "");
    // Two appends and one clear make three posts.
    EXPECT_EQ(changes, 3);
    center.removeObserver(&observer);
    EXPECT_EQ(QZDebugLogManager::sharedInstance(), QZDebugLogManager::sharedInstance());
}

}  // namespace
