// The push bridge's dispatch: message splitting, handlers, the push cache and
// its replay, and the process-wide alert.
#include <gtest/gtest.h>

#include "platform/RemoteNotifications.h"
#include "push/QZPushHandlerBase.h"
#include "push/QZPushManager.h"
#include "testing/Sandbox.h"

namespace {

using platform::Value;

// Keeps what each call passed in and answers with the fixed `takes` value, which decides whether
// the bridge empties or fills its cache.
class RecordingHandler : public QZPushHandlerBase {
  public:
    RecordingHandler(std::string type, bool takes) : QZPushHandlerBase(std::move(type)), takes_(takes) {}
    bool handlePushWithParams(const platform::List& params) override {
        lists.push_back(params);
        return takes_;
    }
    bool handlePushWithParamsDict(const Value& params) override {
        dictionaries.push_back(params);
        return takes_;
    }
    std::vector<platform::List> lists;
    std::vector<Value> dictionaries;

  private:
    bool takes_;
};

// Gives each test its own bridge and notification object, so registered handlers, cached pushes
// and the badge do not carry over. The alert is not part of the bridge; handlers reach it through
// the platform context.
class PushBridgeTest : public ombrik::test::SandboxTest {
  protected:
    void SetUp() override {
        notifications_ = std::make_shared<platform::RemoteNotifications>();
        // Installed before a test handles a push, because a handled push clears the badge and the
        // notifications through the shared object.
        platform::RemoteNotifications::setShared(notifications_);
        bridge_ = std::make_shared<QZPushManager>();
    }
    void TearDown() override { platform::RemoteNotifications::setShared(nullptr); }
    std::shared_ptr<platform::RemoteNotifications> notifications_;
    std::shared_ptr<QZPushManager> bridge_;
};

TEST_F(PushBridgeTest, MessagesAreSplitIntoTypeAndParameters) {
    auto handler = std::make_shared<RecordingHandler>("t", true);
    bridge_->registerPushHandler(handler);
    struct Case {
        std::optional<std::string> message;
        std::optional<std::string> alert;
        bool foreground;
        std::optional<platform::List> params;  // none: the handler is not called
    };
    // The first three cases reach the handler, with the alert and the flag after the split
    // parameters; a missing alert arrives as "". The last three have fewer than two items or no
    // message at all, so the handler is not called.
    const Case cases[] = {
        {"t,a,b", "hi", true, platform::List{Value("a"), Value("b"), Value("hi"), Value(true)}},
        {"t,", std::nullopt, false, platform::List{Value(""), Value(""), Value(false)}},
        {"t,,x", "", false, platform::List{Value(""), Value("x"), Value(""), Value(false)}},
        {"t", "hi", false, std::nullopt},
        {std::nullopt, "hi", false, std::nullopt},
        {"", "hi", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.value_or("(none)"));
        // One handler serves all the cases, so its record is emptied to make the count below
        // belong to this case alone.
        handler->lists.clear();
        bridge_->didReceivePush(Value::dictionary(), c.foreground);  // only sets the flag: no "p"
        bridge_->handlePushMessage(c.message, c.alert);
        if (c.params) {
            ASSERT_EQ(handler->lists.size(), 1u);
            EXPECT_EQ(handler->lists[0], *c.params);
        } else {
            EXPECT_TRUE(handler->lists.empty());
        }
        // Holds on both paths: a taken push resets the cache, and a short or absent message
        // returns before the cache is touched.
        EXPECT_EQ(bridge_->cachedPushMsg(), std::nullopt);
    }
}

// The steps share one bridge and each starts from the cache the previous one left, so their order
// matters.
TEST_F(PushBridgeTest, UnhandledPushesAreCachedAndReplayed) {
    // A badge and a scheduled notification are set up first, so the checks at the end can show
    // that handled pushes cleared them.
    notifications_->setApplicationIconBadgeNumber(3);
    notifications_->scheduleLocalNotification("n1");

    struct Step {
        const char* what;
        std::function<void()> run;
        std::optional<std::string> cachedMsg;
        std::optional<std::string> cachedAlert;
    };
    // Both serve the type "later", so registering `taking` in the last step replaces `declining`
    // in the bridge's map.
    auto declining = std::make_shared<RecordingHandler>("later", false);
    auto taking = std::make_shared<RecordingHandler>("later", true);
    auto other = std::make_shared<RecordingHandler>("other", true);
    const Step steps[] = {
        {"no handler: cached whole", [&] { bridge_->handlePushMessage(std::string("later,1,2"), std::string("al")); },
         "later,1,2", "al"},
        {"a short message leaves the cache", [&] { bridge_->handlePushMessage(std::string("x"), std::nullopt); },
         "later,1,2", "al"},
        {"a declining handler: replaced", [&] {
             bridge_->registerPushHandler(declining);
             bridge_->handlePushMessage(std::string("later,3"), std::nullopt);
         },
         "later,3", std::nullopt},
        {"replay with no taker keeps it", [&] { bridge_->checkAndhandleCachedPush(); }, "later,3", std::nullopt},
        {"another type handled drops the cached push", [&] {
             // Handling "other,1" empties the cache although the cached "later,3" was never taken,
             // because the slot is not kept per type.
             bridge_->registerPushHandler(other);
             bridge_->handlePushMessage(std::string("other,1"), std::nullopt);
         },
         std::nullopt, std::nullopt},
        {"dictionary route caches the JSON text", [&] {
             // `declining` still serves "later" here, so the dictionary is cached as JSON text and
             // its "alertMessage" becomes the cached alert.
             bridge_->handlePushMessageDict(Value(platform::Dictionary{{"alertMessage", Value("am")}, {"k", Value(1)}}),
                                            "later");
         },
         R"({"alertMessage":"am","k":1})", "am"},
        {"cached again as text", [&] { bridge_->handlePushMessage(std::string("later,9"), std::string("a9")); },
         "later,9", "a9"},
        {"replay after the taker registered", [&] {
             // Registering alone replays nothing; the explicit check sends "later,9" with alert
             // "a9" through the text route again.
             bridge_->registerPushHandler(taking);
             bridge_->checkAndhandleCachedPush();
         },
         std::nullopt, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        EXPECT_EQ(bridge_->cachedPushMsg(), step.cachedMsg);
        EXPECT_EQ(bridge_->cachedPushAlert(), step.cachedAlert);
    }
    // The earlier "later" pushes found no handler or the declining one, so the replay is the only
    // call `taking` has seen.
    ASSERT_EQ(taking->lists.size(), 1u);
    // The type is stripped, leaving "9", then the alert. The flag is false, its initial value,
    // since no step calls didReceivePush.
    EXPECT_EQ(taking->lists[0], (platform::List{Value("9"), Value("a9"), Value(false)}));
    EXPECT_EQ(notifications_->applicationIconBadgeNumber(), 0);
    EXPECT_TRUE(notifications_->scheduledLocalNotifications().empty());
    bridge_->checkAndhandleCachedPush();  // nothing cached: nothing happens
    EXPECT_EQ(taking->lists.size(), 1u);
}

TEST_F(PushBridgeTest, AReplayCarriesTheLatestForegroundFlag) {
    // No handler serves "late" yet, so the push is cached: "p" becomes the message and the alert
    // nested in "aps" becomes the cached alert.
    bridge_->didReceivePush(Value(platform::Dictionary{{"p", Value("late,x")},
                                                       {"aps", Value(platform::Dictionary{{"alert", Value("A")}})}}),
                            false);
    EXPECT_EQ(bridge_->cachedPushMsg(), "late,x");
    EXPECT_EQ(bridge_->cachedPushAlert(), "A");
    // Without "p" the dispatch stops early, so the cached push survives while the flag changes
    // from false to true.
    bridge_->didReceivePush(Value::dictionary(), true);
    auto handler = std::make_shared<RecordingHandler>("late", true);
    bridge_->registerPushHandler(handler);
    bridge_->checkAndhandleCachedPush();
    ASSERT_EQ(handler->lists.size(), 1u);
    // The push came in with the flag false but is replayed with true, because the cache keeps only
    // message and alert and the flag is read at dispatch.
    EXPECT_EQ(handler->lists[0], (platform::List{Value("x"), Value("A"), Value(true)}));

    bridge_->testPushMessage(std::string("late,y"));
    // lists[1] is the second call, after the replay. Its index 0 holds "y" and index 1 the fixed
    // alert text of a test push.
    EXPECT_EQ(handler->lists[1][1], Value("alert"));
}

TEST_F(PushBridgeTest, OnlyTheHandlerWhoseAlertShowsGetsTheClick) {
    auto first = std::make_shared<RecordingHandler>("a", true);
    auto second = std::make_shared<RecordingHandler>("b", true);
    std::vector<std::string> clicks;
    first->showAlertWithclickButtonIndex([&](auto&, std::int64_t i) { clicks.push_back("first " + std::to_string(i)); },
                                         std::string("T1"), std::string("M1"), std::string("Cancel"),
                                         {"OK", "Later"});
    // Held beyond the next show call, so the first alert can still be examined once the shared
    // slot holds another.
    auto shown = QZPushHandlerBase::currentAlert();
    ASSERT_TRUE(shown);
    // "Cancel" has index 0 and "OK" index 1; "Later" is dropped because an alert takes one other
    // button.
    EXPECT_EQ(shown->buttonTitles(), (std::vector<std::string>{"Cancel", "OK"}));
    second->showAlertWithclickButtonIndex([&](auto&, std::int64_t i) { clicks.push_back("second " + std::to_string(i)); },
                                          std::string("T2"), std::nullopt, std::string("Cancel"), {});
    EXPECT_FALSE(shown->isVisible());
    // Replacing an alert hides it through dismissWithClickedButtonIndex, which does not call the
    // delegate, so the first handler's callback stays silent.
    EXPECT_TRUE(clicks.empty());
    // Index 0 is "Cancel", the second alert's only button. The recorded prefix shows which
    // handler's callback ran.
    QZPushHandlerBase::currentAlert()->clickButtonAtIndex(0);
    EXPECT_EQ(clicks, (std::vector<std::string>{"second 0"}));

    // With dismiss true no new alert is made and the old one stays in the slot, so currentAlert()
    // can still be dereferenced afterwards.
    second->updateAlertWithclickButtonIndex(nullptr, true, std::nullopt, std::nullopt, std::nullopt, {});
    EXPECT_FALSE(QZPushHandlerBase::currentAlert()->isVisible());
}

}  // namespace
