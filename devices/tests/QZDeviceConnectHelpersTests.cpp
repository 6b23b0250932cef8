/*
 * Tests two helpers for connecting devices: a store that keeps one token per did in a cache file,
 * and a lookup of texts for indicator lights and connection questions. The store changes its table
 * in memory at once, but a load ends on the main run loop and a save reaches the disk later
 * without a signal. The tests therefore run the loop to finish a load and poll the file to see a
 * save. The text tests fill a sandbox with strings that repeat their own key, so each answer
 * reveals which key was chosen.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "cloud/QZPlistCacheEngine.h"
#include "devices/QZDeviceConnectLocalStorageManager.h"
#include "devices/QZDeviceLightManager.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/RunLoop.h"
#include "testing/Sandbox.h"

using platform::Value;
using Store = QZDeviceConnectLocalStorageManager;

namespace {

class TokenStoreTest : public ombrik::test::SandboxTest {
protected:
    // Has to name the file that the store writes under its cache name; with another name the test
    // that expects no file would pass without proving anything.
    std::string path() { return *platform::Environment::documentsDirectory() + "/dtofuap.dat"; }

    // The load reports back through the main run loop, so the loop must run here or isLoaded would
    // not turn true. After 5 seconds the check fails, but the store is still returned because
    // EXPECT does not stop the test.
    std::shared_ptr<Store> loadedStore() {
        auto store = std::make_shared<Store>();
        store->loadCacheData();
        EXPECT_TRUE(platform::RunLoop::main()->runUntil([&] { return store->isLoaded(); }, 5.0));
        return store;
    }

    // The stored table once it satisfies `check` (saves report nothing).
    std::optional<Value> storedWhen(const std::function<bool(const std::optional<Value>&)>& check) {
        // Up to 5000 reads with a pause of 1 ms, so at least 5 seconds before giving up. The last
        // read is then returned even if it does not satisfy `check`, and the caller has to test
        // the contents itself.
        for (int i = 0; i < 5000; ++i) {
            auto stored = QZPlistCacheEngine::sharedEngine()->syncLoadFromFile(Store::kCacheName);
            if (check(stored)) return stored;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return QZPlistCacheEngine::sharedEngine()->syncLoadFromFile(Store::kCacheName);
    }
};

}  // namespace

TEST_F(TokenStoreTest, AddReplaceDropAndExactLookup) {
    auto store = loadedStore();
    EXPECT_FALSE(store->getTokenOfDid("1001"));

    // An empty token and an empty did are both ignored, in memory as well as on disk.
    store->addDid("1001", "");
    store->addDid("", "tok");
    EXPECT_FALSE(store->getTokenOfDid("1001"));
    // A save would finish some time after the call that caused it, so the file is looked for only
    // after a short wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(platform::files::exists(path()));  // nothing was written

    store->addDid("lumi.abc", "t1");
    store->addDid("lumi.abc", "t2");
    EXPECT_EQ(store->getTokenOfDid("lumi.abc"), "t2");
    // The store compares dids exactly, unlike the device list manager, whose lookup ignores letter
    // case.
    EXPECT_FALSE(store->getTokenOfDid("LUMI.ABC"));

    // Dropping an unknown or empty did must leave the existing entries alone.
    store->delDid("unknown");
    store->delDid("");
    EXPECT_EQ(store->getTokenOfDid("lumi.abc"), "t2");
    store->delDid("lumi.abc");
    EXPECT_FALSE(store->getTokenOfDid("lumi.abc"));
}

TEST_F(TokenStoreTest, TokensSurviveInAPrivateFile) {
    auto store = loadedStore();
    store->addDid("1001", "00112233445566778899aabbccddeeff");
    store->addDid("1002", "ffeeddccbbaa99887766554433221100");
    // Waits for two entries and not merely for a file, because the first token may have been
    // written before the second was added.
    auto stored = storedWhen([](const std::optional<Value>& v) { return v && v->size() == 2; });
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->getString("1001"), "00112233445566778899aabbccddeeff");

    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    // The mask keeps the permission bits only. 0600 means that nobody but the owner can read or
    // write the tokens.
    EXPECT_EQ(info.st_mode & 0777, 0600);

    // A new store object has nothing in memory, so this token can only have come from the file.
    auto again = loadedStore();
    EXPECT_EQ(again->getTokenOfDid("1002"), "ffeeddccbbaa99887766554433221100");
}

// The load's result arrives on the main queue; changes made before it must
// survive it, and the stored tokens must not be lost to an early save.
TEST_F(TokenStoreTest, LoadMergesWithChangesMadeWhileItRan) {
    Value table = Value::dictionary();
    table.set("A", "ta");
    table.set("B", "tb");
    table.set("C", "tc-old");
    // Puts the old table on disk before the store exists, bypassing the store so that nothing of
    // it is in memory.
    ASSERT_EQ(QZPlistCacheEngine::sharedEngine()->syncSave(table, Store::kCacheName), 0);

    auto store = std::make_shared<Store>();
    store->loadCacheData();
    // The three changes cover a did the file lacks, a did the file holds with an older token, and
    // a did that must vanish. Dropping B has to be remembered even though the table in memory has
    // no B yet, or the load would bring it back.
    store->addDid("D", "td");
    store->addDid("C", "tc-new");
    store->delDid("B");
    // The run loop has not run since the load began, so its result cannot have been taken in yet.
    EXPECT_FALSE(store->isLoaded());
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return store->isLoaded(); }, 5.0));

    EXPECT_EQ(store->getTokenOfDid("A"), "ta");
    EXPECT_FALSE(store->getTokenOfDid("B"));
    EXPECT_EQ(store->getTokenOfDid("C"), "tc-new");
    EXPECT_EQ(store->getTokenOfDid("D"), "td");

    // D was never in the original file, so finding it marks a save made after the changes. That
    // save must also hold A, which the store knows only from the load, and must lack B.
    auto stored = storedWhen([](const std::optional<Value>& v) { return v && v->getString("D"); });
    ASSERT_TRUE(stored);
    Value expected = Value::dictionary();
    expected.set("A", "ta");
    expected.set("C", "tc-new");
    expected.set("D", "td");
    EXPECT_EQ(*stored, expected);
}

TEST_F(TokenStoreTest, UnreadableOrForeignStoreLeavesTheTableAsItIs) {
    // Covers a file that is no archive and a file with no contents. In both cases the load still
    // has to finish, or callers waiting for isLoaded would be stuck, and a token added beforehand
    // has to stay.
    for (const char* contents : {"not an archive", ""}) {
        sandbox().writeFile("containers/" + sandbox().bundleIdentifier() + "/Documents/dtofuap.dat", contents);
        ASSERT_TRUE(platform::files::exists(path())) << "fixture writes the store's own path";
        auto store = std::make_shared<Store>();
        store->addDid("1", "t");
        store->loadCacheData();
        ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return store->isLoaded(); }, 5.0));
        EXPECT_EQ(store->getTokenOfDid("1"), "t");
    }
    // This file can be read, but it holds a text where a dictionary is needed. A fresh store must
    // end up loaded and without entries.
    ASSERT_EQ(QZPlistCacheEngine::sharedEngine()->syncSave(Value("a text"), Store::kCacheName), 0);
    auto store = loadedStore();
    EXPECT_FALSE(store->getTokenOfDid("1"));
}

namespace {

// Every key maps to a text that names it, so the answers show the key used.
Value namedStrings() {
    Value strings = Value::dictionary();
    for (const char* key :
         {"on", "blue.on", "flicker.uniformspeed.3ps", "blue.flicker", "flicker.uniformspeed.1ps",
          "yellow.flicker.uniformspeed", "flicker.31", "yellow.flicker.31", "others", "yellow.flicker"}) {
        strings.set(std::string("devcnnt.lightstatus.") + key, std::string("text of ") + key);
    }
    // The questions sit one level deeper, under faq, and their texts start with Q instead of "text
    // of", so mixing up the two groups would show.
    for (const char* key :
         {"cnnted.check.key", "cnnted.check.value", "cnnting.check.key", "cnnting.check.value",
          "cnnting.action.key", "cnnting.action.value", "broadcast.action.key", "broadcast.action.value",
          "broadcast.action.value.newver", "ap.action.key", "ap.action.value", "highlightext.refresh",
          "highlightext.reset", "highlightext.ap", "highlightext.retry", "highlightext.go",
          "highlightext.back"}) {
        strings.set(std::string("devcnnt.lightstatus.faq.") + key, std::string("Q ") + key);
    }
    return strings;
}

class LightTextTest : public ::testing::Test {
protected:
    // A member rather than a local variable, so the strings are in place before the test body
    // starts and stay until the fixture is destroyed.
    ombrik::test::Sandbox sandbox{ombrik::test::Sandbox::Options{.info = {}, .strings = namedStrings()}};
};

}  // namespace

// The arguments are the connection status, the firmware kind and the light, where 0 is a light of
// one colour and 1 a blue and yellow one. Statuses 0 and 1 read the same for firmware 0 to 2,
// while statuses 2 and 3 depend on it: status 2 gives "others" for firmware 1 but the 1ps text for
// 0 and 2.
TEST_F(LightTextTest, IndicatorLightTextPerStatusFirmwareAndLight) {
    struct Row {
        std::int64_t status;
        std::vector<std::int64_t> firmware;
        const char* oneColour;
        const char* blueYellow;
    } rows[] = {
        {0, {0, 1, 2}, "on", "blue.on"},
        {1, {0, 1, 2}, "flicker.uniformspeed.3ps", "blue.flicker"},
        {2, {0, 2}, "flicker.uniformspeed.1ps", "yellow.flicker.uniformspeed"},
        {3, {0, 2}, "flicker.31", "yellow.flicker.31"},
        {2, {1}, "others", "yellow.flicker"},
        {3, {1}, "others", "yellow.flicker"},
    };
    for (const auto& row : rows) {
        for (auto firmware : row.firmware) {
            EXPECT_EQ(QZDeviceLightManager::getLightStatusOfConnectStatus(row.status, firmware, 0),
                      std::string("text of ") + row.oneColour)
                << row.status << "/" << firmware;
            EXPECT_EQ(QZDeviceLightManager::getLightStatusOfConnectStatus(row.status, firmware, 1),
                      std::string("text of ") + row.blueYellow)
                << row.status << "/" << firmware;
        }
    }
    // Outside the table: no text.
    for (std::int64_t status = -1; status <= 4; ++status) {
        // For statuses 0 to 3 each of these calls has a single value outside the table: light 2,
        // firmware 3 or firmware -1. The two checks after the loop do the same for the status.
        EXPECT_FALSE(QZDeviceLightManager::getLightStatusOfConnectStatus(status, 0, 2)) << status;
        EXPECT_FALSE(QZDeviceLightManager::getLightStatusOfConnectStatus(status, 3, 0)) << status;
        EXPECT_FALSE(QZDeviceLightManager::getLightStatusOfConnectStatus(status, -1, 1)) << status;
    }
    EXPECT_FALSE(QZDeviceLightManager::getLightStatusOfConnectStatus(4, 0, 0));
    EXPECT_FALSE(QZDeviceLightManager::getLightStatusOfConnectStatus(-1, 0, 0));
}

TEST_F(LightTextTest, ConnectFaqPerStatusAndFirmware) {
    // Builds an expected answer. `check` and `action` each hold one pair of question and answer
    // and are left out altogether when null, while the highlight list is present in every answer
    // and its order counts.
    auto faq = [](const char* check, const char* checkAnswer, const char* action, const char* actionAnswer,
                  std::vector<const char*> highlights) {
        Value v = Value::dictionary();
        auto q = [](const char* k) { return std::string("Q ") + k; };
        if (check) {
            Value d = Value::dictionary();
            d.set(q(check), q(checkAnswer));
            v.set("check", d);
        }
        if (action) {
            Value d = Value::dictionary();
            d.set(q(action), q(actionAnswer));
            v.set("action", d);
        }
        Value list = Value::list();
        for (const char* h : highlights) list.push_back(q((std::string("highlightext.") + h).c_str()));
        v.set("highlightext", list);
        return v;
    };
    const Value connected = faq("cnnted.check.key", "cnnted.check.value", nullptr, nullptr, {"refresh", "reset"});
    // Status 0 does not look at the firmware, so even -5 and 9 get the full answer, although the
    // light texts have none for such values.
    for (std::int64_t firmware : {-5, 0, 1, 2, 9}) {
        EXPECT_EQ(QZDeviceLightManager::getDeviceConnectFaqOfConnectStatus(0, firmware), connected) << firmware;
    }
    EXPECT_EQ(QZDeviceLightManager::getDeviceConnectFaqOfConnectStatus(1, 7),
              faq("cnnting.check.key", "cnnting.check.value", "cnnting.action.key", "cnnting.action.value",
                  {"refresh", "reset"}));
    const Value newFirmware =
        faq(nullptr, nullptr, "broadcast.action.key", "broadcast.action.value.newver", {"reset"});
    // With firmware 1, statuses 2 and 3 share one answer; with firmware 2 each has its own.
    EXPECT_EQ(QZDeviceLightManager::getDeviceConnectFaqOfConnectStatus(2, 1), newFirmware);
    EXPECT_EQ(QZDeviceLightManager::getDeviceConnectFaqOfConnectStatus(3, 1), newFirmware);
    EXPECT_EQ(QZDeviceLightManager::getDeviceConnectFaqOfConnectStatus(2, 2),
              faq(nullptr, nullptr, "broadcast.action.key", "broadcast.action.value", {"ap", "retry"}));
    EXPECT_EQ(QZDeviceLightManager::getDeviceConnectFaqOfConnectStatus(3, 2),
              faq(nullptr, nullptr, "ap.action.key", "ap.action.value", {"go", "back"}));
    // Statuses 2 and 3 have an answer for firmware 1 and 2 only. Firmware 0 has a light text for
    // these statuses but no questions, so the two tables must not be assumed to cover the same
    // input.
    for (auto [status, firmware] : std::vector<std::pair<int, int>>{{3, 0}, {2, 0}, {2, 3}, {4, 1}, {-1, 2}}) {
        EXPECT_FALSE(QZDeviceLightManager::getDeviceConnectFaqOfConnectStatus(status, firmware))
            << status << "/" << firmware;
    }
}

// Missing strings are not the same as unknown input: a known status still gets its answer, only
// with empty texts, while an unknown combination gets no answer at all.
TEST(QZDeviceLightManager, MissingTextsAreEmpty) {
    ombrik::test::Sandbox sandbox;
    EXPECT_EQ(QZDeviceLightManager::getLightStatusOfConnectStatus(0, 0, 0), "");
    auto faq = QZDeviceLightManager::getDeviceConnectFaqOfConnectStatus(0, 0);
    ASSERT_TRUE(faq);
    EXPECT_EQ(faq->getDictionary("check")->getString(""), "");
}
