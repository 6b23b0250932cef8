// The engine's plain and statistics sends.
#include <gtest/gtest.h>

#include "cloud/tests/CloudSimFixture.h"
#include "platform/HttpResponseSerializer.h"
#include "testing/LoopbackHttpServer.h"

namespace cloud_test {
namespace {

// Returns whatever value the test hands it as the isNeedLogin() answer, so the engine can be given
// numbers, text or an empty value as well as a real boolean. The path and the empty parameter
// dictionary are the same for every answer.
class NeedsLoginRequest : public PathRequest {
public:
    NeedsLoginRequest(platform::Value answer) : PathRequest("/home/profile", platform::Value::dictionary()), answer_(answer) {}
    platform::Value isNeedLogin() const override { return answer_; }

private:
    platform::Value answer_;
};

// Builds the statistics request used by the tests here: a "records" list holding the single text
// "page_view", which the tests later look for in what the server received.
std::shared_ptr<QZBaseRequest> statRequest() {
    platform::Value json;
    json.set("records", platform::Value(platform::List{platform::Value("page_view")}));
    return std::make_shared<PathRequest>("/stat/stat_info", json);
}

// Both adapters share one signature, so send() can drive either engine call and a test picks its
// road by argument.
auto statRoad = [](QZNetworkEngine& engine, const std::shared_ptr<QZBaseRequest>& request, QZNetworkEngine::Success s,
                   QZNetworkEngine::Failure f) { engine.sendStatRequest(request, std::move(s), std::move(f)); };
auto plainRoad = [](QZNetworkEngine& engine, const std::shared_ptr<QZBaseRequest>& request, QZNetworkEngine::Success s,
                    QZNetworkEngine::Failure f) { engine.sendPlainRequest(request, std::move(s), std::move(f)); };

// Matches by substring, so "api.iot.test" also finds a cookie set for "sg.api.iot.test".
bool storeHasCookieFor(const std::string& domainPart) {
    for (const auto& c : platform::CookieStore::shared()->cookies()) {
        if (c.domain.find(domainPart) != std::string::npos) return true;
    }
    return false;
}

using StatSendTest = CloudSimTest;

TEST_F(StatSendTest, PostsAPlainFormWithoutCookiesAndHandsOverEveryReply) {
    handOff("1000001");
    // Empties the shared store after the hand-off, so a cookie found at the end of the test can
    // only have arrived later.
    platform::CookieStore::shared()->deleteAllCookies();
    std::string error;
    // Rewrites "code" to -1 in one reply only. The cloud still handles the request normally, which
    // is why its own record says "ok" further down.
    ASSERT_TRUE(sim_->addFault(Json{{"service", "cloud"},
                                    {"path", "/app/stat/stat_info"},
                                    {"count", 1},
                                    {"patch", Json::array({{{"pointer", "/code"}, {"value", -1}}})}},
                               &error));
    auto outcome = send(statRequest(), statRoad);
    ASSERT_TRUE(waitFor(outcome));
    // No code test on this road: a negative code is still a success.
    ASSERT_TRUE(outcome->succeeded) << outcome->error.description();
    EXPECT_TRUE(outcome->onMainThread);
    EXPECT_EQ(outcome->reply.integerOfNumberForKey("code"), -1);

    const Json seen = requests("cloud", "/app/stat/stat_info");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["host"], "sg.api.iot.test");
    EXPECT_EQ(seen[0]["outcome"], "ok");
    EXPECT_EQ(seen[0]["params"]["records"], Json::array({"page_view"}));
    EXPECT_EQ(seen[0]["params"]["accessKey"], "IOE2q6a1t09o0764d27");
    // The user agent ends in a dash and the id of the account handed off above.
    EXPECT_TRUE(seen[0]["userAgent"].get<std::string>().ends_with("-1000001"));
    EXPECT_FALSE(storeHasCookieFor("api.iot.test"));
}

TEST_F(StatSendTest, AnUnauthorizedStatReplyStartsNoRelogin) {
    handOff("1000001");
    std::string error;
    ASSERT_TRUE(sim_->addFault(Json{{"service", "cloud"}, {"path", "/app/stat/stat_info"}, {"status", 401}, {"count", 1}},
                               &error));
    auto outcome = send(statRequest(), statRoad);
    ASSERT_TRUE(waitFor(outcome));
    EXPECT_FALSE(outcome->succeeded);
    EXPECT_FALSE(QZPassportManager::sharedSingleton()->isReloginWith401());
}

TEST_F(StatSendTest, PlainRequestsAskForAnAccountOnlyWhenTheyNeedOne) {
    handOff("1000002");
    // With no current account, the request's isNeedLogin() answer alone decides whether it is
    // refused.
    QZPassportManager::sharedSingleton()->setCurrentAccount(nullptr);
    struct Case {
        const char* name;
        platform::Value answer;
        bool refused;
    };
    // Only boolean true and the number 1 count as needing a login. The text "1" and an empty value
    // do not, so those requests are sent even without an account.
    const Case cases[] = {
        {"true", platform::Value(true), true},
        {"one", platform::Value(1), true},
        {"false", platform::Value(false), false},
        {"text", platform::Value("1"), false},
        {"no answer", platform::Value(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = send(std::make_shared<NeedsLoginRequest>(c.answer), plainRoad);
        // Checked before waiting: a refusal has already reported its failure when send() returns,
        // while a request that went out is still pending.
        EXPECT_EQ(outcome->done, c.refused);
        if (c.refused) {
            EXPECT_EQ(outcome->error.domain(), "nativeCode");
            EXPECT_EQ(outcome->error.code(), -13579);
        } else {
            // Waits for any ending, success or failure, since this table is only about whether the
            // request leaves.
            ASSERT_TRUE(waitFor(outcome));
        }
    }
    drain();
    // The three sent ones went out unencrypted, so the cloud refused their form.
    EXPECT_EQ(requests("cloud", "/app/home/profile").size(), 3u);
}

TEST_F(StatSendTest, APlainUnauthorizedReplyWithAJsonBodyStartsARelogin) {
    handOff("1000001");
    std::string error;
    // A 401 whose body is not JSON fails the request but leaves the relogin flag down. Checking
    // that before the second fault is armed ties the later relogin to the second reply.
    ASSERT_TRUE(sim_->addFault(Json{{"service", "cloud"}, {"path", "/app/home/profile"}, {"status", 401}, {"body", "no json"}, {"count", 1}},
                               &error));
    auto outcome = send(profileRequest("1000001"), plainRoad);
    ASSERT_TRUE(waitFor(outcome));
    EXPECT_FALSE(outcome->succeeded);
    EXPECT_FALSE(QZPassportManager::sharedSingleton()->isReloginWith401());

    // The same 401 without a body override, so the reply keeps a JSON body and the relogin starts.
    ASSERT_TRUE(sim_->addFault(Json{{"service", "cloud"}, {"path", "/app/home/profile"}, {"status", 401}, {"count", 1}},
                               &error));
    outcome = send(profileRequest("1000001"), plainRoad);
    ASSERT_TRUE(waitFor(outcome));
    EXPECT_FALSE(outcome->succeeded);
    EXPECT_TRUE(QZPassportManager::sharedSingleton()->isReloginWith401());
    // The flag is already up when the failure arrives, but the relogin finishes later on the run
    // loop. The account is read only once the flag drops, because its state is settled by then.
    ASSERT_TRUE(runUntil([] { return !QZPassportManager::sharedSingleton()->isReloginWith401(); }));
    auto account = QZPassportManager::sharedSingleton()->currentAccount();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->state(), QZAccount::StateValid);
}

// The statistics reply may come as "text/html".
class StatTextHtmlTest : public ombrik::test::SandboxTest {};

TEST_F(StatTextHtmlTest, AJsonReplyServedAsTextHtmlIsRead) {
    auto context = std::make_unique<QZCoreContext>();
    // Makes this context the current one for the test; it has to be in place before the shared
    // engine is first asked for below.
    auto installed = std::make_unique<QZCoreContext::Scope>(*context);
    ombrik::test::ScriptedHttpServer::Options options;
    options.hostNames = {"stat-cloud.test"};
    options.threads = 4;
    ombrik::test::LoopbackHttpsServer server(options);
    // Changes the process-wide TLS settings so that the client can reach this server, which must
    // happen before the first connection. The reset at the end of the test undoes it.
    server.configure(*platform::TlsSettings::shared());
    // The port is known only once the server exists, so the engine's cloud host is set here as
    // host:port.
    sandbox().setInfo(QZNetworkEngine::kIoTCloudHostKey,
                      platform::Value("stat-cloud.test:" + std::to_string(server.port())));
    auto reply = ombrik::test::ScriptedReply::text(R"({"code":0,"interval":30})");
    reply.contentType = "text/html";
    server.on("POST", "/app/stat/stat_info", reply);

    // The callbacks hold the outcome by shared pointer, so one that fires late still writes to
    // live memory.
    auto outcome = std::make_shared<Outcome>();
    QZNetworkEngine::sharedInstance()->sendStatRequest(
        statRequest(),
        [outcome](const QZSafeDictionary& r) {
            outcome->done = outcome->succeeded = true;
            outcome->reply = r;
        },
        [outcome](const platform::Error& e) {
            outcome->done = true;
            outcome->error = e;
        });
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return outcome->done; }, 10));
    ASSERT_TRUE(outcome->succeeded) << outcome->error.description();
    // Reading 30 back shows that the body was parsed as JSON despite its "text/html" type.
    EXPECT_EQ(outcome->reply.integerOfNumberForKey("interval"), 30);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
    auto data = seen[0].formField("data");
    ASSERT_TRUE(data);
    // The search is for compact JSON, so a space after the colon would make it fail.
    EXPECT_NE(data->find("\"records\":[\"page_view\"]"), std::string::npos);
    EXPECT_FALSE(seen[0].formField("signature"));
    // The context's engine goes with its connections before the server stops.
    installed.reset();
    context.reset();
    server.stop();
    platform::TlsSettings::shared()->reset();
}

}  // namespace
}  // namespace cloud_test
