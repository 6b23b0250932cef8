// The engine's router, common-URL, TV-service, feedback and store-statistics
// roads against the simulator's router and web hosts.
#include <gtest/gtest.h>

#include "cloud/QZBaseWifiRequest.h"
#include "cloud/QZCodingService.h"
#include "cloud/QZEncryptZoWifiRequestSerializer.h"
#include "cloud/tests/CloudSimFixture.h"
#include "platform/HttpResponseSerializer.h"
#include "platform/RunLoop.h"
#include "platform/UrlError.h"

namespace cloud_test {
namespace {

// A request with a fixed API path and the parameters given by the caller. Tests therefore vary
// just three things: the JSON, the router id set through setZowifiId, and the method code passed
// to SendRouterRequest.
class RouterRequest : public QZBaseWifiRequest {
public:
    explicit RouterRequest(platform::Value json) : json_(std::move(json)) {}
    std::optional<std::string> api() const override { return std::string("/api/xqnetwork/wifi_detail"); }
    platform::Value jsonObject() const override { return json_; }

private:
    platform::Value json_;
};

// What one side-road call delivered.
struct ValueOutcome {
    bool done = false;
    bool succeeded = false;
    int calls = 0;
    platform::Value reply;
    platform::Error error;
};

// Fills both callbacks and ties them to one fresh outcome. The lambdas hold the shared_ptr by
// value, so a reply that arrives after the test body has returned still writes to live memory.
// Both out-parameters are reassigned on each call, so a test can reuse one pair of variables for
// several requests in turn, each with its own outcome.
std::shared_ptr<ValueOutcome> expectOutcome(QZNetworkEngine::ValueSuccess& success, QZNetworkEngine::Failure& failure) {
    auto outcome = std::make_shared<ValueOutcome>();
    success = [outcome](const platform::Value& reply) {
        // Success sets both flags while failure sets only done, so done without succeeded means
        // the call failed. The counter is kept apart from the flags because a second delivery
        // would leave them unchanged.
        outcome->done = outcome->succeeded = true;
        ++outcome->calls;
        outcome->reply = reply;
    };
    failure = [outcome](const platform::Error& error) {
        outcome->done = true;
        ++outcome->calls;
        outcome->error = error;
    };
    return outcome;
}

class OtherRoadsTest : public CloudSimTest {
protected:
    void SetUp() override {
        CloudSimTest::SetUp();
        // A fatal assertion leaves only the function it stands in. Without this check a failed
        // base SetUp would be followed by the lines below, which already use the simulator.
        if (HasFatalFailure()) return;
        // The tests below read currentAccount() and expect a signed-in user. This is the id that
        // giveRouterToken issues a token for and that the router's request log is compared with.
        handOff("1000001");
        // The two settings differ in form: the router one is a complete base URL with its scheme,
        // while the store-statistics one is a bare host authority.
        sandbox().setInfo(QZNetworkEngine::kRouterApiBaseUrlKey,
                          platform::Value("https://" + sim_->authority(sim_->hosts().router)));
        sandbox().setInfo(QZNetworkEngine::kStoreStatHostKey, platform::Value(sim_->authority(sim_->hosts().web)));
    }

    // Puts a router token straight onto the current account, so the router tests don't depend on
    // the token fetch, which has tests of its own. The token and the security come from the same
    // issue and must be set as a pair: the request carries one and is coded with the other.
    void giveRouterToken() {
        auto issued = sim_->issueServiceToken("1000001", "pelmarik");
        ASSERT_TRUE(issued);
        auto account = QZPassportManager::sharedSingleton()->currentAccount();
        ASSERT_TRUE(account);
        account->setZoWifiServiceToken(issued->serviceToken);
        account->setZoWifiSSecurity(issued->ssecurity);
    }

    // Sends and returns without waiting, which lets a test have two requests under way at once.
    // Callers pass the outcome to waitFor before reading it, since until then it holds default
    // values.
    std::shared_ptr<ValueOutcome> sendRouter(std::int64_t method, const std::optional<std::string>& routerId,
                                             platform::Value json) {
        auto request = std::make_shared<RouterRequest>(std::move(json));
        request->setZowifiId(routerId);
        QZNetworkEngine::ValueSuccess success;
        QZNetworkEngine::Failure failure;
        auto outcome = expectOutcome(success, failure);
        QZNetworkEngine::sharedInstance()->SendRouterRequest(request, method, success, failure);
        return outcome;
    }

    std::string web(const std::string& path) const { return "https://" + sim_->authority(sim_->hosts().web) + path; }

    static bool waitFor(const std::shared_ptr<ValueOutcome>& outcome) {
        return runUntil([&] { return outcome->done; });
    }
};

platform::Value band(const char* value) {
    platform::Value json = platform::Value::dictionary();
    json.set("band", platform::Value(std::string(value)));
    return json;
}

TEST_F(OtherRoadsTest, RouterRequestsRoundTripWithTheRouterSecurityAndId) {
    giveRouterToken();
    struct Case {
        std::int64_t method;
        const char* httpMethod;
    };
    // The same request goes out by both methods. The log is emptied at the start of each pass so
    // that exactly one entry can be demanded, whichever method ran before.
    for (const Case& c : {Case{QZNetworkEngine::kMethodPost, "POST"}, Case{QZNetworkEngine::kMethodGet, "GET"}}) {
        SCOPED_TRACE(c.httpMethod);
        sim_->clearRequests();
        auto outcome = sendRouter(c.method, std::string("wifi.12345"), band("5g"));
        ASSERT_TRUE(waitFor(outcome));
        ASSERT_TRUE(outcome->succeeded) << outcome->error.description();
        QZSafeDictionary reply = QZSafeDictionary::safeDict(outcome->reply);
        EXPECT_EQ(reply.integerOfNumberForKey("code"), 0);
        auto result = reply.dictionaryForKey("result");
        ASSERT_TRUE(result);
        // Only the part after the prefix names the router.
        EXPECT_EQ(result->stringForKey("routerId"), std::optional<std::string>("12345"));
        EXPECT_EQ(result->stringForKey("method"), std::optional<std::string>(c.httpMethod));
        EXPECT_EQ(result->dictionaryForKey("params")->stringForKey("band"), std::optional<std::string>("5g"));

        const Json seen = requests("router", "/api/xqnetwork/wifi_detail");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["method"], c.httpMethod);
        // The router id is sent under two spellings that differ in the case of the last letter.
        // Both must carry the shortened id: "wifi.12345" is sent as "12345".
        EXPECT_EQ(seen[0]["params"]["deviceID"], "12345");
        EXPECT_EQ(seen[0]["params"]["deviceId"], "12345");
        EXPECT_EQ(seen[0]["userId"], "1000001");
        // The coded parameters travel in the query of a GET and the body of a POST.
        const bool inQuery = seen[0]["target"].get<std::string>().find("signature=") != std::string::npos;
        EXPECT_EQ(inQuery, c.method == QZNetworkEngine::kMethodGet);
    }
}

TEST_F(OtherRoadsTest, RouterRequestsWithoutRouterSecurityAreNotSent) {
    // The router token was never fetched: no key material to sign with.
    auto outcome = sendRouter(QZNetworkEngine::kMethodPost, std::string("12345"), band("2g"));
    ASSERT_TRUE(waitFor(outcome));
    EXPECT_FALSE(outcome->succeeded);
    EXPECT_EQ(outcome->error.domain(), QZCodingService::kErrorDomain);
    EXPECT_EQ(outcome->error.code(), QZCodingService::kErrorNoSessionSecurity);
    // Lets work still in progress finish before the log is read. Checked right after the failure
    // callback, an empty log would not rule out a request still on its way.
    drain();
    EXPECT_TRUE(requests("router", "").empty());
}

// What one router-token fetch delivered; every call is counted.
struct RouterTokenFetch {
    int successes = 0;
    int failures = 0;
    std::optional<platform::Error> error;
};

// The whole path without the giveRouterToken shortcut: the fetch logs in for the router service,
// stores token and security on the current account, and a router request then succeeds using
// nothing else.
TEST_F(OtherRoadsTest, FetchedRouterTokenKeysTheRouterRoad) {
    // The fetch looks for its token under this domain, so it has to be the simulator's token host.
    // The failure table in the next test sets another domain and gets an error although login and
    // token step are left undisturbed.
    sandbox().setInfo(QZNetworkEngine::kRouterTokenDomainKey, platform::Value(sim_->hosts().token));
    auto fetch = std::make_shared<RouterTokenFetch>();
    QZNetworkEngine::sharedInstance()->getZoWifiServiceToken(
        [fetch] {
            EXPECT_TRUE(platform::RunLoop::isMainThread());
            ++fetch->successes;
        },
        [fetch](const std::optional<platform::Error>& error) {
            ++fetch->failures;
            fetch->error = error;
        });
    // Waits for whichever callback comes first, then drains, so that a second success or a failure
    // following a success would show up in the two counts.
    ASSERT_TRUE(runUntil([&] { return fetch->successes + fetch->failures > 0; }));
    drain();
    ASSERT_EQ(fetch->successes, 1) << (fetch->error ? fetch->error->description() : "no error");
    EXPECT_EQ(fetch->failures, 0);
    const Json logins = requests("account", "/pass/serviceLogin");
    // One login is enough for the fetch, and its sid is the same service name that giveRouterToken
    // issues for by hand.
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["query"]["sid"], "pelmarik");

    auto account = QZPassportManager::sharedSingleton()->currentAccount();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->zoWifiServiceToken(), sim_->serviceToken("1000001", "pelmarik"));
    ASSERT_TRUE(account->zoWifiSSecurity());
    EXPECT_FALSE(account->zoWifiSSecurity()->empty());

    // The router cloud takes the fetched token and the request coded with its security.
    sim_->clearRequests();
    auto outcome = sendRouter(QZNetworkEngine::kMethodPost, std::string("12345"), band("5g"));
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_TRUE(outcome->succeeded) << outcome->error.description();
    EXPECT_EQ(QZSafeDictionary::safeDict(outcome->reply).integerOfNumberForKey("code"), 0);
    const Json seen = requests("router", "/api/xqnetwork/wifi_detail");
    ASSERT_EQ(seen.size(), 1u);
    // The reply's code 0 is what the client decoded; this entry is the simulator's own record of
    // the same request. Checking both covers the two directions of the coded exchange.
    EXPECT_EQ(seen[0]["outcome"], "ok");
}

// A fetch that fails reports once and leaves the account's router key as it was.
TEST_F(OtherRoadsTest, FailedRouterTokenFetchKeepsTheAccountsRouterKey) {
    auto account = QZPassportManager::sharedSingleton()->currentAccount();
    ASSERT_TRUE(account);
    // Recognisable values placed before the fetch. If a failing fetch cleared or replaced either
    // one, even for a moment that lasted until the check, the comparison at the end of the loop
    // would show it.
    account->setZoWifiServiceToken(std::string("router-token-before"));
    account->setZoWifiSSecurity(std::string("cm91dGVyLXNlY3VyaXR5"));
    // The rows stop the fetch at successive stages: the login, the token step, and the search for
    // a token under the configured domain. The last row injects no fault, so its status of 0 is
    // not used.
    struct Row {
        const char* name;
        const char* service;  // the simulated service that fails, or null
        int status;
        bool tokenDomainIsTheSimulators;
        bool expectError;
    } rows[] = {
        {"login refused by status", "account", 503, true, true},
        {"token step refused", "token", 403, true, true},
        {"no token left for the router domain", nullptr, 0, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Injected faults outlast a pass. If the first row's 503 on the account service were still
        // active, the second row would fail at the login and not reach the token step it is meant
        // to test.
        sim_->clearFaults();
        // Set on every pass, not just in the row that differs, so each row is independent of the
        // order in which the rows run.
        sandbox().setInfo(QZNetworkEngine::kRouterTokenDomainKey,
                          platform::Value(row.tokenDomainIsTheSimulators ? sim_->hosts().token
                                                                        : std::string("elsewhere.example")));
        if (row.service) {
            cloudsim::Fault fault;
            fault.service = row.service;
            fault.status = row.status;
            sim_->addFault(fault);
        }
        auto fetch = std::make_shared<RouterTokenFetch>();
        QZNetworkEngine::sharedInstance()->getZoWifiServiceToken(
            [fetch] { ++fetch->successes; },
            [fetch](const std::optional<platform::Error>& error) {
                ++fetch->failures;
                fetch->error = error;
            });
        ASSERT_TRUE(runUntil([&] { return fetch->successes + fetch->failures > 0; }));
        // The loop above ends at the first callback; draining gives a second one time to arrive,
        // which makes the count of exactly one failure meaningful.
        drain();
        EXPECT_EQ(fetch->failures, 1);
        EXPECT_EQ(fetch->successes, 0);
        EXPECT_EQ(fetch->error.has_value(), row.expectError);
        // The account pointer was taken before the first fetch, so this reads the same object
        // through all three rows and would also catch damage left by an earlier one.
        EXPECT_EQ(account->zoWifiServiceToken(), std::optional<std::string>("router-token-before"));
        EXPECT_EQ(account->zoWifiSSecurity(), std::optional<std::string>("cm91dGVyLXNlY3VyaXR5"));
    }
}

// The second request is sent before the first reply has been waited for, so both can be open
// together. Each must be coded and read back with its own nonce; the ids 1 and 2 in the replies
// show that neither was mixed up with the other.
TEST_F(OtherRoadsTest, RouterRequestsEachKeepTheirOwnNonce) {
    giveRouterToken();
    auto first = sendRouter(QZNetworkEngine::kMethodPost, std::string("r.1"), band("a"));
    auto second = sendRouter(QZNetworkEngine::kMethodPost, std::string("r.2"), band("b"));
    ASSERT_TRUE(waitFor(first));
    ASSERT_TRUE(waitFor(second));
    ASSERT_TRUE(first->succeeded) << first->error.description();
    ASSERT_TRUE(second->succeeded) << second->error.description();
    EXPECT_EQ(QZSafeDictionary::safeDict(first->reply).dictionaryForKey("result")->stringForKey("routerId"),
              std::optional<std::string>("1"));
    EXPECT_EQ(QZSafeDictionary::safeDict(second->reply).dictionaryForKey("result")->stringForKey("routerId"),
              std::optional<std::string>("2"));
}

// With a dot in the id, the part between the first and second dot is sent, so "a.b.c" gives "b"
// and not "b.c". Without a dot the id is sent whole, and "a." gives an empty string, not a
// fallback to "a".
TEST(RouterId, TheSecondDotPartNamesTheRouter) {
    const std::pair<const char*, const char*> cases[] = {
        {"miwifi.12345", "12345"}, {"12345", "12345"}, {"a.b.c", "b"}, {"a.", ""}, {"", ""}};
    for (const auto& [id, sent] : cases) {
        EXPECT_EQ(QZEncryptZoWifiRequestSerializer::routerIdForSending(id), sent) << id;
    }
}

TEST(RouterPayload, WrapsTheDictionaryAsJsonText) {
    auto empty = QZBaseWifiRequest::payloadFromParams(platform::Value::dictionary());
    ASSERT_TRUE(empty);
    // An empty dictionary still produces a payload, the text "{}". An absent result is kept for
    // input that can't be expressed: raw bytes, which JSON has no form for, and a value that isn't
    // a dictionary.
    EXPECT_EQ((*empty)["payload"], platform::Value(std::string("{}")));
    platform::Value withData = platform::Value::dictionary();
    withData.set("blob", platform::Value(platform::Bytes{1, 2, 3}));
    EXPECT_FALSE(QZBaseWifiRequest::payloadFromParams(withData));
    EXPECT_FALSE(QZBaseWifiRequest::payloadFromParams(platform::Value(std::string("text"))));
}

// Drives the serializer directly, without engine or simulator, so the nonce, the security bytes,
// the API path and the router id that a request is built from are all set by hand.
TEST(RouterSerializer, EncryptsOnlyTheRouterIdWhenThereAreNoParameters) {
    QZEncryptZoWifiRequestSerializer serializer;
    serializer.setNonce(std::make_shared<QZNonce>(1'700'000'000.0));
    serializer.setRawSSecurity(platform::Bytes(16, 7));
    serializer.setRequestAPIUrl(std::string("/api/x"));
    // Null, an empty dictionary and a plain number are all treated as no parameters. The number is
    // not an error here, unlike in payloadFromParams, which refuses anything but a dictionary.
    for (const platform::Value& params : {platform::Value(), platform::Value::dictionary(), platform::Value(1)}) {
        // Set again on every pass because the second half of the loop body clears it on the same
        // serializer.
        serializer.setZowifiId(std::string("p.9"));
        auto built = serializer.requestWithMethod("POST", "https://router.test/api/x", params);
        ASSERT_TRUE(built);
        // The body is a form of name=value pairs, so counting the equals signs counts the pairs. A
        // total of exactly 5 also means that no value contains an unescaped equals sign of its
        // own.
        const std::string body(built->body.begin(), built->body.end());
        // deviceID, deviceId, rc4_hash__, signature, _nonce.
        EXPECT_EQ(std::count(body.begin(), body.end(), '='), 5) << body;
        EXPECT_NE(body.find("deviceID="), std::string::npos);
        serializer.setZowifiId(std::nullopt);
        built = serializer.requestWithMethod("POST", "https://router.test/api/x", params);
        ASSERT_TRUE(built);
        const std::string bare(built->body.begin(), built->body.end());
        // The search text stops before the last letter, so one check covers both deviceID and
        // deviceId.
        EXPECT_EQ(bare.find("deviceI"), std::string::npos) << bare;
    }
}

TEST_F(OtherRoadsTest, CommonUrlFormsCarryParametersAndAcceptTheirContentTypes) {
    auto engine = QZNetworkEngine::sharedInstance();
    platform::Value params = platform::Value::dictionary();
    // The space and the ampersand are chosen on purpose: an unescaped ampersand would split the
    // value in a query or a form, and the echo would return less than "a b&c".
    params.set("q", platform::Value(std::string("a b&c")));

    QZNetworkEngine::ValueSuccess success;
    QZNetworkEngine::Failure failure;
    // The short form: GET with the parameters in the query; "text/html" read as JSON.
    auto get = expectOutcome(success, failure);
    engine->RequestCommonURL(web("/echo/html"), QZNetworkEngine::kMethodGet, params, success, failure);
    ASSERT_TRUE(waitFor(get));
    ASSERT_TRUE(get->succeeded) << get->error.description();
    auto echo = QZSafeDictionary::safeDict(get->reply);
    EXPECT_EQ(echo.stringForKey("method"), std::optional<std::string>("GET"));
    EXPECT_EQ(echo.dictionaryForKey("query")->stringForKey("q"), std::optional<std::string>("a b&c"));

    // POST of a JSON body.
    auto post = expectOutcome(success, failure);
    engine->RequestCommonURL(web("/echo"), QZNetworkEngine::kMethodPost, params, 5.0, success, failure);
    ASSERT_TRUE(waitFor(post));
    ASSERT_TRUE(post->succeeded) << post->error.description();
    echo = QZSafeDictionary::safeDict(post->reply);
    EXPECT_EQ(echo.dictionaryForKey("json")->stringForKey("q"), std::optional<std::string>("a b&c"));

    // A form POST with a raw reply: the body comes as data once its type is listed.
    auto raw = expectOutcome(success, failure);
    // With both flags false the parameters go out as a form and the reply comes back as bytes. The
    // listed content type is what lets the reply through; the last request in this test shows the
    // refusal without it.
    engine->RequestCommonURL(web("/echo/text"), QZNetworkEngine::kMethodPost, params, 0, false, false,
                             {"text/plain"}, success, failure);
    ASSERT_TRUE(waitFor(raw));
    ASSERT_TRUE(raw->succeeded) << raw->error.description();
    ASSERT_TRUE(raw->reply.isData());
    const platform::Bytes* bytes = raw->reply.asData();
    // The echoed text is JSON although it was served as plain text, so it is parsed here by hand.
    // The view is given an explicit size because the byte vector has no terminating zero.
    auto body = platform::Value::fromJson(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    ASSERT_TRUE(body);
    EXPECT_EQ(QZSafeDictionary::safeDict(*body).dictionaryForKey("form")->stringForKey("q"),
              std::optional<std::string>("a b&c"));

    // The raw serializer with no extra types refuses every reply with a body.
    auto refused = expectOutcome(success, failure);
    engine->RequestCommonURL(web("/echo"), QZNetworkEngine::kMethodGet, params, 0, false, {}, success, failure);
    ASSERT_TRUE(waitFor(refused));
    EXPECT_FALSE(refused->succeeded);
    // The refusal is reported as a decoding error and not as an HTTP failure: the content type is
    // judged on the client after the reply has arrived.
    EXPECT_EQ(refused->error.code(), platform::UrlError::kCannotDecodeContentData);
}

TEST_F(OtherRoadsTest, AMethodCodeOutsideGetAndPostFailsAndSendsNothing) {
    QZNetworkEngine::ValueSuccess success;
    QZNetworkEngine::Failure failure;
    auto outcome = expectOutcome(success, failure);
    QZNetworkEngine::sharedInstance()->RequestCommonURL(web("/echo"), 2, platform::Value::dictionary(), success,
                                                        failure);
    ASSERT_TRUE(waitFor(outcome));
    EXPECT_FALSE(outcome->succeeded);
    EXPECT_EQ(outcome->error.domain(), QZNetworkEngine::kUnsupportedMethodDomain);
    // Draining and then running the main loop until it is idle gives a second callback or a stray
    // request time to appear before the two checks below deny both.
    drain();
    platform::RunLoop::main()->runUntilIdle();
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_TRUE(requests("web", "").empty());
}

// The string is checked twice, once as built and once as it arrived. A space becomes %20 and not a
// plus sign, the underscore in the key stays, and each of the 17 characters in the second value
// turns into its own percent triplet.
TEST_F(OtherRoadsTest, TheTvFormEscapesEveryDelimiterAndKeepsKeys) {
    platform::Value params = platform::Value::dictionary();
    params.set("Key_1", platform::Value(std::string("a b&c")));
    params.set("n", platform::Value(std::string(":#[]@?/!$'()*+,;=")));
    auto query = QZNetworkEngine::zoTVQueryString(params);
    ASSERT_TRUE(query);
    EXPECT_EQ(*query, "Key_1=a%20b%26c&n=%3A%23%5B%5D%40%3F%2F%21%24%27%28%29%2A%2B%2C%3B%3D");

    QZNetworkEngine::ValueSuccess success;
    QZNetworkEngine::Failure failure;
    auto outcome = expectOutcome(success, failure);
    QZNetworkEngine::sharedInstance()->RequestZoTVURL(web("/echo"), QZNetworkEngine::kMethodGet, params, 0, true, true,
                                                      {}, success, failure);
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_TRUE(outcome->succeeded) << outcome->error.description();
    const Json seen = requests("web", "/echo");
    ASSERT_EQ(seen.size(), 1u);
    // Compares the raw target and not the parsed query, since parsing would undo the escapes and
    // hide a different but equivalent encoding.
    EXPECT_NE(seen[0]["target"].get<std::string>().find("?Key_1=a%20b%26c&n=%3A"), std::string::npos)
        << seen[0]["target"];
}

TEST_F(OtherRoadsTest, FeedbackPostsAreSignedWithTimeAndKey) {
    platform::Value params = platform::Value::dictionary();
    params.set("text", platform::Value(std::string("it works")));
    QZNetworkEngine::ValueSuccess success;
    QZNetworkEngine::Failure failure;
    auto outcome = expectOutcome(success, failure);
    QZNetworkEngine::sharedInstance()->sendFeedbackToUrl(web("/echo"), params, success, failure);
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_TRUE(outcome->succeeded) << outcome->error.description();
    auto form = QZSafeDictionary::safeDict(outcome->reply).dictionaryForKey("form");
    ASSERT_TRUE(form);
    // The caller's field must pass through unchanged beside the two added ones. Those are checked
    // for presence only, with no fixed value expected.
    EXPECT_EQ(form->stringForKey("text"), std::optional<std::string>("it works"));
    EXPECT_TRUE(form->stringForKey("time"));
    EXPECT_TRUE(form->stringForKey("s"));
}

TEST_F(OtherRoadsTest, StoreStatisticsPostTheArrayAndRefuseNegativeCodes) {
    QZNetworkEngine::ValueSuccess success;
    QZNetworkEngine::Failure failure;
    auto empty = expectOutcome(success, failure);
    QZNetworkEngine::sharedInstance()->sendStoreStatJsonArray(platform::Value::list(), success, failure);
    ASSERT_TRUE(waitFor(empty));
    ASSERT_TRUE(empty->succeeded) << empty->error.description();
    // An empty list is uploaded as an empty array and not skipped, so the simulator holds one
    // upload that is itself empty.
    EXPECT_EQ(sim_->state()["storeStatUploads"], Json::array({Json::array()}));

    std::string error;
    // The patch rewrites only the code in the reply, and only once. The upload itself is handled
    // normally, so the failure below comes from how the client reads the code.
    ASSERT_TRUE(sim_->addFault(Json{{"service", "web"},
                                    {"path", "/app/stat/visit"},
                                    {"count", 1},
                                    {"patch", Json::array({{{"pointer", "/code"}, {"value", -3}}})}},
                               &error))
        << error;
    platform::Value records = platform::Value::list();
    platform::Value record = platform::Value::dictionary();
    record.set("page", platform::Value(std::string("home")));
    records.push_back(record);
    auto negative = expectOutcome(success, failure);
    QZNetworkEngine::sharedInstance()->sendStoreStatJsonArray(records, success, failure);
    ASSERT_TRUE(waitFor(negative));
    EXPECT_FALSE(negative->succeeded);
    EXPECT_EQ(negative->error.domain(), QZNetworkEngine::kNegativeCodeDomain);
    EXPECT_EQ(negative->error.code(), -3);
    // Index 1 because the empty array above was the first upload. The records were stored although
    // the caller was told of a failure, so a failure here does not mean that nothing was received.
    EXPECT_EQ(sim_->state()["storeStatUploads"][1], Json::array({{{"page", "home"}}}));
}

}  // namespace
}  // namespace cloud_test
