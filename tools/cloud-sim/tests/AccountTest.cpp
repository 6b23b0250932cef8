// The account service's login page and the service-token step, as a relogin runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "TestSupport.h"

namespace cloudsim::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Guard text in front of the login page's JSON. It must stay a char array, because loginPage takes
// its length with sizeof.
constexpr char kMarker[] = "&&&START&&&";
// Cookies of a device that has logged in before. The user id and the pass token are what the login
// tests vary; a refusal follows when either does not fit.
const std::string kPassCookies =
    "userId=1000001; passToken=V1:demo-pass-token-1000001; deviceId=4A1D5E8B2C7F9031; "
    "sdkVersion=iOS-0.1.9";

// Runs a relogin over HTTP against a fresh simulator. loginPage sends the pass-token cookies and
// yields the reply's JSON, clientSignOf signs that reply's nonce with its ssecurity, and tokenStep
// takes the reply's location plus the sign and brings back the service token. The login reply
// therefore has to be kept between the two steps. Server-side effects are read directly from sim,
// through its recorded requests and its current tokens.
class AccountTest : public ::testing::Test {
protected:
    void SetUp() override { start(demoScenario()); }

    // Also called inside a test to swap in another scenario. The client is built from the
    // simulator, so it is dropped first and made again last; a client must not outlive the
    // simulator it was made for.
    void start(Scenario scenario) {
        client.reset();
        sim = startSimulator(std::move(scenario));
        client = std::make_unique<HttpClient>(*sim);
    }

    std::string accountUrl(const std::string& pathAndQuery) const {
        return "https://" + sim->authority("account.test") + pathAndQuery;
    }

    // The login page: the reply's JSON after the marker.
    Json loginPage(const std::string& query, const std::string& cookies, HttpResponse* raw = nullptr) {
        // The status and marker checks are EXPECTs, so a failed one is reported and the helper
        // still goes on to parse. Replies with another status, such as a 403, have to be fetched
        // with client->get instead.
        HttpResponse response = client->get(accountUrl("/pass/serviceLogin?" + query), cookies);
        if (raw) *raw = response;
        EXPECT_EQ(response.status, 200) << response.body;
        EXPECT_THAT(response.body, StartsWith(kMarker));
        // The array's size counts the closing NUL, so 12 - 1 = 11 characters are cut off. With
        // exceptions turned off, bad JSON comes back as a discarded value, which the caller can
        // test with is_discarded().
        return Json::parse(response.body.substr(sizeof(kMarker) - 1), nullptr, false);
    }

    // The signature is made with an empty method and path over one field, the nonce as decimal
    // text, keyed with the reply's ssecurity. A reply without a nonce, or a still null Json, gives
    // an empty string, which lets a loop call this before its first login.
    static std::string clientSignOf(const Json& login) {
        if (!login.is_object() || !login.contains("nonce")) return "";
        return coder::signature("", "", {{"nonce", std::to_string(login["nonce"].get<std::int64_t>())}},
                                login["ssecurity"]);
    }

    // The service-token GET of a login reply; answers the new service token.
    std::string tokenStep(const Json& login, HttpResponse* raw = nullptr) {
        // The location already carries a query, so the sign is added with an ampersand. It must be
        // form-encoded: a plus sign in it would otherwise be read as a space and the sign would no
        // longer match.
        HttpResponse response =
            client->get(login["location"].get<std::string>() + "&clientSign=" +
                        coder::formEncode(clientSignOf(login)));
        if (raw) *raw = response;
        for (const auto& cookie : response.headerValues("set-cookie")) {
            // rfind with position 0 looks at the start of the text alone, so this is a prefix
            // test.
            if (cookie.rfind("serviceToken=", 0) == 0) {
                // The prefix is 13 characters long. For "serviceToken=abc; Path=/" the semicolon
                // is at 16, so 16 - 13 = 3 characters, "abc", are taken. Without a semicolon the
                // count is huge and substr stops at the end of the text.
                return cookie.substr(13, cookie.find(';') - 13);
            }
        }
        // An empty result means that no service token was set, which is how the tests recognise a
        // refused step.
        return "";
    }

    std::unique_ptr<Simulator> sim;
    std::unique_ptr<HttpClient> client;
};

// Follows one relogin from the pass token to a cloud call. The first half checks the replies of
// both steps, the second that the cloud honours the outcome.
TEST_F(AccountTest, ReloginHandsOutANewServiceTokenThatTheCloudTakes) {
    Json login = loginPage("sid=korvanio&_json=true", kPassCookies);
    ASSERT_FALSE(login.is_discarded());
    EXPECT_EQ(login["code"], 0);
    EXPECT_EQ(login["userId"], 1000001);
    EXPECT_EQ(login["passToken"], "V1:demo-pass-token-1000001");
    EXPECT_EQ(login["ssecurity"], "4F6idl71Y5k7pkge3QfitQ==");
    EXPECT_TRUE(login["nonce"].is_number_integer());
    EXPECT_FALSE(login["cUserId"].get<std::string>().empty());
    EXPECT_THAT(login["location"].get<std::string>(),
                StartsWith("https://" + sim->authority("token.iot.test") + "/sts?"));

    HttpResponse raw;
    std::string token = tokenStep(login, &raw);
    ASSERT_EQ(raw.status, 200) << raw.body;
    ASSERT_FALSE(token.empty());
    // The token in the cookie must be the one the simulator now holds for the account's default
    // service.
    EXPECT_EQ(*sim->serviceToken("1000001"), token);
    bool hasCUserId = false;
    for (const auto& cookie : raw.headerValues("set-cookie")) {
        // The cookie is compared as a whole, attributes included, so a change of its path would
        // fail here too.
        hasCUserId = hasCUserId || cookie == "cUserId=" + login["cUserId"].get<std::string>() + "; Path=/";
    }
    EXPECT_TRUE(hasCUserId);
    // Zeroed first because strptime sets just the fields named in the format. timegm then reads
    // them as UTC, as the header's GMT demands; mktime would shift the result by the machine's
    // time zone.
    std::tm tm{};
    ASSERT_NE(strptime(raw.header("date").c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr)
        << raw.header("date");
    EXPECT_NEAR(static_cast<double>(timegm(&tm)), sim->now(), 5);

    // The old token is rejected once expired; the new one works.
    ASSERT_TRUE(sim->expireServiceTokens("1000001"));
    CloudAccount account = demoAccount();
    EXPECT_EQ(callCloud(*sim, *client, account, "/home/profile", Json::object()).http.status, 401);
    // A second full relogin, since the expiry came after the first one. Just the token is
    // replaced; the account's ssecurity stays as it was.
    account.serviceToken = tokenStep(loginPage("sid=korvanio&_json=true", kPassCookies));
    EXPECT_EQ(callCloud(*sim, *client, account, "/home/profile", Json::object()).http.status, 200);
}

// A refusal is an ordinary 200 page with code 70016, as loginPage insists on status 200. A client
// has to look at the code, not at the HTTP status.
TEST_F(AccountTest, WithoutAUsablePassTokenTheServiceAsksForALogin) {
    ASSERT_TRUE(sim->setPassTokenRevoked("1000001", true));
    const std::pair<const char*, std::string> cases[] = {
        {"revoked pass token", kPassCookies},
        {"no pass token", "userId=1000001"},
        {"wrong pass token", "userId=1000001; passToken=V1:other"},
        {"unknown user", "userId=9; passToken=V1:demo-pass-token-1000001"},
    };
    for (const auto& [what, cookies] : cases) {
        Json reply = loginPage("sid=korvanio&_json=true", cookies);
        EXPECT_EQ(reply["code"], 70016) << what;
        EXPECT_EQ(reply["sid"], "korvanio") << what;
        EXPECT_FALSE(reply["qs"].get<std::string>().empty());
        EXPECT_FALSE(reply["_sign"].get<std::string>().empty());
        EXPECT_FALSE(reply["callback"].get<std::string>().empty());
        // Without a location there is nothing for the token step to call.
        EXPECT_FALSE(reply.contains("location")) << what;
    }
    // Revoking is reversible: the very same pass token logs in again once the flag is cleared.
    ASSERT_TRUE(sim->setPassTokenRevoked("1000001", false));
    EXPECT_EQ(loginPage("sid=korvanio&_json=true", kPassCookies)["code"], 0);
}

TEST_F(AccountTest, TheTokenStepChecksTheClientSignAndTheTicket) {
    // A login whose client sign holds a plus sign, which must travel escaped.
    Json login;
    // The login starts out null, which signs as an empty string without a plus, so the first pass
    // always fetches a page. Later passes fetch another login until its sign holds a plus, giving
    // up after 64.
    for (int k = 0; k < 64 && clientSignOf(login).find('+') == std::string::npos; ++k) {
        login = loginPage("sid=korvanio&_json=true", kPassCookies);
    }
    ASSERT_NE(clientSignOf(login).find('+'), std::string::npos);
    const std::string location = login["location"];
    struct Case {
        const char* what;
        std::string url;
        const char* outcome;
    };
    // The first three cases use the real ticket and spoil just the sign. The second signs the
    // right nonce with another key; the third sends a raw plus, which a query decodes as a space.
    // The last has a made-up ticket, and is refused for that before its sign matters.
    const Case cases[] = {
        {"no clientSign", location, "the token step needs d and clientSign"},
        {"sign with another security",
         location + "&clientSign=" +
             coder::formEncode(coder::signature(
                 "", "", {{"nonce", std::to_string(login["nonce"].get<std::int64_t>())}}, "b3RoZXI=")),
         "clientSign does not match"},
        {"unescaped plus signs", location + "&clientSign=" + clientSignOf(login),
         "clientSign does not match"},
        {"unknown ticket",
         "https://" + sim->authority("token.iot.test") + "/sts?sid=korvanio&d=00&clientSign=x",
         "unknown login ticket"},
    };
    for (const auto& c : cases) {
        // Emptying the log makes entry 0 the request of this case.
        sim->clearRequests();
        HttpResponse response = client->get(c.url);
        EXPECT_EQ(response.status, 403) << c.what;
        EXPECT_EQ(sim->requests()[0]["outcome"], c.outcome) << c.what;
    }
    HttpResponse good;
    // The refused attempts have not used up the ticket, so the correct step still succeeds with
    // the same login.
    EXPECT_FALSE(tokenStep(login, &good).empty());
    HttpResponse reused;
    // A ticket works once: repeating the identical step yields 403 and no token.
    EXPECT_TRUE(tokenStep(login, &reused).empty());
    EXPECT_EQ(reused.status, 403);
}

TEST_F(AccountTest, ASignedLoginPageRequestIsChecked) {
    const std::string security = "4F6idl71Y5k7pkge3QfitQ==";
    const std::string callback = "https://" + sim->authority("token.iot.test") + "/sts/korvanio";
    // The callback travels escaped, but the signature below is made over its plain text, as the
    // server sees it after decoding.
    auto query = [&](const std::string& sign) {
        return "sid=korvanio&_json=true&callback=" + coder::formEncode(callback) +
               "&signature=" + coder::formEncode(sign);
    };
    // The signed values are the query's fields without the signature itself, together with the
    // method and the path without host or query.
    std::string good = coder::signature("GET", "/pass/serviceLogin",
                                        {{"sid", "korvanio"}, {"_json", "true"}, {"callback", callback}},
                                        security);
    Json login = loginPage(query(good), kPassCookies);
    EXPECT_EQ(login["code"], 0);
    // A callback in the request decides where the location points, in place of the default /sts
    // address.
    EXPECT_THAT(login["location"].get<std::string>(), StartsWith(callback + "?"));
    EXPECT_EQ(sim->requests().back()["signature"], "valid");

    // Correct key, method and path, but _json and callback are left out of the signed fields, so
    // the signature does not cover what is sent.
    std::string bad = coder::signature("GET", "/pass/serviceLogin", {{"sid", "korvanio"}}, security);
    HttpResponse refused = client->get(accountUrl("/pass/serviceLogin?" + query(bad)), kPassCookies);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(sim->requests().back()["outcome"], "bad signature");
}

// Security and token belong to the pair of user and service. A second login for one service
// repeats its ssecurity, and the ticket of the first login still works afterwards.
TEST_F(AccountTest, OtherServicesGetTheirOwnSecurityAndToken) {
    Json router = loginPage("sid=pelmarik&_json=true", kPassCookies);
    EXPECT_EQ(router["sid"], "pelmarik");
    EXPECT_NE(router["ssecurity"], "4F6idl71Y5k7pkge3QfitQ==");
    EXPECT_EQ(router["ssecurity"], loginPage("sid=pelmarik&_json=true", kPassCookies)["ssecurity"]);
    std::string token = tokenStep(router);
    EXPECT_EQ(*sim->serviceToken("1000001", "pelmarik"), token);
    // Fetching a token for the other service leaves the default service's token as the scenario
    // set it.
    EXPECT_EQ(*sim->serviceToken("1000001"), "demo-service-token-1000001");

    Json passport = loginPage("_json=true", kPassCookies);  // no sid: the service itself
    EXPECT_EQ(passport["sid"], "passport");
    EXPECT_EQ(passport["code"], 0);
}

// These account settings are part of the scenario, so they are set before start() replaces the
// simulator that SetUp made.
TEST_F(AccountTest, RotatedPassTokensAndSecurityNotices) {
    Scenario scenario = demoScenario();
    scenario.accounts[0].rotatePassToken = true;
    scenario.accounts[0].notificationUrl = "/pass/notice?x=1";
    scenario.accounts[0].maskedPhone = "+65 ****1234";
    start(scenario);

    // The notice comes first: no login yet, nothing rotated.
    Json notice = loginPage("sid=korvanio&_json=true", kPassCookies);
    EXPECT_EQ(notice["code"], 0);
    EXPECT_EQ(notice["notificationUrl"], "/pass/notice?x=1");
    EXPECT_EQ(notice["phone"], "+65 ****1234");
    // Code 0 alone does not mean logged in: with a notice pending, the reply has neither a pass
    // token nor a location.
    EXPECT_FALSE(notice.contains("passToken"));
    EXPECT_FALSE(notice.contains("location"));
    // An empty address clears the notice.
    ASSERT_TRUE(sim->setSecurityNotice("1000001", ""));

    Json first = loginPage("sid=korvanio&_json=true", kPassCookies);
    EXPECT_FALSE(first.contains("notificationUrl"));
    const std::string rotated = first["passToken"];
    EXPECT_NE(rotated, "V1:demo-pass-token-1000001");
    // The rotation takes effect at once. The pass token that the previous login accepted is
    // refused, and the login goes through with the one it handed out.
    EXPECT_EQ(loginPage("sid=korvanio&_json=true", kPassCookies)["code"], 70016);
    EXPECT_EQ(loginPage("sid=korvanio&_json=true", "userId=1000001; passToken=" + rotated)["code"], 0);
}

TEST_F(AccountTest, UnknownPathsAreNotServed) {
    HttpResponse response = client->post(accountUrl("/pass/unknown"), "user=a");
    EXPECT_EQ(response.status, 404);
    HttpResponse token = client->get("https://" + sim->authority("token.iot.test") + "/other");
    EXPECT_EQ(token.status, 404);
}

}  // namespace
}  // namespace cloudsim::test
