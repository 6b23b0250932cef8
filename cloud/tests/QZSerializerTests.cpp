/*
 * Runs the encrypting, decrypting and plain serializers and checks their output against the
 * separate coding rules in cloudrules. The fixture installs a current account with a known session
 * security and holds one nonce; a key derived from the two codes both the request and its reply.
 * Expected keys come from the fixture's raw bytes, while the serializers depend on the shared
 * passport manager, so the account must be in place before a serializer is called. The tests take
 * requests, refusals, replies and plain traffic one at a time, then join both directions in an
 * exchange with a loopback server.
 */
#include <gtest/gtest.h>

#include <set>

#include "account/KNPassport.h"
#include "cloud/QZAccount.h"
#include "cloud/QZBaseRequest.h"
#include "cloud/QZCodingService.h"
#include "cloud/QZCommonRequestSerializer.h"
#include "cloud/QZDecryptResponseSerializer.h"
#include "cloud/QZEncryptRequestSerializer.h"
#include "cloud/QZJSONResponseSerializer.h"
#include "cloud/QZPassportManager.h"
#include "cloud/QZSafeDictionary.h"
#include "cloud/tests/CloudCodingRules.h"
#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/RunLoop.h"
#include "platform/Url.h"
#include "platform/UrlError.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/Sandbox.h"

using ombrik::test::ScriptedReply;
using platform::Bytes;
using platform::Value;

namespace {

constexpr const char* kPath = "/home/rpc/42";

// Counts down in steps of three from 200 to 155 (200 - 15 * 3), so the sixteen bytes are distinct
// and fit in eight bits, and a swapped or dropped byte changes the derived key.
Bytes ssecurityBytes() {
    Bytes s;
    for (int i = 0; i < 16; ++i) s.push_back(static_cast<std::uint8_t>(200 - i * 3));
    return s;
}

// A request with the widget's usual envelope.
class RpcRequest : public QZBaseRequest {
public:
    // This path is what gets signed. The URLs in the tests put "/app" in front of it, so signing
    // the URL's own path would give a different signature.
    std::optional<std::string> api() const override { return std::string(kPath); }
    Value jsonObject() const override {
        return *Value::fromJson(R"({"id": 7, "method": "toggle", "params": []})");
    }
};

// A field that occurs twice keeps its last value here, and the map sorts by name, so neither
// repetition nor the order in the body can be checked through this helper.
std::map<std::string, std::string> formOf(const std::string& body) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : platform::url::parseQuery(body, true)) out[k] = v;
    return out;
}

platform::HttpResponse responseWithStatus(int status) {
    platform::HttpResponse r;
    r.url = "https://iot.test/app/home/rpc/42";
    r.statusCode = status;
    r.headers.set("Content-Type", "application/json");
    return r;
}

// The members are public because the case table in RequestsThatCannotBeCodedAreRefused calls
// setAccountSecurity through a SerializerTest reference, which protected access would not allow
// from the class that TEST_F derives.
class SerializerTest : public ombrik::test::SandboxTest {
public:
    void SetUp() override { setAccountSecurity(platform::base64Encode(platform::ByteView(raw_))); }
    // The passport manager is a process-wide singleton, so an account left in it would still be
    // current in the next test.
    void TearDown() override { QZPassportManager::sharedSingleton()->setCurrentAccount(nullptr); }

    // A valid current account whose session security is `sSecurity`.
    void setAccountSecurity(std::optional<std::string> sSecurity) {
        // A new passport and account are built on each call, so a case that changes the security
        // leaves the user id and tokens as they were. A nullopt means no security at all, which is
        // a different case from an empty text.
        auto passport = KNPassport::init();
        passport->setUserId("1001");
        passport->setPassToken("pass-token");
        passport->setServiceToken("service-token");
        passport->setSSecurity(std::move(sSecurity));
        QZPassportManager::sharedSingleton()->setCurrentAccount(QZAccount::initWithPassport(passport));
    }

    // Works from the decoded bytes of the security and of the nonce, not from their Base64 texts.
    // It does not consult the current account, so a test can still code a reply after removing the
    // account.
    std::string requestSecurity() const { return cloudrules::security(raw_, nonce_->rawNonce()); }

    // Needs three settings: the nonce for the key, the API path for the signature and a header
    // field that the first test expects to find unchanged on the request.
    std::shared_ptr<QZEncryptRequestSerializer> encryptSerializer() const {
        auto s = std::make_shared<QZEncryptRequestSerializer>();
        s->setNonce(nonce_);
        s->setRequestAPIUrl(std::string(kPath));
        s->setValueForHttpHeaderField("iOS-9.3.2-1.0-x86_64--DEVICE-1001", "User-Agent");
        return s;
    }
    // Takes the same nonce object as encryptSerializer, because a reply is coded under the key of
    // the request it answers; another nonce would give another key.
    std::shared_ptr<QZDecryptResponseSerializer> decryptSerializer() const {
        auto s = std::make_shared<QZDecryptResponseSerializer>();
        s->setNonce(nonce_);
        return s;
    }

    Bytes raw_ = ssecurityBytes();
    std::shared_ptr<QZNonce> nonce_ = std::make_shared<QZNonce>(1'700'000'000.0);
};

}  // namespace

TEST_F(SerializerTest, EncryptedFormBodyReadsBackByTheRules) {
    auto envelope = *RpcRequest().params();
    auto request =
        encryptSerializer()->requestWithMethod("POST", "https://iot.test/app/home/rpc/42", Value(envelope));
    ASSERT_TRUE(request) << request.error().description();
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->headers.value("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request->headers.value("User-Agent"), "iOS-9.3.2-1.0-x86_64--DEVICE-1001");

    auto form = formOf(std::string(request->body.begin(), request->body.end()));
    // Comparing the whole set of names catches an extra field as well as a missing one, so a
    // parameter that slipped through uncoded would fail here. The nonce itself travels as plain
    // Base64, since the receiver needs it to derive the key.
    std::set<std::string> keys;
    for (const auto& [k, v] : form) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"_nonce", "data", "rc4_hash__", "signature"}));
    EXPECT_EQ(form["_nonce"], nonce_->base64Nonce());

    std::string security = requestSecurity();
    std::string data = *envelope.at("data").asString();
    // One stream reads both coded fields, so the order is part of the check: data first, then
    // rc4_hash__ from the point where data ended. A fresh stream for the second field, or the
    // reverse order, would not give the texts back.
    cloudrules::Stream stream(security);
    EXPECT_EQ(stream.decodeText(form["data"]), data);
    // There are two signatures. This one covers the plain data and is then coded itself; the
    // signature field below covers data and rc4_hash__ in their coded form, so it can be checked
    // before anything is decoded.
    EXPECT_EQ(stream.decodeText(form["rc4_hash__"]),
              cloudrules::signature("POST", kPath, {{"data", data}}, security));
    EXPECT_EQ(form["signature"],
              cloudrules::signature("POST", kPath,
                                    {{"data", form["data"]}, {"rc4_hash__", form["rc4_hash__"]}},
                                    security));
}

TEST_F(SerializerTest, RequestsThatCannotBeCodedAreRefused) {
    Value envelope(*RpcRequest().params());
    // The first four cases spoil the key and expect kErrorNoSessionSecurity; the last two keep the
    // account and spoil the parameters, which gives kErrorCodingFailed. Both codes belong to the
    // same error domain.
    struct Case {
        const char* name;
        std::function<void(SerializerTest&)> arrange;
        Value parameters;
        std::int64_t code;
    } cases[] = {
        {"no account",
         [](SerializerTest&) { QZPassportManager::sharedSingleton()->setCurrentAccount(nullptr); },
         envelope, QZCodingService::kErrorNoSessionSecurity},
        {"no session security", [](SerializerTest& t) { t.setAccountSecurity(std::nullopt); },
         envelope, QZCodingService::kErrorNoSessionSecurity},
        {"empty session security", [](SerializerTest& t) { t.setAccountSecurity(""); }, envelope,
         QZCodingService::kErrorNoSessionSecurity},
        {"session security not Base64", [](SerializerTest& t) { t.setAccountSecurity("%%not base64%%"); },
         envelope, QZCodingService::kErrorNoSessionSecurity},
        {"parameters not a dictionary", [](SerializerTest&) {}, Value("text"),
         QZCodingService::kErrorCodingFailed},
        {"a value without a plain text form", [](SerializerTest&) {},
         *Value::fromJson(R"({"data": {"nested": 1}})"), QZCodingService::kErrorCodingFailed},
    };
    for (const auto& c : cases) {
        // Restores the valid account before the case changes it. Otherwise the account spoiled by
        // the fourth case would still be current in the two parameter cases, and they could fail
        // for the wrong reason.
        SetUp();
        c.arrange(*this);
        auto request = encryptSerializer()->requestWithMethod("POST", "https://iot.test/app/x", c.parameters);
        ASSERT_FALSE(request) << c.name;
        EXPECT_EQ(request.error().domain(), QZCodingService::kErrorDomain) << c.name;
        EXPECT_EQ(request.error().code(), c.code) << c.name;
        // Nothing secret in the error.
        EXPECT_EQ(request.error().description().find(platform::base64Encode(platform::ByteView(raw_))),
                  std::string::npos);
    }
    // This serializer has neither a nonce nor an API path. The account is set up again first, so
    // the refusal cannot come from a missing session security.
    auto noNonce = std::make_shared<QZEncryptRequestSerializer>();
    SetUp();
    EXPECT_FALSE(noNonce->requestWithMethod("POST", "https://iot.test/app/x", envelope));
}

TEST_F(SerializerTest, ReplyDecodesToTheSameEntries) {
    std::string reply = R"({"code":0,"message":"ok","result":{"list":[{"did":"42","isOnline":true}]}})";
    // The reply starts a new stream under the request's key instead of carrying on from where the
    // request's fields ended. The list reply below does the same.
    std::string body = cloudrules::Stream(requestSecurity()).encodeText(reply);
    auto decoded = decryptSerializer()->responseObjectForResponse(responseWithStatus(200),
                                                                  Bytes(body.begin(), body.end()));
    ASSERT_TRUE(decoded) << decoded.error().description();
    // Compares parsed values, not texts, so the test does not depend on how the reply was spaced.
    EXPECT_EQ(*decoded, *Value::fromJson(reply));
    QZSafeDictionary safe(*decoded->asDictionary());
    EXPECT_EQ(safe.dictionaryForKey("result")->arrayForKey("list")->size(), 1u);

    // A list reply stays a list.
    std::string list = cloudrules::Stream(requestSecurity()).encodeText(R"([1,"two"])");
    auto decodedList = decryptSerializer()->responseObjectForResponse(responseWithStatus(200),
                                                                      Bytes(list.begin(), list.end()));
    ASSERT_TRUE(decodedList);
    EXPECT_TRUE(decodedList->isList());
}

TEST_F(SerializerTest, ReplyFailures) {
    std::string body = R"({"code":401,"description":"auth err"})";
    // An error status is reported without decoding the body: the error carries the response and
    // the bytes exactly as received, so a caller can still read the 401 and the service's own
    // text.
    auto unauthorized = decryptSerializer()->responseObjectForResponse(
        responseWithStatus(401), Bytes(body.begin(), body.end()));
    ASSERT_FALSE(unauthorized);
    EXPECT_EQ(unauthorized.error().domain(), platform::HttpResponseSerializer::kErrorDomain);
    EXPECT_EQ(unauthorized.error().code(), platform::UrlError::kBadServerResponse);
    EXPECT_EQ(platform::HttpResponseSerializer::failingResponse(unauthorized.error())->statusCode, 401);
    EXPECT_EQ(platform::HttpResponseSerializer::failingResponseData(unauthorized.error()),
              Bytes(body.begin(), body.end()));

    // Plain JSON where a coded reply belongs: the decrypted bytes are no JSON.
    auto garbage = decryptSerializer()->responseObjectForResponse(
        responseWithStatus(200), Bytes(body.begin(), body.end()));
    ASSERT_FALSE(garbage);
    // The account is still valid here, so the failure has to come from reading the decoded bytes.
    // The foreign domain keeps it apart from the missing-key failure below.
    EXPECT_NE(garbage.error().domain(), QZCodingService::kErrorDomain);

    // The account has gone by the time the reply arrives.
    QZPassportManager::sharedSingleton()->setCurrentAccount(nullptr);
    std::string coded = cloudrules::Stream(requestSecurity()).encodeText("{}");
    // The body is a correctly coded empty dictionary under the right key, which leaves the missing
    // account as the one reason to fail.
    auto noAccount = decryptSerializer()->responseObjectForResponse(
        responseWithStatus(200), Bytes(coded.begin(), coded.end()));
    ASSERT_FALSE(noAccount);
    EXPECT_EQ(noAccount.error().code(), QZCodingService::kErrorNoSessionSecurity);
}

TEST_F(SerializerTest, PlainJsonReplies) {
    QZJSONResponseSerializer serializer;
    std::string dict = R"({"code":0,"result":{"interval":30}})";
    auto a = serializer.responseObjectForResponse(responseWithStatus(200), Bytes(dict.begin(), dict.end()));
    ASSERT_TRUE(a);
    EXPECT_EQ(QZSafeDictionary(*a->asDictionary()).dictionaryForKey("result")->numberForKey("interval"), 30);
    std::string list = "[1]";
    auto b = serializer.responseObjectForResponse(responseWithStatus(200), Bytes(list.begin(), list.end()));
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->isList());
    // The same body was accepted with status 200, so it is the status that refuses it here.
    EXPECT_FALSE(serializer.responseObjectForResponse(responseWithStatus(500), Bytes(dict.begin(), dict.end())));
}

TEST_F(SerializerTest, PlainRequestsCarryTimeAndRequestKey) {
    // The halves and quarters of a second used here are exact in binary, so the milliseconds come
    // out without rounding: 1700000000.5 gives 1700000000500, and 0.25 later gives 1700000000750.
    auto clock = std::make_shared<platform::ManualClock>(1'700'000'000.5);
    platform::Clock::setShared(clock);
    QZCommonRequestSerializer serializer;
    Value params;
    params.set("uid", "1001");
    params.set("count", platform::Value(3));
    auto request = serializer.requestWithMethod("POST", "https://iot.test/app/stat/stat_info", params);
    clock->advance(0.25);
    auto later = serializer.requestWithMethod("POST", "https://iot.test/app/stat/stat_info", params);
    // Put back before the first assertion, because a failing ASSERT leaves the test at once and
    // the manual clock would stay shared with later tests.
    platform::Clock::setShared(nullptr);
    ASSERT_TRUE(request && later);

    auto form = formOf(std::string(request->body.begin(), request->body.end()));
    EXPECT_EQ(form["time"], "1700000000500");
    EXPECT_EQ(form["time"].size(), 13u);
    // The key's input lists the fields sorted by name, with the added time among them and s left
    // out. Every field is followed by "&", including the last one before the salt. The joined text
    // is Base64 encoded, hashed with MD5 and written in upper-case hex.
    std::string joined = "count=3&time=1700000000500&uid=1001&" + QZCodingService::requestKeySalt();
    EXPECT_EQ(form["s"], platform::hexEncode(platform::md5(platform::base64Encode(joined)),
                                             platform::HexCase::Upper));
    EXPECT_EQ(form["uid"], "1001");
    auto laterForm = formOf(std::string(later->body.begin(), later->body.end()));
    EXPECT_EQ(laterForm["time"], "1700000000750");
    // Both requests have the same parameters, so the time alone makes the keys differ.
    EXPECT_NE(laterForm["s"], form["s"]);
}

// The whole exchange over HTTPS on loopback: a server that reads the form by
// the rules and answers a reply coded the same way.
TEST_F(SerializerTest, ExchangeWithALoopbackServer) {
    auto tls = std::make_shared<platform::TlsSettings>();
    auto cookies = std::make_shared<platform::CookieStore>();
    ombrik::test::LoopbackHttpsServer server;
    server.configure(*tls);
    auto client = platform::HttpClient::create(tls, cookies);

    std::string security = requestSecurity();
    std::string expectedData = *RpcRequest().params()->at("data").asString();
    server.on("POST", "/app/home/rpc/42", [&](const ombrik::test::RecordedRequest& r) {
        cloudrules::Stream stream(security);
        // Decodes data alone. The hash is not decoded here, but its coded text goes into the
        // signature, so a change to it would still be noticed.
        bool ok = stream.decodeText(r.formField("data").value_or("")) == expectedData &&
                  r.formField("signature") ==
                      cloudrules::signature("POST", kPath,
                                            {{"data", r.formField("data").value_or("")},
                                             {"rc4_hash__", r.formField("rc4_hash__").value_or("")}},
                                            security);
        // A mismatch is answered with a coded reply as well, so it reaches the client as a decoded
        // value with code -3 and not as an error. The check for code 0 below is what reveals it.
        std::string reply = ok ? R"({"code":0,"message":"ok","result":["on"]})"
                               : R"({"code":-3,"message":"bad signature"})";
        return ScriptedReply::text(cloudrules::Stream(security).encodeText(reply));
    });
    client->setRequestSerializer(encryptSerializer());
    client->setResponseSerializer(decryptSerializer());

    std::optional<Value> value;
    std::optional<platform::Error> error;
    client->POST(server.url("/app/home/rpc/42"), Value(*RpcRequest().params()),
                 [&](const auto&, const Value& v) { value = v; },
                 [&](const auto&, const platform::Error& e) { error = e; });
    // Waits until either callback has run. Once this holds and value is empty, error must be set,
    // which is why the next line may dereference it in its message.
    ASSERT_TRUE(platform::RunLoop::current()->runUntil([&] { return value || error; }, 10));
    ASSERT_TRUE(value) << error->description();
    EXPECT_EQ(value->getInt("code"), 0);
    EXPECT_EQ(value->getString("message"), "ok");

    // A request that cannot be coded never reaches the server.
    QZPassportManager::sharedSingleton()->setCurrentAccount(nullptr);
    std::size_t before = server.requestCount();
    std::optional<platform::Error> refused;
    auto task = client->POST(server.url("/app/home/rpc/42"), Value(*RpcRequest().params()),
                             [&](const auto&, const Value&) { ADD_FAILURE() << "sent"; },
                             [&](const auto&, const platform::Error& e) { refused = e; });
    // No task is created for a refused request, but the failure callback still delivers the
    // reason. The run loop is turned because that callback need not have run by the time POST
    // returns.
    EXPECT_EQ(task, nullptr);
    platform::RunLoop::current()->runUntil([&] { return refused.has_value(); }, 5);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), QZCodingService::kErrorNoSessionSecurity);
    EXPECT_EQ(server.requestCount(), before);
}
