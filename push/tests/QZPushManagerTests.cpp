// The push bridge's bind, unbind and registration id against the loopback cloud.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cloud/QZKeychainManager.h"
#include "cloud/tests/CloudSimFixture.h"
#include "push/QZPushManager.h"
#include "push/QZZoPushRequests.h"

namespace cloud_test {
namespace {

class PushManagerTest : public CloudSimTest {
protected:
    void SetUp() override {
        CloudSimTest::SetUp();
        facts_->vendorIdentifierValue = "6F1C2B3A-4D5E-4F60-8172-93A4B5C6D7E8";
    }
    static QZPushManager& push() { return *QZPushManager::sharedInstance(); }

    Json addRequests() const { return requests("cloud", "/app/zopush/add"); }
    // Needs both conditions: with the request count alone, the wait could end while a failed try
    // still had a retry counted. The count is a lower bound, so the tests check the exact number
    // separately after drain().
    bool waitForAdds(std::size_t count) {
        return runUntil([&] { return addRequests().size() >= count && push().retryTimes() == 0; });
    }
};

TEST_F(PushManagerTest, ABindSendsThePhonesIdAndTheRegistrationIdWhenKnown) {
    handOff("1000001");
    const auto uuid = QZKeychainManager::sharedInstance()->getUUID();
    // Stops the test here on an empty id, because *uuid is dereferenced below.
    ASSERT_TRUE(uuid);

    push().bindDevice();
    ASSERT_TRUE(waitForAdds(1));
    drain();
    Json seen = addRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["params"]["deviceid"], *uuid);
    // Before a registration id is known, the parameter must be left out altogether, not sent
    // empty.
    EXPECT_FALSE(seen[0]["params"].contains("pushid"));

    // The registration id is fed in by calling the success callback directly, so this step doesn't
    // depend on what the simulated cloud replied to the bind.
    push().zoPushRequestSuccWithSelector("bindDeviceToken:", platform::Value(platform::Dictionary{{"regid", "reg-42"}}));
    EXPECT_EQ(push().regId(), "reg-42");
    // Only the selector differs in kind here: a "regid" that arrives under "setAlias:" must not
    // replace the one stored from "bindDeviceToken:".
    push().zoPushRequestSuccWithSelector("setAlias:", platform::Value(platform::Dictionary{{"regid", "other"}}));
    EXPECT_EQ(push().regId(), "reg-42");

    // The request list is not cleared in between, so the second bind shows up as entry 1 of two.
    push().bindDevice();
    ASSERT_TRUE(waitForAdds(2));
    drain();
    seen = addRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["params"]["pushid"], "reg-42");
    EXPECT_EQ(push().retryTimes(), 0u);
    // Searches the simulator's whole state as text, so the check holds wherever the cloud keeps
    // the id.
    EXPECT_EQ(sim_->state().dump().find("reg-42") != std::string::npos, true);

    // A bind reply without "regid" clears the stored id; it does not keep "reg-42".
    push().zoPushRequestSuccWithSelector("bindDeviceToken:", platform::Value::dictionary());
    EXPECT_EQ(push().regId(), std::nullopt);
}

TEST_F(PushManagerTest, AFailedBindIsRetriedThreeTimesAndThenGivenUp) {
    handOff("1000001");
    struct Case {
        const char* name;
        Json fault;
        std::size_t requests;
    };
    // The expected numbers are one first try plus up to three retries, so a lasting fault gives 1
    // + 3 = 4. A fault count of 10 outlasts those four, while a count of 2 lets the third try
    // through and gives 3. The text "1" is accepted as a result, so that bind ends after one
    // request.
    const Case cases[] = {
        // "result" missing: not bound.
        {"no result", Json{{"patch", Json::array({{{"pointer", "/result"}, {"value", nullptr}}})}, {"count", 10}}, 4},
        {"server error", Json{{"status", 500}, {"count", 10}}, 4},
        {"two failures, then bound", Json{{"status", 500}, {"count", 2}}, 3},
        {"result as text", Json{{"patch", Json::array({{{"pointer", "/result"}, {"value", "1"}}})}, {"count", 10}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case can leave fault uses behind (10 - 4 = 6 after the first one), which would spoil
        // the next case. The recorded requests go too, so that each count starts from zero.
        sim_->clearFaults();
        sim_->clearRequests();
        Json fault = c.fault;
        fault["service"] = "cloud";
        fault["path"] = "/app/zopush/add";
        std::string error;
        ASSERT_TRUE(sim_->addFault(fault, &error)) << error;
        push().bindDevice();
        ASSERT_TRUE(waitForAdds(c.requests));
        drain();
        EXPECT_EQ(addRequests().size(), c.requests);
        EXPECT_EQ(push().retryTimes(), 0u);
    }
}

TEST_F(PushManagerTest, OverlappingBindsEachRetryOnTheirOwn) {
    handOff("1000001");
    // The first bind's first try fails, the second bind's succeeds, and every
    // later try fails: the first bind makes its own three retries, no more
    // (the second bind's success must not hand it a fresh count).
    std::string error;
    ASSERT_TRUE(sim_->addFault(Json{{"service", "cloud"}, {"path", "/app/zopush/add"}, {"status", 500}, {"count", 1}},
                               &error))
        << error;
    // The request that the fault above takes does not use up this skip, so the second request
    // passes and the following ones fail. A count of 100 is far more than the three retries
    // expected.
    ASSERT_TRUE(sim_->addFault(
        Json{{"service", "cloud"}, {"path", "/app/zopush/add"}, {"status", 500}, {"skip", 1}, {"count", 100}}, &error))
        << error;
    push().bindDevice();
    push().bindDevice();
    // Both first tries reach the cloud before the main queue hears either
    // outcome: otherwise the failed bind's retry could overtake the other's
    // first try and take the one success.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Sleeps without running the main run loop, which keeps both outcomes queued; waitForAdds()
    // would let them be handled. The deadline turns a missing request into a failed assertion, not
    // a hang.
    while (addRequests().size() < 2 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(addRequests().size(), 2u);
    // Five is the two first tries plus the three retries of the bind that failed.
    ASSERT_TRUE(waitForAdds(5));
    drain();
    // The predicate is never true, so the loop runs for the full half second.
    platform::RunLoop::main()->runUntil([] { return false; }, 0.5);  // a further retry would come now
    drain();
    EXPECT_EQ(addRequests().size(), 5u);
    EXPECT_EQ(push().retryTimes(), 0u);
}

TEST_F(PushManagerTest, WithoutAValidAccountEveryTryFailsAtOnce) {
    // No account: the first request and its three retries all fail within the call.
    push().bindDevice();
    // Checked before drain(), so a retry left for later would show up here as a count other than
    // zero.
    EXPECT_EQ(push().retryTimes(), 0u);
    drain();
    EXPECT_TRUE(addRequests().empty());

    std::optional<platform::Error> failed;
    push().unbindDeviceSuccess([](const QZSafeDictionary&) { FAIL() << "no account, no success"; },
                               [&](const platform::Error& e) { failed = e; });
    // Asserted with no wait in between: the failure callback has to run before
    // unbindDeviceSuccess() returns, which is also why it can capture a local by reference.
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->domain(), "invalidAccount");
}

TEST_F(PushManagerTest, AnUnbindHandsOverTheEnginesOutcome) {
    handOff("1000002");
    // Shared with the callbacks by value, so the outcome stays alive for a late reply even if a
    // failed assertion has already ended the test.
    auto outcome = std::make_shared<Outcome>();
    push().unbindDeviceSuccess(
        [outcome](const QZSafeDictionary& reply) {
            outcome->done = outcome->succeeded = true;
            outcome->reply = reply;
        },
        [outcome](const platform::Error& e) {
            outcome->done = true;
            outcome->error = e;
        });
    ASSERT_TRUE(waitFor(outcome));
    EXPECT_TRUE(outcome->succeeded) << outcome->error.description();
    const Json seen = requests("cloud", "/app/zopush/unreg");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["params"]["deviceid"], *QZKeychainManager::sharedInstance()->getUUID());

    std::string error;
    // The fault sets no HTTP status and only patches "code" in the reply body, so the failure has
    // to be read from the body.
    ASSERT_TRUE(sim_->addFault(Json{{"service", "cloud"},
                                    {"path", "/app/zopush/unreg"},
                                    {"count", 1},
                                    {"patch", Json::array({{{"pointer", "/code"}, {"value", -3}}})}},
                               &error));
    // A fresh outcome is needed, as the first one already has done and succeeded set to true.
    outcome = std::make_shared<Outcome>();
    push().unbindDeviceSuccess([outcome](const QZSafeDictionary&) { outcome->done = outcome->succeeded = true; },
                               [outcome](const platform::Error& e) {
                                   outcome->done = true;
                                   outcome->error = e;
                               });
    ASSERT_TRUE(waitFor(outcome));
    EXPECT_FALSE(outcome->succeeded);
    EXPECT_EQ(outcome->error.code(), -3);
}

}  // namespace
}  // namespace cloud_test
