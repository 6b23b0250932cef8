/*
 * Drives the engine's service token fetch against the cloud simulator and counts what its
 * callbacks deliver. A fetch has two steps: the account service's login reply gives a location, a
 * nonce and a security value, then a request to that location leaves the token as a cookie, which
 * is looked up by domain. The fixture hands a user to the engine, the tests bend the simulator
 * with faults or patched replies, and fetch() runs the main loop until an outcome arrives. The
 * checks then compare that outcome with the simulator's own request log and tokens. Two further
 * tests cover the captcha image and the URL check for account steps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/KNPassportError.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/tests/CloudSimFixture.h"
#include "platform/CookieStore.h"
#include "platform/RunLoop.h"

using cloud_test::CloudSimTest;
using cloud_test::Json;

namespace {

constexpr const char* kUser = "1000002";
constexpr const char* kRouterSid = "pelmarik";

// What one fetch delivered; every call is counted.
struct Fetch {
    int successes = 0;
    int failures = 0;
    // Each callback ands its thread check into this, so one call off the main thread turns it
    // false for good. With no call it stays true, which is why the tests check the counts as well.
    bool onMainThread = true;
    std::optional<std::string> token;
    platform::Value reply;
    std::optional<platform::Error> error;
    // True from the first callback of either kind, so it cannot tell whether a second one follows.
    bool done() const { return successes + failures > 0; }
};

}  // namespace

class ServiceTokenFetchTest : public CloudSimTest {
protected:
    // The later sim_->serviceToken(kUser, ...) lookups rely on this same user having been handed
    // over here.
    void SetUp() override {
        CloudSimTest::SetUp();
        handOff(kUser);
    }

    std::string tokenHost() const { return sim_->hosts().token; }

    // The callbacks share ownership of the Fetch, so a late one still writes to a live object
    // after this method has returned.
    std::shared_ptr<Fetch> fetch(std::optional<std::string> sid, std::optional<std::string> domain) {
        auto f = std::make_shared<Fetch>();
        QZNetworkEngine::sharedInstance()->getServiceTokenForSid(
            sid, domain,
            [f](const std::optional<std::string>& token, const platform::Value& reply) {
                ++f->successes;
                f->onMainThread = f->onMainThread && platform::RunLoop::isMainThread();
                f->token = token;
                f->reply = reply;
            },
            [f](const std::optional<platform::Error>& error) {
                ++f->failures;
                f->onMainThread = f->onMainThread && platform::RunLoop::isMainThread();
                f->error = error;
            });
        // If the wait gives up, the failure is recorded but the method still returns, with both
        // counts at 0.
        EXPECT_TRUE(runUntil([&] { return f->done(); }));
        // Runs what is still queued, so that an unwanted second callback is counted before the
        // caller looks.
        drain();
        return f;
    }

    // Replaces one value of the login reply, found by JSON pointer, and leaves the rest as the
    // simulator made it. A test that loops over cases has to clear the faults between them, or one
    // case's patch could reach the next.
    void patchLogin(const char* pointer, Json value) {
        cloudsim::Fault fault;
        fault.service = "account";
        fault.path = "/pass/serviceLogin";
        fault.patch = Json::array({Json{{"pointer", pointer}, {"value", std::move(value)}}});
        sim_->addFault(fault);
    }

    // Name and domain must both match, so a passToken cookie kept for some other host does not
    // count.
    static bool passTokenCookieLeft() {
        for (const auto& c : platform::CookieStore::shared()->cookies()) {
            if (c.name == "passToken" && c.domain == QZNetworkEngine::cookieHost(QZNetworkEngine::accountServiceHost()))
                return true;
        }
        return false;
    }
};

TEST_F(ServiceTokenFetchTest, FetchesAnotherServicesTokenAndItsSecurity) {
    auto f = fetch(std::string(kRouterSid), tokenHost());
    EXPECT_EQ(f->successes, 1);
    EXPECT_EQ(f->failures, 0);
    EXPECT_TRUE(f->onMainThread);
    ASSERT_TRUE(f->token);
    // Asks the simulator which token it gave this user for this service, so a token meant for
    // another service would not pass.
    EXPECT_EQ(f->token, sim_->serviceToken(kUser, kRouterSid));
    EXPECT_TRUE(f->reply.getString("ssecurity").has_value());
    EXPECT_FALSE(passTokenCookieLeft());  // the login cookies live only around the first step
    auto logins = requests("account", "/pass/serviceLogin");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["query"]["sid"], kRouterSid);
    EXPECT_EQ(logins[0]["outcome"], "ok");
    auto steps = requests("token", "/sts*");
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0]["outcome"], "ok");  // clientSign over the nonce with the first reply's security

    // Without a cookie domain: success with no token and the first reply.
    f = fetch(std::string(kRouterSid), std::nullopt);
    EXPECT_EQ(f->successes, 1);
    EXPECT_FALSE(f->token);
    EXPECT_TRUE(f->reply.getString("ssecurity").has_value());
}

// A step that sets no token fails, even while the store still holds the token
// an earlier fetch left there.
TEST_F(ServiceTokenFetchTest, AStepWithoutATokenFailsDespiteAnEarlierOne) {
    auto first = fetch(std::string(kRouterSid), tokenHost());
    // Stops here on failure, since the rest means something only if the store already holds a
    // token.
    ASSERT_EQ(first->successes, 1);
    std::string error;
    // The step answers 200, so nothing in the status hints at the missing cookie. The count of 1
    // uses the fault up on the second fetch and leaves the third a real step.
    ASSERT_TRUE(sim_->addFault(Json{{"service", "token"}, {"status", 200}, {"body", "{}"}, {"count", 1}}, &error))
        << error;
    auto second = fetch(std::string(kRouterSid), tokenHost());
    EXPECT_EQ(second->successes, 0);
    ASSERT_EQ(second->failures, 1);
    ASSERT_TRUE(second->error);
    EXPECT_EQ(second->error->code(), KNPassportErrorNoServiceToken);
    // And the next real step succeeds with its new token.
    auto third = fetch(std::string(kRouterSid), tokenHost());
    EXPECT_EQ(third->successes, 1);
    EXPECT_NE(third->token, first->token);
    EXPECT_EQ(third->token, sim_->serviceToken(kUser, kRouterSid));
}

TEST_F(ServiceTokenFetchTest, NoServiceIdFailsOnceWithoutErrorAndSendsNothing) {
    // The set-up may have sent requests of its own; clearing the log makes the emptiness check
    // below speak for this fetch alone.
    sim_->clearRequests();
    auto f = fetch(std::nullopt, tokenHost());
    EXPECT_EQ(f->failures, 1);
    EXPECT_EQ(f->successes, 0);
    EXPECT_TRUE(f->onMainThread);
    // A failure callback can come with no error at all, so callers must not read the error
    // unchecked.
    EXPECT_FALSE(f->error);
    EXPECT_TRUE(sim_->requests().empty());
}

// Each failure ends the fetch with one failure call and no second step.
TEST_F(ServiceTokenFetchTest, FailuresEndTheFetchOnce) {
    struct Row {
        const char* name;
        const char* pointer;  // patch of the first reply, or null
        Json value;
        int status;           // a fault status of the first step, or 0
        bool expectError;
        // 0 means the code is not compared: the 503 row expects an error but does not pin its
        // code.
        std::int64_t code;
    } rows[] = {
        {"empty location", "/location", "", 0, false, 0},
        {"location off our hosts", "/location", "https://elsewhere.example/sts?d=1", 0, false, 0},
        {"location over plain HTTP", "/location", "http://token.iot.test/sts?d=1", 0, false, 0},
        {"no nonce", "/nonce", nullptr, 0, false, 0},
        {"no security", "/ssecurity", "", 0, false, 0},
        {"refused", "/code", 70016, 0, true, 70016},
        {"first step status", nullptr, nullptr, 503, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Faults and log outlive a row, so both are emptied before the next one is set up.
        sim_->clearFaults();
        sim_->clearRequests();
        if (row.pointer) patchLogin(row.pointer, row.value);
        if (row.status) {
            cloudsim::Fault fault;
            fault.service = "account";
            fault.path = "/pass/serviceLogin";
            fault.status = row.status;
            sim_->addFault(fault);
        }
        auto f = fetch(std::string(kRouterSid), tokenHost());
        EXPECT_EQ(f->failures, 1);
        EXPECT_EQ(f->successes, 0);
        EXPECT_EQ(f->error.has_value(), row.expectError);
        // A missing error was already reported by the line above; the guard keeps this one from
        // reading an empty optional.
        if (row.code && f->error) {
            EXPECT_EQ(f->error->code(), row.code);
        }
        EXPECT_TRUE(sim_->requests("token", "*").empty());
        // The login cookies have to go on the failure paths too, not just after a success.
        EXPECT_FALSE(passTokenCookieLeft());
    }
}

TEST_F(ServiceTokenFetchTest, SecondStepFailuresAndAMissingToken) {
    cloudsim::Fault fault;
    fault.service = "token";
    fault.status = 403;
    // Spent by the first fetch, so the second one below gets a working token step.
    fault.count = 1;
    sim_->addFault(fault);
    auto f = fetch(std::string(kRouterSid), tokenHost());
    EXPECT_EQ(f->failures, 1);
    ASSERT_TRUE(f->error);

    // The step worked but left no token for the domain asked for.
    f = fetch(std::string(kRouterSid), std::string("other.example"));
    EXPECT_EQ(f->failures, 1);
    EXPECT_EQ(f->successes, 0);
    ASSERT_TRUE(f->error);
    EXPECT_EQ(f->error->code(), KNPassportErrorNoServiceToken);
}

TEST_F(ServiceTokenFetchTest, TheAccountServicesDateMovesTheServerTimeEvenWhenTheFetchFails) {
    sim_->setClockOffset(7200);
    // An empty location fails the fetch only after the login reply has come in, so its date must
    // have been taken before the failure.
    patchLogin("/location", "");
    auto f = fetch(std::string(kRouterSid), tokenHost());
    EXPECT_EQ(f->failures, 1);
    // The simulator runs two hours ahead, 7200 s. An HTTP date has whole seconds and the round
    // trip takes time, hence the margin of 5.
    EXPECT_NEAR(QZNetworkEngine::sharedInstance()->timeDiffWithServer(), 7200, 5);
}

TEST_F(ServiceTokenFetchTest, CaptchaImageComesAsBytes) {
    std::optional<platform::Bytes> image;
    QZNetworkEngine::sharedInstance()->getVerifyCode([&](const platform::Bytes& data) { image = data; },
                                                     [](const platform::Error&) { ADD_FAILURE(); });
    ASSERT_TRUE(runUntil([&] { return image.has_value(); }));
    ASSERT_GE(image->size(), 8u);
    // A PNG file starts with the byte 0x89 followed by these three letters; the size check above
    // makes the indexes valid.
    EXPECT_EQ((*image)[1], 'P');
    EXPECT_EQ((*image)[2], 'N');
    EXPECT_EQ((*image)[3], 'G');
}

TEST(AccountStepUrl, OnlyHttpsToOurHosts) {
    struct Row {
        const char* url;
        bool allowed;
    } rows[] = {
        {"https://token.iot.test/sts?d=1", true},
        {"https://iot.test/sts", true},
        {"https://account.test/pass/x", true},
        {"https://TOKEN.IOT.TEST:8443/sts", true},
        {"http://token.iot.test/sts", false},
        {"https://evil-iot.test/sts", false},
        {"https://iot.test.evil.example/sts", false},
        {"https://user@evil.example/sts", false},
        {"not a url", false},
    };
    for (const auto& row : rows) EXPECT_EQ(QZNetworkEngine::isAllowedAccountStepUrl(row.url), row.allowed) << row.url;
}
