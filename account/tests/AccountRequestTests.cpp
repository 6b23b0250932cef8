/*
 * Checks account requests from the encoding of their parameters to the reply their delegate
 * receives. The first groups call the encoder, the reply parser and the signer directly and need
 * no server. The connection and session groups script a test server, connect, wait for a recording
 * delegate to see the end, and then compare what the server received with what the delegate heard.
 * That order matters: replies are scripted before connect, and events arrive on other threads, so
 * they are read only after a wait has succeeded.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/KNPassport.h"
#include "account/KNPassportError.h"
#include "account/KNPassportRequest.h"
#include "account/KNPassportRequestMemoryHolder.h"
#include "account/KNPassportURLConnectionAndDelegate.h"
#include "account/RYAESCoder.h"
#include "account/RYUserAgentUtil.h"
#include "account/tests/AccountServiceFixture.h"
#include "platform/Crypto.h"
#include "platform/DispatchQueue.h"
#include "platform/Encoding.h"
#include "platform/HttpMessage.h"

using account_test::AccountServiceTest;
using account_test::LogCapture;
using account_test::RecordingSessionDelegate;
using ombrik::test::ScriptedReply;
using platform::Value;
using Text = std::optional<std::string>;

namespace {

// A 16-byte key as the session security carries it, and the built-in IV.
constexpr const char* kAesKey = "MDLvPcS7Lhv6ZTFgE7GzHw==";
constexpr const char* kBuiltInIV = "9386152047318529";

// The order of the items carries no weight: the "key order" case lists b, a, _c and expects _c, a,
// b on the wire.
Value dict(std::initializer_list<std::pair<const char*, Value>> items) {
    Value v = Value::dictionary();
    for (auto& [k, x] : items) v.set(k, x);
    return v;
}

platform::Bytes bytes(const std::string& s) { return platform::Bytes(s.begin(), s.end()); }

// The fixed-IV form, made with the platform's AES: what the service sends.
std::string serviceEncrypt(const std::string& plain) {
    auto key = platform::base64Decode(kAesKey);
    auto cipher = platform::aesCbcEncrypt(*key, platform::bytesOf(kBuiltInIV), platform::bytesOf(plain));
    return platform::base64Encode(*cipher);
}

std::string serviceDecrypt(const std::string& text) {
    // The results are dereferenced unchecked, so pass only cipher text made with this key and IV.
    auto key = platform::base64Decode(kAesKey);
    auto cipher = platform::base64Decode(text);
    auto plain = platform::aesCbcDecrypt(*key, platform::bytesOf(kBuiltInIV), *cipher);
    return std::string(plain->begin(), plain->end());
}

// Records the request-delegate messages and where they ran.
class RecordingRequestDelegate : public KNPassportRequestDelegate {
public:
    // Only the fields that belong to the kind are filled in; `response`, for example, is none for
    // every kind but "response".
    struct Event {
        std::string kind;  // "loading", "response", "failed", "load", "raw"
        std::thread::id thread;
        // A flag and not the pointer: a stored pointer would keep the request alive and spoil the
        // test that expects it to be released.
        bool hasRequest = false;
        std::optional<platform::HttpResponse> response;
        std::optional<platform::Error> error;
        Value reply;
        platform::Bytes raw;
    };

    void requestLoading(const std::shared_ptr<KNPassportRequest>& r) override { add(make("loading", r)); }
    void requestDidReceiveResponse(const std::shared_ptr<KNPassportRequest>& r,
                                   const platform::HttpResponse& response) override {
        Event e = make("response", r);
        e.response = response;
        add(std::move(e));
    }
    void requestDidFailWithError(const std::shared_ptr<KNPassportRequest>& r, const platform::Error& error) override {
        Event e = make("failed", r);
        e.error = error;
        // "failed" and "load" are the two endings; the other kinds leave the waiter asleep.
        add(std::move(e), true);
    }
    void requestDidLoad(const std::shared_ptr<KNPassportRequest>& r, const Value& reply) override {
        Event e = make("load", r);
        e.reply = reply;
        add(std::move(e), true);
    }
    void requestDidLoadRawResponse(const std::shared_ptr<KNPassportRequest>& r, const platform::Bytes& raw) override {
        Event e = make("raw", r);
        e.raw = raw;
        add(std::move(e));
    }

    bool waitForEnd(double seconds = 5) {
        std::unique_lock lock(mutex_);
        // The flag is tested under the mutex before sleeping, so an end that came before the wait
        // is not missed. False means the time ran out. The flag is never reset, which makes a
        // delegate good for one request.
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ended_; });
    }
    std::vector<Event> events() const {
        // Returns a copy, so the caller can walk it while further events are being added.
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> k;
        for (auto& e : events()) k.push_back(e.kind);
        return k;
    }

private:
    static Event make(const char* kind, const std::shared_ptr<KNPassportRequest>& r) {
        Event e;
        e.kind = kind;
        e.hasRequest = bool(r);
        return e;
    }
    void add(Event e, bool end = false) {
        // Taken here because add runs on the thread that delivered the message.
        e.thread = std::this_thread::get_id();
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        // Set under the same lock as the push, so a waiter that sees the end also finds the final
        // event in the list.
        if (end) ended_ = true;
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    bool ended_ = false;
};

// A coder that refuses some values.
class RefusingCoder : public RYEnDecryptCoder {
public:
    Text encryptString(const Text& text) override {
        // Fails in two ways, with none for "refuse" and with an empty text for "empty", so that a
        // test can show both count as a failure.
        if (!text || *text == "refuse") return std::nullopt;
        if (*text == "empty") return std::string();
        return "enc(" + *text + ")";
    }
    Text decryptString(const Text& text) override { return text; }
};

}  // namespace

// --- Encoding -------------------------------------------------------------

TEST(KNPassportRequestEncodingTest, QueryAndBody) {
    // Each row gives one set of parameters and both of its forms: `query` is the whole URL for a
    // GET and `body` the form body for a POST. With no parameters the URL still ends in "?", while
    // the body is empty.
    struct Case {
        const char* name;
        std::string url;
        Value params;
        std::string query;
        std::string body;
    } cases[] = {
        {"no parameters", "https://h/p", Value::dictionary(), "https://h/p?", ""},
        {"none at all", "https://h/p", Value(), "https://h/p?", ""},
        {"URL with a query", "https://h/p?x=1", dict({{"a", "b"}}), "https://h/p?x=1&a=b", "a=b"},
        {"reserved characters", "https://h/p", dict({{"k", "a b&c=d"}}), "https://h/p?k=a%20b%26c%3Dd",
         "k=a%20b%26c%3Dd"},
        {"keys unchanged", "https://h/p", dict({{"a b", "1"}}), "https://h/p?a b=1", "a b=1"},
        {"UTF-8 and unreserved", "https://h/p", dict({{"n", "\xC3\xA9+/~-._"}}), "https://h/p?n=%C3%A9%2B%2F~-._",
         "n=%C3%A9%2B%2F~-._"},
        {"numbers in decimal", "https://h/p", dict({{"n", 5}, {"m", -7}}), "https://h/p?m=-7&n=5", "m=-7&n=5"},
        {"key order", "https://h/p", dict({{"b", "2"}, {"a", "1"}, {"_c", "3"}}), "https://h/p?_c=3&a=1&b=2",
         "_c=3&a=1&b=2"},
        {"data left out", "https://h/p", dict({{"a", "1"}, {"f", Value(platform::Bytes{1, 2})}}), "https://h/p?a=1",
         "a=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KNPassportRequest::serializeURL(c.url, c.params, std::string("GET")), c.query);
        // The request is never connected, so only its body is built and no server is needed.
        auto request = KNPassportRequest::requestWithParams(c.params, std::string("POST"), {}, nullptr, c.url);
        EXPECT_EQ(request->generatePostBody(), bytes(c.body));
    }
}

TEST(KNPassportRequestEncodingTest, GetWithDataValueWritesAConsoleLine) {
    // Has to exist before the call whose log line it is to catch.
    LogCapture log;
    KNPassportRequest::serializeURL("https://h/p", dict({{"f", Value(platform::Bytes{1})}}), std::string("GET"));
    // Fatal on purpose, because the next line indexes the first entry.
    ASSERT_EQ(log.captured().size(), 1u);
    EXPECT_NE(log.captured()[0].find("can not use GET to upload a file"), std::string::npos);
}

TEST(KNPassportRequestEncodingTest, DecodingAndParameterLookup) {
    // "+" is not read as a space. A malformed escape such as "%zz" gives none, and so does "%FF",
    // whose single byte is not valid UTF-8.
    struct DecodeCase {
        std::string text;
        Text decoded;
    } decodes[] = {
        {"a%20b", "a b"}, {"a+b", "a+b"}, {"%E4%BD%A0", "\xE4\xBD\xA0"}, {"%zz", std::nullopt}, {"%FF", std::nullopt},
    };
    for (const auto& c : decodes) EXPECT_EQ(KNPassportRequest::urlDecode(c.text), c.decoded) << c.text;

    // The name may be given with or without its "=", and the text may be a full URL, a bare query
    // or a fragment. In "?ab=1&b=2" the first "b=" is the tail of "ab=", and the lookup answers
    // none although b=2 follows.
    struct LookupCase {
        Text url, name, value;
    } lookups[] = {
        {"https://h/p?a=1&b=2", "b", "2"},
        {"https://h/p?a=1&b=2", "b=", "2"},
        {"b=3&c=4", "b", "3"},
        {"https://h/p#b=%41", "b", "A"},
        {"https://h/p?a=x%20y", "a", "x y"},
        {"https://h/p?ab=1&b=2", "b", std::nullopt},  // the first occurrence counts
        {"https://h/p?a=1", "c", std::nullopt},
        {std::nullopt, "a", std::nullopt},
        {"https://h/p?a=1", std::nullopt, std::nullopt},
    };
    for (const auto& c : lookups) {
        EXPECT_EQ(KNPassportRequest::getParamValueFromUrl(c.url, c.name), c.value) << c.url.value_or("<none>");
    }

    // The scheme is compared without regard to case.
    EXPECT_TRUE(KNPassportRequest::requestWithParams({}, std::string("GET"), {}, nullptr, "HTTPS://h/p")->isHTTPS());
    EXPECT_FALSE(KNPassportRequest::requestWithParams({}, std::string("GET"), {}, nullptr, "http://h/p")->isHTTPS());
}

// --- Reply parsing --------------------------------------------------------

TEST(KNPassportReplyTest, MarkerAndCode) {
    struct Case {
        const char* name;
        platform::Bytes body;
        // One of: an object, a text, an error code, or none.
        std::optional<Value> object;
        Text text;
        std::optional<std::int64_t> errorCode;
    };
    // Dereferences the parse result, so the JSON written in the table must be valid.
    auto object = [](const char* json) { return std::optional<Value>(*Value::fromJson(json)); };
    // A code that reads as a non-zero number turns the reply into an error: 401.7 is cut to 401,
    // true counts as 1 and " 12abc" reads as 12. Zero, null, a list or a text without a number
    // leaves the object as the reply. An empty object, an array or anything else that is UTF-8
    // comes back as text, less one leading marker; bytes that are not UTF-8 give neither a reply
    // nor an error.
    const Case cases[] = {
        {"marker then object", bytes(R"(&&&START&&&{"code":0,"a":1})"), object(R"({"code":0,"a":1})"), {}, {}},
        {"object without marker", bytes(R"({"a":"x"})"), object(R"({"a":"x"})"), {}, {}},
        {"white space before the object", bytes(" \n{\"a\":1}"), object(R"({"a":1})"), {}, {}},
        {"code as text", bytes(R"({"code":"70016","sid":"s"})"), {}, {}, 70016},
        {"code as number", bytes(R"({"code":87001,"captchaUrl":"/c"})"), {}, {}, 87001},
        {"code as real number", bytes(R"({"code":401.7})"), {}, {}, 401},
        {"code as boolean", bytes(R"({"code":true})"), {}, {}, 1},
        {"code with trailing letters", bytes(R"({"code":" 12abc"})"), {}, {}, 12},
        {"negative code", bytes(R"({"code":"-5"})"), {}, {}, -5},
        {"code text not a number", bytes(R"({"code":"ok","a":1})"), object(R"({"code":"ok","a":1})"), {}, {}},
        {"code zero as text", bytes(R"({"code":"0","a":1})"), object(R"({"code":"0","a":1})"), {}, {}},
        {"code null", bytes(R"({"code":null,"a":1})"), object(R"({"code":null,"a":1})"), {}, {}},
        {"code list", bytes(R"({"code":[5]})"), object(R"({"code":[5]})"), {}, {}},
        {"empty object", bytes("{}"), {}, "{}", {}},
        {"marker then empty object", bytes("&&&START&&&{}"), {}, "{}", {}},
        {"array", bytes("[1,2]"), {}, "[1,2]", {}},
        {"plain text", bytes("hello"), {}, "hello", {}},
        {"marker not at the start", bytes(R"(x&&&START&&&{"a":1})"), {}, R"(x&&&START&&&{"a":1})", {}},
        {"marker twice", bytes(R"(&&&START&&&&&&START&&&{"a":1})"), {}, R"(&&&START&&&{"a":1})", {}},
        {"not UTF-8", platform::Bytes{0xFF, 0xFE, '{', '}'}, {}, {}, {}},
    };
    auto holder = KNPassportURLConnectionAndDelegate::initWithDelegate(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that an error from one case cannot pass for the result of
        // the next.
        std::optional<platform::Error> error;
        auto parsed = holder->parseJsonResponse(c.body, error);
        if (c.errorCode) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain(), KNPassportErrorDomain);
            EXPECT_EQ(error->code(), *c.errorCode);
            // The whole reply rides along as user info.
            EXPECT_EQ(error->userInfo(), *Value::fromJson(std::string(c.body.begin(), c.body.end())));
            EXPECT_FALSE(parsed);
        } else if (c.object) {
            EXPECT_FALSE(error);
            ASSERT_TRUE(parsed);
            EXPECT_EQ(*parsed, *c.object);
        } else if (c.text) {
            EXPECT_FALSE(error);
            ASSERT_TRUE(parsed);
            // asString answers null for a value that is not a text, so a wrong type shows up as a
            // mismatch and not as a crash.
            EXPECT_EQ(parsed->asString() ? *parsed->asString() : "<not text>", *c.text);
        } else {
            EXPECT_FALSE(error);
            EXPECT_FALSE(parsed);
        }
    }
}

TEST(KNPassportReplyTest, IntegerValueClamps) {
    using H = KNPassportURLConnectionAndDelegate;
    // Twenty nines exceed the largest signed 64-bit value, 9223372036854775807, so the text has to
    // stop at the limit and not wrap round.
    EXPECT_EQ(H::integerValue(Value("99999999999999999999")), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(H::integerValue(Value("-99999999999999999999")), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(H::integerValue(Value(1e30)), std::numeric_limits<std::int64_t>::max());
    // This is 2^64 - 1, which a plain cast to a signed type would turn into -1.
    EXPECT_EQ(H::integerValue(Value(std::uint64_t(18446744073709551615ULL))),
              std::numeric_limits<std::int64_t>::max());
}

// --- Encryption and signature ---------------------------------------------

TEST(KNPassportRequestCryptTest, EncryptsEveryTextButTheSignatureAndSignsTheCipherTexts) {
    // The number and the value under "signature" are the two that must not be encrypted, so they
    // sit beside two texts that must.
    Value params = dict({{"a", "1"}, {"b", "two words"}, {"n", 5}, {"signature", "keep"}});
    auto request = KNPassportRequest::requestWithParams(params, std::string("POST"), {}, nullptr,
                                                        "https://account.test/p/q/");
    ASSERT_TRUE(request->cryptWithCoder(RYAESCoder::initWithKey(std::string(kAesKey)), std::string("sec")));
    Value sent = request->params();
    // Stops the test here if either is absent, since the lines below dereference both.
    ASSERT_TRUE(sent.getString("a") && sent.getString("b"));
    EXPECT_NE(*sent.getString("a"), "1");
    // The cipher text is checked by decrypting it as the service would, not against a fixed
    // string.
    EXPECT_EQ(serviceDecrypt(*sent.getString("a")), "1");
    EXPECT_EQ(serviceDecrypt(*sent.getString("b")), "two words");
    EXPECT_EQ(sent.getInt("n"), 5);
    // The signature covers the cipher texts (and the value that stood under
    // "signature" before), and replaces it.
    EXPECT_EQ(sent.getString("signature"),
              account_test::sha1Base64("POST&/p/q&a=" + *sent.getString("a") + "&b=" + *sent.getString("b") +
                                       "&n=5&signature=keep&sec"));
    EXPECT_TRUE(request->cryptCoder());
}

TEST(KNPassportRequestCryptTest, SignatureWithoutCoderAndNothingWithoutSecurity) {
    auto signedRequest = KNPassportRequest::requestWithParams(dict({{"a", "1"}}), std::string("GET"), {}, nullptr,
                                                              "https://account.test/p");
    // Having no coder is not a failure: the call succeeds and the plain text "a=1" is signed.
    EXPECT_TRUE(signedRequest->cryptWithCoder(nullptr, std::string("sec")));
    EXPECT_EQ(signedRequest->params().getString("signature"), account_test::sha1Base64("GET&/p&a=1&sec"));

    // None and the empty text are treated alike: the call still succeeds, but no signature is
    // added and the parameters stay as they were.
    for (Text security : {Text(), Text("")}) {
        auto plain = KNPassportRequest::requestWithParams(dict({{"a", "1"}}), std::string("GET"), {}, nullptr,
                                                          "https://account.test/p");
        EXPECT_TRUE(plain->cryptWithCoder(nullptr, security));
        EXPECT_EQ(plain->params(), dict({{"a", "1"}}));
        EXPECT_FALSE(plain->cryptCoder());
    }
}

// --- Connections ----------------------------------------------------------

using KNPassportConnectionTest = AccountServiceTest;

TEST_F(KNPassportConnectionTest, PostSendsFormCookiesAndHeadersAndReportsOnItsOwnQueue) {
    server().on("POST", "/pass/echo", ScriptedReply::json(R"(&&&START&&&{"code":0,"ok":true})"));
    // A shared cookie of the account domain goes along with the explicit ones.
    platform::HttpCookie shared = account_test::makeCookie("ick", "keep", account_test::kCookieDomain);
    // Goes into the shared store and not into the request, so finding it at the server shows that
    // the connection adds matching cookies by itself.
    platform::CookieStore::shared()->setCookie(shared);
    platform::HttpCookie explicitCookie = account_test::makeCookie("userId", "42", account_test::kAccountHost);
    platform::HttpHeaders headers{{"X-Test", "1"}};

    auto delegate = std::make_shared<RecordingRequestDelegate>();
    auto request = KNPassportRequest::initWithWithParams(dict({{"user", "u 1"}, {"pwd", "p&w"}}), std::string("POST"),
                                                         {explicitCookie}, delegate, accountUrl("/pass/echo"),
                                                         headers);
    request->connect();
    ASSERT_TRUE(delegate->waitForEnd());

    auto seen = requestsTo("/pass/echo");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    // The keys come out in order, "pwd" before "user", and the "&" inside the value is sent as %26
    // so that it cannot split the form.
    EXPECT_EQ(seen[0].body, "pwd=p%26w&user=u%201");
    // A POST carries its parameters in the body alone.
    EXPECT_EQ(seen[0].query, "");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].header("X-Test"), "1");
    EXPECT_EQ(seen[0].header("User-Agent"), RYUserAgentUtil::getUserAgent());
    EXPECT_EQ(seen[0].cookie("userId"), "42");
    EXPECT_EQ(seen[0].cookie("ick"), "keep");

    const auto events = delegate->events();
    ASSERT_EQ(delegate->kinds(), (std::vector<std::string>{"loading", "response", "raw", "load"}));
    // "loading" is delivered inside connect, on the caller's thread. Everything after it comes
    // from one other thread, which the loop checks by comparing each event with the first of them.
    EXPECT_EQ(events[0].thread, std::this_thread::get_id());
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_NE(events[i].thread, std::this_thread::get_id());
        EXPECT_EQ(events[i].thread, events[1].thread);
        EXPECT_TRUE(events[i].hasRequest);
    }
    EXPECT_EQ(events[1].response->statusCode, 200);
    // The raw message carries the body untouched, marker included; the marker is gone only from
    // the parsed reply.
    EXPECT_EQ(events[2].raw, bytes(R"(&&&START&&&{"code":0,"ok":true})"));
    EXPECT_EQ(events[3].reply, *Value::fromJson(R"({"code":0,"ok":true})"));
    EXPECT_EQ(request->response()->statusCode, 200);
}

TEST_F(KNPassportConnectionTest, CustomUserAgentWinsAndGetCarriesTheQuery) {
    server().on("GET", "/pass/q", ScriptedReply::text("plain"));
    auto delegate = std::make_shared<RecordingRequestDelegate>();
    platform::HttpHeaders headers{{"User-Agent", "Mine/1"}};
    auto request = KNPassportRequest::initWithWithParams(dict({{"k", "a b"}}), std::string("GET"), {}, delegate,
                                                         accountUrl("/pass/q?x=1"), headers);
    request->connect();
    ASSERT_TRUE(delegate->waitForEnd());
    auto seen = requestsTo("/pass/q");
    ASSERT_EQ(seen.size(), 1u);
    // The query already in the URL stays in front and the parameter is joined on with "&".
    EXPECT_EQ(seen[0].query, "x=1&k=a%20b");
    EXPECT_EQ(seen[0].header("User-Agent"), "Mine/1");
    // A body that is not JSON is still a successful load and arrives as a text value.
    EXPECT_EQ(delegate->events().back().reply, Value("plain"));
}

TEST_F(KNPassportConnectionTest, StatusIsLeftToTheDelegateAndCodesBecomeErrors) {
    server().on("GET", "/pass/a", ScriptedReply::json(R"({"code":0,"a":1})", 500));
    server().on("GET", "/pass/b", ScriptedReply::json(R"({"code":"70016","sid":"s"})"));
    auto first = std::make_shared<RecordingRequestDelegate>();
    // The test keeps no pointer to this request or the next, so both depend on being kept alive
    // while they run.
    KNPassportRequest::requestWithParams({}, std::string("GET"), {}, first, accountUrl("/pass/a"))->connect();
    auto second = std::make_shared<RecordingRequestDelegate>();
    KNPassportRequest::requestWithParams({}, std::string("GET"), {}, second, accountUrl("/pass/b"))->connect();
    ASSERT_TRUE(first->waitForEnd());
    ASSERT_TRUE(second->waitForEnd());

    // Status 500 still ends in "load", because only the reply's own code makes an error; a
    // delegate that cares has to look at the response event.
    EXPECT_EQ(first->kinds(), (std::vector<std::string>{"loading", "response", "raw", "load"}));
    EXPECT_EQ(first->events()[1].response->statusCode, 500);
    // The raw body is delivered before the code is judged, so a refused request also gets its
    // "raw" event.
    EXPECT_EQ(second->kinds(), (std::vector<std::string>{"loading", "response", "raw", "failed"}));
    const auto failure = second->events().back();
    EXPECT_EQ(failure.error->code(), 70016);
    EXPECT_EQ(failure.error->userInfo().getString("sid"), "s");
}

TEST_F(KNPassportConnectionTest, CoderDecryptsTheReplyBeforeTheMarkerIsTaken) {
    // The handler encrypts the whole reply, marker included, so the marker can be found only after
    // decryption. The echoed text is pasted into the JSON unescaped, which suits "hush" but not a
    // value with quotes.
    server().on("POST", "/pass/secret", [](const ombrik::test::RecordedRequest& r) {
        // The service reads the encrypted field and answers encrypted.
        std::string echoed = serviceDecrypt(*r.formField("v"));
        return ScriptedReply::text(serviceEncrypt(R"(&&&START&&&{"code":0,"echo":")" + echoed + R"("})"));
    });
    auto delegate = std::make_shared<RecordingRequestDelegate>();
    auto request =
        KNPassportRequest::requestWithParams(dict({{"v", "hush"}}), std::string("POST"), {}, delegate,
                                             accountUrl("/pass/secret"));
    // With a coder but no security, the parameters are encrypted and left unsigned.
    ASSERT_TRUE(request->cryptWithCoder(RYAESCoder::initWithKey(std::string(kAesKey)), std::nullopt));
    request->connect();
    ASSERT_TRUE(delegate->waitForEnd());
    EXPECT_EQ(delegate->events().back().reply, *Value::fromJson(R"({"code":0,"echo":"hush"})"));
}

TEST_F(KNPassportConnectionTest, ValueThatCannotBeEncryptedIsNeverSent) {
    for (const char* refused : {"refuse", "empty"}) {
        SCOPED_TRACE(refused);
        // The count at the end of each round must cover that round alone.
        server().clearRequests();
        server().on("POST", "/pass/x", ScriptedReply::json(R"({"code":0,"a":1})"));
        auto delegate = std::make_shared<RecordingRequestDelegate>();
        auto request = KNPassportRequest::requestWithParams(dict({{"ok", "fine"}, {"secret", refused}}),
                                                            std::string("POST"), {}, delegate,
                                                            accountUrl("/pass/x"));
        // One refused value fails the whole call: that value is taken out of the parameters and no
        // signature is made, although "ok" could be encrypted.
        EXPECT_FALSE(request->cryptWithCoder(std::make_shared<RefusingCoder>(), std::string("sec")));
        EXPECT_FALSE(request->params().contains("secret"));
        EXPECT_FALSE(request->params().contains("signature"));
        // Connecting after the failure is allowed. The error reaches the delegate in the usual
        // way, on another thread, with no "response" event between "loading" and "failed".
        request->connect();
        ASSERT_TRUE(delegate->waitForEnd());
        EXPECT_EQ(delegate->kinds(), (std::vector<std::string>{"loading", "failed"}));
        const auto failure = delegate->events().back();
        EXPECT_NE(failure.thread, std::this_thread::get_id());
        EXPECT_EQ(failure.error->domain(), KNPassportErrorDomain);
        EXPECT_EQ(failure.error->code(), KNPassportErrorBadArgument);
        // The error names the parameter by its key and not by its value.
        EXPECT_EQ(failure.error->userInfo().getString("parameter"), "secret");
        // Lets connections settle before counting, so that a request sent late would still be
        // seen.
        EXPECT_TRUE(account_test::waitForIdleConnections());
        EXPECT_EQ(server().requestCount(), 0u);
    }
}

TEST_F(KNPassportConnectionTest, RunningRequestIsKeptAliveAndLetGoWhenItEnds) {
    ScriptedReply held = ScriptedReply::json(R"({"a":1})");
    // The server sits on the reply until releaseHeldReplies, which keeps the request running while
    // the test inspects it.
    held.hold = true;
    server().on("GET", "/pass/held", held);
    auto delegate = std::make_shared<RecordingRequestDelegate>();
    std::weak_ptr<KNPassportRequest> weak;
    {
        auto request = KNPassportRequest::requestWithParams({}, std::string("GET"), {}, delegate,
                                                            accountUrl("/pass/held"));
        // From the end of this scope the test holds only the weak pointer, so whatever keeps the
        // request alive is not the test.
        weak = request;
        request->connect();
        EXPECT_TRUE(request->connectionAndDelegate()->requestRecoredInRequestMemoryManager());
    }
    // Makes sure the request has reached the server before its lifetime is examined.
    ASSERT_TRUE(server().waitForRequests(1));
    EXPECT_FALSE(weak.expired());
    auto held_ = KNPassportRequestMemoryHolder::sharedRequestSet();
    ASSERT_EQ(held_.size(), 1u);
    EXPECT_EQ(held_[0], weak.lock());
    // The copied list holds a strong pointer of its own, and the request could not expire at the
    // end if it were kept.
    held_.clear();
    server().releaseHeldReplies();
    ASSERT_TRUE(delegate->waitForEnd());
    // The delegate signals the end from inside its callback, when the connection may still hold
    // the request, so wait for it to go idle before checking that the request is gone.
    ASSERT_TRUE(account_test::waitForIdleConnections());
    EXPECT_TRUE(weak.expired());
}

// --- Session request operations -------------------------------------------

using KNPassportSessionRequestTest = AccountServiceTest;

TEST_F(KNPassportSessionRequestTest, SignatureNeededWithoutSecurityIsTokenExpiry) {
    auto queue = platform::DispatchQueue::serial("test.delegate");
    auto sessionDelegate = std::make_shared<RecordingSessionDelegate>(queue);
    // No token or security is set on this session, which is the state under test.
    auto p = KNPassport::initWithUserId("1001", std::string("korvanio"), sessionDelegate);
    p->setDelegateQueue(queue);
    auto requestDelegate = std::make_shared<RecordingRequestDelegate>();

    // No request comes back, yet both sides are told: the session delegate gets "invalid" and the
    // request delegate gets "failed" with a null request, since none was made.
    EXPECT_FALSE(p->requestWithURL(std::string("/pass/x"), Value(), {}, std::string("GET"), requestDelegate, true,
                                   nullptr));
    ASSERT_TRUE(requestDelegate->waitForEnd());
    ASSERT_TRUE(sessionDelegate->waitFor(1));
    EXPECT_EQ(sessionDelegate->events()[0].kind, "invalid");
    EXPECT_EQ(sessionDelegate->events()[0].error->code(), KNPassportErrorTokenExpired);
    const auto failure = requestDelegate->events().back();
    EXPECT_EQ(failure.kind, "failed");
    EXPECT_FALSE(failure.hasRequest);
    EXPECT_EQ(failure.error->code(), KNPassportErrorTokenExpired);
    EXPECT_EQ(failure.error->localizedDescription(), "Token expired");

    // The session-cookie form needs a valid session.
    EXPECT_FALSE(p->requestWithURL(std::string("/pass/x"), Value(), std::string("GET"), requestDelegate, false,
                                   nullptr));
    // The events add up over the test, so the second refusal is awaited as a total of two.
    ASSERT_TRUE(sessionDelegate->waitFor(2));
    // Both refusals happen before anything is sent.
    EXPECT_EQ(server().requestCount(), 0u);
}

TEST_F(KNPassportSessionRequestTest, SessionSignsEveryRequestAndPathsGoToTheAccountService) {
    server().on("GET", "/pass/x", ScriptedReply::json(R"({"a":1})"));
    server().on("GET", "/other", ScriptedReply::json(R"({"a":1})"));
    auto p = KNPassport::initWithUserId("1001", std::string("korvanio"));
    // The first two values and the user id make up the session, and "sec" is what the signatures
    // below end with.
    p->setPassToken("pass");
    p->setServiceToken("svc");
    p->setSSecurity("sec");

    // Building without connecting lets the URL and parameters be read before anything is sent. The
    // flag is false, yet the request is signed because the session has its security.
    auto byPath = p->makeRequestButDontConnectWithURL(std::string("/pass/x"), Value(), {}, std::string("GET"),
                                                      nullptr, false, nullptr);
    ASSERT_TRUE(byPath);
    EXPECT_EQ(byPath->url(), accountUrl("/pass/x"));
    // With no parameters the signed text is just the method, the path and the security.
    EXPECT_EQ(byPath->params().getString("signature"), account_test::sha1Base64("GET&/pass/x&sec"));

    auto delegate = std::make_shared<RecordingRequestDelegate>();
    // An absolute URL is used as given and not moved to the account service, but it is signed in
    // the same way and carries the session's user id and service token as cookies.
    auto absolute = p->requestWithURL(serviceUrl("/other"), dict({{"q", "1"}}), std::string("GET"), delegate, true,
                                      nullptr);
    ASSERT_TRUE(absolute);
    ASSERT_TRUE(delegate->waitForEnd());
    auto seen = requestsTo("/other");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].queryItem("signature"), account_test::sha1Base64("GET&/other&q=1&sec"));
    EXPECT_EQ(seen[0].cookie("userId"), "1001");
    EXPECT_EQ(seen[0].cookie("serviceToken"), "svc");
}
