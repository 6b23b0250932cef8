// The manager bases: notification names, failure notifications, the
// "frequent" rule, the "operation" marker, refresh bookkeeping and list edits.
#include <gtest/gtest.h>

#include <regex>

#include "cloud/QZDataListManagerBase.h"
#include "cloud/QZManagerBase.h"
#include "cloud/tests/CloudSimFixture.h"
#include "diagnostics/QZStatReportManager.h"

namespace cloud_test {
namespace {

struct Posted {
    std::string name;
    const void* sender = nullptr;
    platform::Value userInfo;
    std::optional<QZSafeDictionary> success;
};

// Records what a manager posts under its UI name.
class UiObserver {
public:
    // Listens to the one manager's own name, so posts of other managers are not recorded. The
    // callback holds a plain pointer to this observer, so the destructor must unregister it before
    // the list goes away.
    explicit UiObserver(const QZManagerBase& manager) {
        platform::NotificationCenter::defaultCenter().addObserver(
            this, manager.notificationNameForUIUpdate(), nullptr, nullptr,
            [this](const platform::Notification& n) { posted.push_back({n.name, n.sender, n.userInfo, {}}); });
    }
    ~UiObserver() { platform::NotificationCenter::defaultCenter().removeObserver(this); }
    std::vector<Posted> posted;
};

// The smallest usable manager: it always builds the same request and records successes instead of
// announcing them. A post seen by an observer is therefore a failure announced by the base.
class ProfileManager : public QZManagerBase {
public:
    using QZManagerBase::QZManagerBase;
    std::shared_ptr<QZBaseRequest> packageRequest() override { return profileRequest("1000001"); }
    void disposeSucceedResponseAndNotifyUI(const QZSafeDictionary& reply) override { successes.push_back(reply); }
    std::vector<QZSafeDictionary> successes;
};

struct Item {
    std::string name;
    // Equality goes by name alone, which lets the list tests remove a record through a different
    // but equal object.
    friend bool operator==(const Item& a, const Item& b) { return a.name == b.name; }
};

// A list manager whose request a test can steer: api picks the path, and build set to false stands
// for a subclass that has no request to offer. It records successes and finished refreshes for the
// tests to compare.
class ItemListManager : public QZDataListManagerBase<Item> {
public:
    using QZDataListManagerBase::QZDataListManagerBase;
    std::string api = "/home/profile";
    bool build = true;
    std::shared_ptr<QZBaseRequest> packageRefreshRequest(std::int64_t) override {
        return build ? std::make_shared<PathRequest>(api, platform::Value(platform::Dictionary{{"id", "1000001"}}))
                     : nullptr;
    }
    // A next page sends the very same request as a refresh, so any difference in how the reply is
    // treated comes from the base and not from the server.
    std::shared_ptr<QZBaseRequest> packageLoadNextPageRequest(std::int64_t pageSize) override {
        return packageRefreshRequest(pageSize);
    }
    void disposeSucceedResponseAndNotifyUI(const QZSafeDictionary& reply) override { successes.push_back(reply); }
    void refreshDidFinish(const std::shared_ptr<QZBaseRequest>& request, double seconds) override {
        finished.emplace_back(request ? request->api().value_or("") : "(none)", seconds);
    }
    std::vector<QZSafeDictionary> successes;
    std::vector<std::pair<std::string, double>> finished;
};

std::shared_ptr<Item> item(const char* name) { return std::make_shared<Item>(Item{name}); }

// No list and an empty list both give an empty result here, so this cannot tell the two apart.
std::vector<std::string> names(const ItemListManager& m) {
    std::vector<std::string> out;
    if (auto list = m.getDataList()) {
        for (const auto& i : *list) out.push_back(i->name);
    }
    return out;
}

using ManagerBaseTest = CloudSimTest;

// Two managers with the same identify still get different names, because the address is part of
// them. An observer must therefore ask the manager for its name and cannot build it from the
// identify alone.
TEST_F(ManagerBaseTest, NamesCarryTheIdentifyAndTheManagersAddress) {
    auto a = std::make_shared<ProfileManager>("ombrik.test");
    auto b = std::make_shared<ProfileManager>("ombrik.test");
    EXPECT_TRUE(std::regex_match(a->notificationNameForUIUpdate(), std::regex("ombrik\\.test_UI_0x[0-9a-f]+")))
        << a->notificationNameForUIUpdate();
    EXPECT_TRUE(std::regex_match(a->notificationNameForNetWork(), std::regex("ombrik\\.test_NetWork_0x[0-9a-f]+")));
    EXPECT_EQ(a->notificationNameForUIUpdate(), "ombrik.test_UI_" + QZManagerBase::pointerText(a.get()));
    EXPECT_NE(a->notificationNameForUIUpdate(), b->notificationNameForUIUpdate());
    EXPECT_EQ(a->getManagerIdentify(), "ombrik.test");
}

// Three sends go through one manager: without an account, with a patched reply, and with an
// untouched one. Failures add a notification each, while the success goes to the subclass only.
TEST_F(ManagerBaseTest, FailuresAreAnnouncedWithTheirCodeAndSuccessesReachTheHook) {
    auto manager = std::make_shared<ProfileManager>("profile");
    UiObserver observer(*manager);

    // No account: the engine fails at once, and so does the notification.
    manager->sendRequest();
    // Nothing runs the loop between the send and this check, so the notification must have been
    // posted before sendRequest returned.
    ASSERT_EQ(observer.posted.size(), 1u);
    EXPECT_EQ(observer.posted[0].sender, nullptr);
    EXPECT_EQ(observer.posted[0].userInfo, platform::Value(platform::Dictionary{{"QZNotificationKey_ResponseCode", platform::Value(-1)}}));

    handOff("1000001");
    std::string error;
    // The fault applies to one reply only, so the send after it gets the simulator's normal answer
    // without any clearing.
    ASSERT_TRUE(sim_->addFault(Json{{"service", "cloud"},
                                    {"path", "/app/home/profile"},
                                    {"count", 1},
                                    {"patch", Json::array({{{"pointer", "/code"}, {"value", -6}}})}},
                               &error));
    manager->sendRequest();
    ASSERT_TRUE(runUntil([&] { return observer.posted.size() == 2; }));
    EXPECT_EQ(observer.posted[1].userInfo["QZNotificationKey_ResponseCode"], platform::Value(-6));
    // After the reply the manager keeps the request but lets go of the operation, so a null
    // operation means that nothing is running.
    EXPECT_TRUE(manager->baseRequest());
    EXPECT_EQ(manager->requestOperation(), nullptr);

    manager->sendRequest();
    ASSERT_TRUE(runUntil([&] { return manager->successes.size() == 1; }));
    EXPECT_EQ(manager->successes[0].integerOfNumberForKey("code"), 0);
    // The count stays at two: the base posts nothing for a success, and announcing it is left to
    // the subclass.
    EXPECT_EQ(observer.posted.size(), 2u);
}

// Each case patches one reply and checks which way it goes. Only code 0 without "frequent"
// succeeds. A frequent reply is announced with its own code 0, so a listener cannot take a 0 in
// the notification for success. The text "4" is read as the number 4.
TEST_F(ManagerBaseTest, RefreshMarksItsRepliesAndTreatsFrequentAsFailure) {
    handOff("1000001");
    auto manager = std::make_shared<ItemListManager>("items");
    UiObserver observer(*manager);
    struct Case {
        const char* name;
        Json patch;
        bool succeeds;
        std::int64_t code;
    };
    const Case cases[] = {
        {"plain success", Json::array(), true, 0},
        {"frequent with code 0", Json::array({{{"pointer", "/frequent"}, {"value", true}}}), false, 0},
        {"positive code", Json::array({{{"pointer", "/code"}, {"value", 5}}}), false, 5},
        {"numeric text code", Json::array({{{"pointer", "/code"}, {"value", "4"}}}), false, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        observer.posted.clear();
        manager->successes.clear();
        // Drops the fault of the previous case, so that only the present patch can shape the
        // reply.
        sim_->clearFaults();
        std::string error;
        ASSERT_TRUE(sim_->addFault(
            Json{{"service", "cloud"}, {"path", "/app/home/profile"}, {"count", 1}, {"patch", c.patch}}, &error));
        // The test sets the flag itself, so the check after the reply shows that the base clears
        // it, on success and on failure alike.
        manager->setIsRefreshing(true);
        manager->refresh(20);
        EXPECT_EQ(manager->pageSizeWant(), 20);
        // The start time is kept while the request is out and removed with either outcome; an
        // entry left behind would pile up with each refresh.
        EXPECT_EQ(manager->requestsStartTime().size(), 1u);
        ASSERT_TRUE(runUntil([&] { return !manager->successes.empty() || !observer.posted.empty(); }));
        EXPECT_FALSE(manager->isRefreshing());
        EXPECT_TRUE(manager->requestsStartTime().empty());
        if (c.succeeds) {
            ASSERT_EQ(manager->successes.size(), 1u);
            EXPECT_EQ(manager->successes[0].stringForKey("operation"), "refresh");
        } else {
            ASSERT_EQ(observer.posted.size(), 1u);
            EXPECT_EQ(observer.posted[0].userInfo["QZNotificationKey_ResponseCode"], platform::Value(c.code));
            EXPECT_TRUE(manager->successes.empty());
        }
    }

    // A next page is marked "loadnext"; "frequent" is not looked at there.
    observer.posted.clear();
    manager->successes.clear();
    std::string error;
    ASSERT_TRUE(sim_->addFault(Json{{"service", "cloud"},
                                    {"path", "/app/home/profile"},
                                    {"count", 1},
                                    {"patch", Json::array({{{"pointer", "/frequent"}, {"value", true}}})}},
                               &error));
    manager->setIsRefreshing(true);
    // The same "frequent" patch that made a refresh fail above passes as a success for a next
    // page.
    manager->loadNextPage(10);
    ASSERT_TRUE(runUntil([&] { return !manager->successes.empty(); }));
    EXPECT_EQ(manager->successes[0].stringForKey("operation"), "loadnext");
    // The reply to a next page leaves the refresh flag alone, as the flag belongs to refreshes.
    EXPECT_TRUE(manager->isRefreshing());
    EXPECT_EQ(manager->pageSizeWant(), 10);
}

// Two refreshes with different paths run one after the other, so a hook given the wrong request
// would show in the recorded order.
TEST_F(ManagerBaseTest, EachAppliedRefreshTellsItsSubclassWhichRequestWasAnsweredAndHowLongItTook) {
    handOff("1000001");
    auto manager = std::make_shared<ItemListManager>("items");
    for (const char* api : {"/home/profile", "/home/device_list"}) {
        SCOPED_TRACE(api);
        manager->api = api;
        manager->successes.clear();
        manager->refresh();
        // Waiting here ends the first refresh before the second starts, which makes the order of
        // the records certain.
        ASSERT_TRUE(runUntil([&] { return manager->successes.size() == 1; }));
    }
    ASSERT_EQ(manager->finished.size(), 2u);
    EXPECT_EQ(manager->finished[0].first, "/home/profile");
    EXPECT_EQ(manager->finished[1].first, "/home/device_list");
    // Only the sign is checked, since the real duration depends on the machine.
    for (const auto& [api, seconds] : manager->finished) EXPECT_GE(seconds, 0.0);
    // The base itself reports nothing to the statistics.
    EXPECT_FALSE(platform::Context::current()->find<QZStatReportManager>());
}

TEST_F(ManagerBaseTest, ACancelledRefreshSendsNoReplyToItsManager) {
    handOff("1000001");
    auto manager = std::make_shared<ItemListManager>("items");
    UiObserver observer(*manager);

    // Cancelled before the network queue prepares it: nothing goes out.
    platform::DispatchSemaphore gate;
    // Holds up the network queue, so the refresh below can be queued but not prepared. The wait
    // has a limit, so a test that stops early does not block the queue for good.
    network_tavo_queue()->async([gate]() mutable { gate.wait(10); });
    manager->refresh();
    ASSERT_TRUE(manager->requestOperation());
    // The test keeps its own reference, because the manager drops the operation when it is
    // cancelled.
    auto first = manager->requestOperation();
    manager->cancelRequest();
    gate.signal();
    EXPECT_TRUE(first->isCancelled());
    EXPECT_EQ(manager->requestOperation(), nullptr);
    // Lets the released queue pass the cancelled operation first; checked any earlier, the empty
    // request list would prove nothing.
    drain();
    EXPECT_TRUE(requests("cloud", "/app/home/profile").empty());

    // Cancelled once it is on the wire: the reply (or the cancellation) never
    // reaches the manager. The simulator holds the reply back meanwhile.
    std::string error;
    ASSERT_TRUE(sim_->addFault(Json{{"service", "cloud"}, {"path", "/app/home/profile"}, {"count", 1},
                                    {"delayMs", 1500}},
                               &error))
        << error;
    manager->refresh();
    auto second = manager->requestOperation();
    ASSERT_TRUE(second);
    // An operation gets its task only when it is really sent, so this is the moment from which a
    // cancellation meets a request on the wire.
    ASSERT_TRUE(runUntil([&] { return second->task() != nullptr; }));
    manager->cancelRequest();
    drain();
    // A later refresh still works, and is the only reply heard.
    manager->refresh();
    ASSERT_TRUE(runUntil([&] { return !manager->successes.empty(); }));
    platform::RunLoop::main()->runUntilIdle();
    // Three refreshes were started and two cancelled, so one success, no notification and one
    // finished refresh are left. Cancelled ones do not count as finished either.
    EXPECT_EQ(manager->successes.size(), 1u);
    EXPECT_TRUE(observer.posted.empty());
    EXPECT_TRUE(manager->finished.size() == 1u);
}

// Covers the two ways a refresh can end without a reply: a request that fails at once, and a
// subclass that builds none. The first is announced with code -1, the second passes silently.
TEST_F(ManagerBaseTest, AFailedRefreshForgetsItsStartTimeAndAMissingRequestSendsNothing) {
    auto manager = std::make_shared<ItemListManager>("items");
    UiObserver observer(*manager);
    manager->setIsRefreshing(true);
    manager->refresh();  // no account: fails at once
    // The failure came before refresh returned, and the bookkeeping is already undone by then,
    // without any turn of the run loop.
    EXPECT_TRUE(manager->requestsStartTime().empty());
    EXPECT_FALSE(manager->isRefreshing());
    ASSERT_EQ(observer.posted.size(), 1u);
    EXPECT_EQ(observer.posted[0].userInfo["QZNotificationKey_ResponseCode"], platform::Value(-1));

    manager->build = false;
    manager->refresh(7);
    manager->loadNextPage(7);
    EXPECT_EQ(observer.posted.size(), 1u);
    // The size 7 is not taken over when no request could be built, so the wanted size reads 0.
    EXPECT_EQ(manager->pageSizeWant(), 0);
}

// Walks one list through its edits in order, each step starting from what the last one left. No
// account or simulator is needed, because nothing is sent.
TEST(DataListTest, EditsFollowTheListRules) {
    auto m = std::make_shared<ItemListManager>("items");
    auto a = item("a"), b = item("b"), c = item("c");
    m->appendData(a);
    m->appendData(b);
    m->appendData(c);
    EXPECT_EQ(names(*m), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(m->getLastObject(), c);
    EXPECT_EQ(m->getPageRefObject(), c);

    // With three records the insert positions are 0 to 2; position 3 would be the end, which is
    // left to appendData.
    m->insertData(item("x"), 3);  // appending through insert is ignored
    EXPECT_EQ(m->getDataListCount(), 3);
    m->insertData(item("x"), 1);
    EXPECT_EQ(names(*m), (std::vector<std::string>{"a", "x", "b", "c"}));
    m->removeData(item("x"));  // equal records go, whatever the object
    EXPECT_EQ(names(*m), (std::vector<std::string>{"a", "b", "c"}));

    // The target is the position in the finished list: moving "a" from 0 to 2 in a, b, c gives b,
    // c, a, with "a" last.
    m->moveDataAtIndex(0, 2);
    EXPECT_EQ(names(*m), (std::vector<std::string>{"b", "c", "a"}));
    m->moveDataAtIndex(2, 0);
    EXPECT_EQ(names(*m), (std::vector<std::string>{"a", "b", "c"}));
    // Index 3 equals the count and -1 is below the range, so both moves leave the list as it was.
    m->moveDataAtIndex(0, 3);
    m->moveDataAtIndex(-1, 0);
    EXPECT_EQ(names(*m), (std::vector<std::string>{"a", "b", "c"}));

    // This is the manager's own list and not a copy. Of three records, index 1 is removed and
    // index 5 ignored, so the list taken beforehand now shows two.
    auto seen = m->getDataList();
    m->removeDataByIndex(1);
    m->removeDataByIndex(5);
    EXPECT_EQ(seen->size(), 2u);  // callers see later changes

    m->appendDataList(std::make_shared<ItemListManager::List>(ItemListManager::List{b}));
    // Appending no list changes nothing, unlike replacing with none below.
    m->appendDataList(nullptr);
    EXPECT_EQ(names(*m), (std::vector<std::string>{"a", "c", "b"}));

    // Replacing with none takes the list away altogether, so the append that follows is dropped.
    // Only another replacement gives the manager a list to add to again.
    m->replaceDataList(nullptr);
    EXPECT_EQ(m->getDataListCount(), 0);
    m->appendData(a);
    EXPECT_EQ(m->getDataListCount(), 0);
    EXPECT_EQ(m->getLastObject(), nullptr);
    m->replaceDataList(std::make_shared<ItemListManager::List>(ItemListManager::List{c}));
    m->appendData(a);
    EXPECT_EQ(names(*m), (std::vector<std::string>{"c", "a"}));
    m->removeAllData();
    EXPECT_EQ(m->getDataListCount(), 0);
}

}  // namespace
}  // namespace cloud_test
