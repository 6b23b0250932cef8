// The social login's two services: the code exchange on the IoT cloud and
// the session of a token on the account service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace cloudsim::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Walks the social login in two steps: exchange() turns a code into an access token on the API
// host, and session() hands that token to the account host. SetUp links the code "wx-linked" to
// the demo's first account before the simulator starts, and keeps that account's id and pass token
// for comparison. In the replies "code" tells whether a step was accepted, and "Status" how the
// session ended: 0 signed in, 1 not linked, 2 frozen.
class SocialLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        Scenario scenario = demoScenario();
        scenario.accounts[0].weixinCode = "wx-linked";
        // Both values must be copied out before the scenario is moved into the simulator.
        userId = scenario.accounts[0].userId;
        passToken = scenario.accounts[0].passToken;
        sim = startSimulator(std::move(scenario));
        client = std::make_unique<HttpClient>(*sim);
    }

    Json getJson(const std::string& url, HttpResponse* raw = nullptr) {
        HttpResponse response = client->get(url);
        if (raw) *raw = response;
        // Refusals are expected with status 200 too, their reason being in "code". An ASSERT would
        // not compile here, since it returns without a value.
        EXPECT_EQ(response.status, 200) << response.body;
        return Json::parse(response.body, nullptr, false);
    }

    Json exchange(const std::string& code) {
        return getJson("https://" + sim->authority("api.iot.test") + "/app/thirdlogin/weixintoken?code=" + code);
    }

    Json session(const std::string& token, HttpResponse* raw = nullptr) {
        return getJson("https://" + sim->authority("account.test") +
                           "/pass/sns/login/load/entoken?access_token=" + token,
                       raw);
    }

    std::string userId;
    std::string passToken;
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<HttpClient> client;
};

TEST_F(SocialLoginTest, ALinkedCodeSignsInOnceWithSecureLoginCookies) {
    Json token = exchange("wx-linked");
    // The fallback of -1 keeps a reply without "code" from passing as a success.
    ASSERT_EQ(token.value("code", -1), 0);
    const std::string accessToken = token["result"].value("access_token", "");
    ASSERT_FALSE(accessToken.empty());
    EXPECT_FALSE(token["result"].value("openid", "").empty());

    HttpResponse raw;
    Json reply = session(accessToken, &raw);
    EXPECT_EQ(reply.value("code", -1), 0);
    EXPECT_EQ(reply.value("Status", -1), 0);
    const auto cookies = raw.headerValues("set-cookie");
    ASSERT_EQ(cookies.size(), 2u);
    // The closing ";" pins the whole value; a longer one that merely begins with the pass token
    // would not match.
    EXPECT_THAT(cookies[0], StartsWith("passToken=" + passToken + ";"));
    EXPECT_THAT(cookies[0], HasSubstr("Secure"));
    EXPECT_THAT(cookies[1], StartsWith("userId=" + userId + "; Domain=account.test"));
    EXPECT_THAT(cookies[1], HasSubstr("Secure"));

    // The token is spent; the codes and tokens never reach the log in the clear.
    EXPECT_EQ(session(accessToken).value("code", -1), 70016);
    // The token went out in the query of two requests by now, so a log that kept URLs as sent
    // would show it.
    EXPECT_EQ(sim->requests().dump().find(accessToken), std::string::npos);
    EXPECT_EQ(sim->requests().dump().find("wx-linked"), std::string::npos);
}

TEST_F(SocialLoginTest, UnlinkedIdentitiesGetTheLinkPageAndUnknownCodesAreRefused) {
    Json token = exchange("unbound-someone");
    ASSERT_EQ(token.value("code", -1), 0);
    Json reply = session(token["result"].value("access_token", ""));
    EXPECT_EQ(reply.value("Status", -1), 1);
    EXPECT_THAT(reply.value("WebViewCallback", ""),
                StartsWith("https://" + sim->authority("account.test") + "/pass/sns/link?t="));

    EXPECT_EQ(exchange("nobody").value("code", -1), 40029);
    // The prefix alone, with no name behind it, is refused like an unknown code.
    EXPECT_EQ(exchange("unbound-").value("code", -1), 40029);
    EXPECT_EQ(exchange("").value("code", -1), 40029);
}

TEST_F(SocialLoginTest, ARevokedAccountIsFrozen) {
    const std::string accessToken = exchange("wx-linked")["result"].value("access_token", "");
    // Revoked only after the exchange, so it is the session step that has to notice it.
    ASSERT_TRUE(sim->setPassTokenRevoked(userId, true));
    HttpResponse raw;
    Json reply = session(accessToken, &raw);
    EXPECT_EQ(reply.value("code", -1), 0);
    EXPECT_EQ(reply.value("Status", -1), 2);
    EXPECT_TRUE(raw.headerValues("set-cookie").empty());
}

}  // namespace
}  // namespace cloudsim::test
