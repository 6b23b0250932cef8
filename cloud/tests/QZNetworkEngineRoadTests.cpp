// The engine's request road against the loopback cloud.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "cloud/tests/CloudSimFixture.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDK.h"
#include "platform/HttpResponseSerializer.h"

namespace cloud_test {
namespace {

// The lambda takes unsigned char because std::toupper is undefined for negative char values. The
// User-Agent carries the device id in upper case, so expected strings must convert it too.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Compares cookie names only, not values. An entry without a "cookies" list counts as having none.
bool hasCookie(const Json& entry, const std::string& name) {
    const Json& names = entry.value("cookies", Json::array());
    return std::find(names.begin(), names.end(), name) != names.end();
}

using RequestRoadTest = CloudSimTest;

// The two accounts differ in region: 1000001 must reach the host with the sg label and 1000002 the
// host without one. Each goes through the full path from hand-off to decoded reply, and the
// simulator's log then shows what arrived.
TEST_F(RequestRoadTest, AccountsReachTheHostOfTheirRegionWithCookiesUserAgentAndEncryptedForm) {
    struct Case {
        const char* userId;
        const char* host;
    };
    for (const Case c : {Case{"1000001", "sg.api.iot.test"}, Case{"1000002", "api.iot.test"}}) {
        SCOPED_TRACE(c.userId);
        // The log is emptied for each account, otherwise the second pass would find two entries
        // where exactly one is expected.
        sim_->clearRequests();
        handOff(c.userId);
        auto outcome = send(profileRequest(c.userId));
        ASSERT_TRUE(waitFor(outcome));
        ASSERT_TRUE(outcome->succeeded) << outcome->error.description();
        EXPECT_TRUE(outcome->onMainThread);
        EXPECT_EQ(outcome->reply.integerOfNumberForKey("code"), 0);
        auto result = outcome->reply.dictionaryForKey("result");
        ASSERT_TRUE(result);
        // The id is accepted as text or as a number. If neither is present the fallback gives "0",
        // which matches no account and fails the comparison.
        EXPECT_EQ(result->stringForKey("userid").value_or(std::to_string(result->integerOfNumberForKey("userid").value_or(0))),
                  c.userId);

        const Json seen = requests("cloud", "/app/home/profile");
        ASSERT_EQ(seen.size(), 1u) << seen.dump();
        const Json& entry = seen[0];
        EXPECT_EQ(entry["host"], c.host);
        EXPECT_EQ(entry["outcome"], "ok");  // signature, nonce, encryption and access key all passed
        EXPECT_EQ(entry["userId"], c.userId);
        EXPECT_TRUE(hasCookie(entry, "serviceToken"));
        EXPECT_TRUE(hasCookie(entry, "userId"));
        EXPECT_EQ(entry["userAgent"], "iOS-9.3.2-1.0-x86_64--" + upper(ZoStatSDK::getDeviceID()) + "-" + c.userId)
            << entry.dump();
    }
}

// The account is read once, when the request is handed to the engine: an
// account switch before the network queue prepares the request changes
// neither its host, cookies and User-Agent nor the security that signs it and
// decodes its reply.
TEST_F(RequestRoadTest, AnAccountSwitchBeforeTheQueuePreparesARequestChangesNothingForIt) {
    handOff("1000001");
    platform::DispatchSemaphore gate;
    // Blocks the network queue so that the request is handed over but not yet prepared while the
    // account changes. The wait has a limit, so an assertion that leaves the test before the
    // signal does not block the queue for good.
    network_tavo_queue()->async([gate]() mutable { gate.wait(10); });
    // This has to come before the second hand-off, because sending is the moment at which the
    // account is read.
    auto outcome = send(profileRequest("1000001"));
    handOff("1000002");
    // Confirms that the switch really took effect while the queue was still held; without it the
    // checks below could pass without testing anything.
    ASSERT_EQ(QZPassportManager::sharedSingleton()->currentAccount()->userId(), "1000002");
    gate.signal();
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_TRUE(outcome->succeeded) << outcome->error.description();

    const Json seen = requests("cloud", "/app/home/profile");
    ASSERT_EQ(seen.size(), 1u) << seen.dump();
    const Json& entry = seen[0];
    EXPECT_EQ(entry["host"], "sg.api.iot.test");
    // The simulator checks the signature with the security of the account the
    // cookies name.
    EXPECT_EQ(entry["outcome"], "ok") << entry.dump();
    EXPECT_EQ(entry["userId"], "1000001");
    EXPECT_EQ(entry["userAgent"], "iOS-9.3.2-1.0-x86_64--" + upper(ZoStatSDK::getDeviceID()) + "-1000001");

    // The next request is the new account's.
    sim_->clearRequests();
    auto next = send(profileRequest("1000002"));
    ASSERT_TRUE(waitFor(next));
    ASSERT_TRUE(next->succeeded) << next->error.description();
    const Json after = requests("cloud", "/app/home/profile");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["host"], "api.iot.test");
    EXPECT_EQ(after[0]["userId"], "1000002");
    EXPECT_EQ(after[0]["outcome"], "ok");
}

// The three cases share one account and run in order: the first removes it, the second puts it
// back and marks it invalid, and the third only changes its state and so relies on the second.
TEST_F(RequestRoadTest, AnAccountThatIsNotValidFailsAtOnceAndSendsNothing) {
    handOff("1000001");
    auto account = QZPassportManager::sharedSingleton()->currentAccount();
    ASSERT_TRUE(account);
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no account", [] { QZPassportManager::sharedSingleton()->setCurrentAccount(nullptr); }},
        {"state 0", [&] {
             // The first case left no current account, so it must be restored here, or the state
             // change would not be what causes the failure.
             QZPassportManager::sharedSingleton()->setCurrentAccount(account);
             account->setState(QZAccount::StateInvalid);
         }},
        {"state 1", [&] { account->setState(QZAccount::StateRelogin); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto outcome = send(profileRequest("1000001"));
        // Reported before sendRequest returned, on this thread.
        ASSERT_TRUE(outcome->done);
        EXPECT_FALSE(outcome->succeeded);
        EXPECT_EQ(outcome->error.domain(), "invalidAccount");
        EXPECT_EQ(outcome->error.code(), -1);
        EXPECT_TRUE(outcome->error.userInfo().isNull());
    }
    // Without a failure block nothing happens at all.
    EXPECT_EQ(QZNetworkEngine::sharedInstance()->sendRequest(profileRequest("1000001"), nullptr, nullptr), nullptr);
    // Lets queued work finish first, since a request sent by mistake might otherwise reach the log
    // only after the check.
    drain();
    EXPECT_TRUE(requests("cloud", "").empty());
}

// A request the cloud always needs a parameter of, without it.
class SceneEditWithoutType : public PathRequest {
public:
    // An empty dictionary does make a valid envelope, so the refusal can only come from
    // missingParameter().
    SceneEditWithoutType() : PathRequest("/scene/edit", platform::Value::dictionary()) {}
    std::optional<std::string> missingParameter() const override { return std::string("st_id"); }
};

// The two refusals differ in timing. A missing parameter is reported before send returns, while
// parameters that give no envelope are reported later on the main queue and need a wait. The error
// code tells them apart within the same domain.
TEST_F(RequestRoadTest, RequestsThatCantGoOutAsTheyAreAreRefusedByNameBeforeSending) {
    handOff("1000001");
    auto missing = send(std::make_shared<SceneEditWithoutType>());
    // Refused at once, naming the parameter.
    ASSERT_TRUE(missing->done);
    EXPECT_EQ(missing->error.domain(), QZBaseRequest::kRefusedDomain);
    EXPECT_EQ(missing->error.code(), QZBaseRequest::kRefusedMissingParameter);
    EXPECT_EQ(missing->error.userInfo().getString(QZBaseRequest::kRefusedParameterKey), "st_id");
    EXPECT_EQ(missing->error.userInfo().getString(QZBaseRequest::kRefusedApiKey), "/scene/edit");

    // Parameters that make no envelope: refused on the main queue, nothing sent.
    auto none = send(std::make_shared<PathRequest>("/home/profile", platform::Value("text")));
    ASSERT_TRUE(waitFor(none));
    EXPECT_TRUE(none->onMainThread);
    EXPECT_EQ(none->error.domain(), QZBaseRequest::kRefusedDomain);
    EXPECT_EQ(none->error.code(), QZBaseRequest::kRefusedNoParameters);
    drain();
    EXPECT_TRUE(requests("cloud", "").empty());
}

// Only a negative code makes a failure. A code of 3 succeeds, the text "-7abc" is read as -7 and
// fails, and a null code, a missing code or a reply that is a list all succeed.
TEST_F(RequestRoadTest, RepliesMapToSuccessOrFailureByTheirCode) {
    handOff("1000001");
    struct Case {
        const char* name;
        Json patch;
        bool succeeds;
        std::int64_t code;
    };
    // Each patch names a place in the reply by JSON pointer: "/code" replaces that one field,
    // while the empty pointer replaces the whole document.
    const Case cases[] = {
        {"negative code", Json::array({{{"pointer", "/code"}, {"value", -2}}}), false, -2},
        {"positive code", Json::array({{{"pointer", "/code"}, {"value", 3}}}), true, 0},
        {"numeric text code", Json::array({{{"pointer", "/code"}, {"value", "-7abc"}}}), false, -7},
        {"null code", Json::array({{{"pointer", "/code"}, {"value", nullptr}}}), true, 0},
        {"no code", Json::array({{{"pointer", ""}, {"value", {{"result", {{"a", 1}}}}}}}), true, 0},
        {"a list", Json::array({{{"pointer", ""}, {"value", Json::array({1, 2})}}}), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->clearFaults();
        std::string error;
        // A count of 1 ties the fault to the single request that follows.
        ASSERT_TRUE(sim_->addFault(Json{{"service", "cloud"}, {"path", "/app/home/profile"}, {"count", 1}, {"patch", c.patch}},
                                   &error))
            << error;
        auto outcome = send(profileRequest("1000001"));
        ASSERT_TRUE(waitFor(outcome));
        EXPECT_TRUE(outcome->onMainThread);
        EXPECT_EQ(outcome->succeeded, c.succeeds) << outcome->error.description();
        // The code column is compared only for failures, so its value in the succeeding rows has
        // no effect.
        if (!c.succeeds) {
            EXPECT_EQ(outcome->error.domain(), "OmbrikNetworkErrorRemote");
            EXPECT_EQ(outcome->error.code(), c.code);
            // The whole reply is the user info.
            EXPECT_TRUE(outcome->error.userInfo().isDictionary());
            EXPECT_TRUE(outcome->error.userInfo().contains("code"));
        }
    }
}

// These failures must not be mistaken for a refusal by the cloud. The 503 reply has a body with
// code -1, yet its error is not in the remote domain, so the HTTP status takes precedence over the
// code in the body.
TEST_F(RequestRoadTest, TransportErrorsAndABodilessUnauthorizedReplyFailWithoutRelogin) {
    handOff("1000001");
    struct Case {
        const char* name;
        Json fault;
    };
    const Case cases[] = {
        {"connection dropped", Json{{"drop", "before"}}},
        {"401 without a body", Json{{"status", 401}, {"body", ""}}},
        {"server error", Json{{"status", 503}, {"body", "{\"code\":-1}"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->clearFaults();
        // The table is const, so the fields common to all rows are added to a copy.
        Json fault = c.fault;
        fault["service"] = "cloud";
        fault["path"] = "/app/home/profile";
        fault["count"] = 1;
        std::string error;
        ASSERT_TRUE(sim_->addFault(fault, &error)) << error;
        auto outcome = send(profileRequest("1000001"));
        ASSERT_TRUE(waitFor(outcome));
        EXPECT_FALSE(outcome->succeeded);
        EXPECT_TRUE(outcome->onMainThread);
        EXPECT_NE(outcome->error.domain(), "OmbrikNetworkErrorRemote");
        // A 401 with no body must leave the relogin flag clear and the account valid.
        EXPECT_FALSE(QZPassportManager::sharedSingleton()->isReloginWith401());
        EXPECT_EQ(QZPassportManager::sharedSingleton()->currentAccount()->state(), QZAccount::StateValid);
    }
    drain();
    // No traffic to the account service shows that no relogin was tried in the background either.
    EXPECT_TRUE(requests("account", "").empty());
}

TEST_F(RequestRoadTest, EveryRequestCarriesItsOwnNonce) {
    handOff("1000002");
    std::vector<std::shared_ptr<Outcome>> outcomes;
    // All five are sent before any is waited for, so they can overlap and a nonce shared between
    // requests would show up.
    for (int i = 0; i < 5; ++i) outcomes.push_back(send(profileRequest("1000002")));
    ASSERT_TRUE(runUntil([&] {
        return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o->done; });
    }));
    // A reused nonce would be refused (-104) and a reply decrypted with
    // another request's nonce would not read.
    for (const auto& o : outcomes) EXPECT_TRUE(o->succeeded) << o->error.description();
    EXPECT_EQ(requests("cloud", "/app/home/profile").size(), 5u);
}

// The port is cut off, since cookie domains do not carry one. The colons inside the brackets of an
// IPv6 address are not port separators, so "[::1]:8443" keeps its whole address.
TEST(CookieHostTest, CookieDomainsLeaveThePortOfAHostSettingOut) {
    EXPECT_EQ(QZNetworkEngine::cookieHost("api.iot.test:8443"), "api.iot.test");
    EXPECT_EQ(QZNetworkEngine::cookieHost("api.iot.test"), "api.iot.test");
    EXPECT_EQ(QZNetworkEngine::cookieHost("[::1]:8443"), "[::1]");
}

}  // namespace
}  // namespace cloud_test
