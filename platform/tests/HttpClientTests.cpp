/*
 * Drives an HTTP client against scripted loopback servers and checks what goes over the wire, what
 * comes back, and on which thread. A request carries a pair of recorders as its callbacks; they
 * fill a shared outcome while the test turns the main loop and waits for it. Replies are scripted
 * before the request that needs them, and a held reply keeps a transfer open until the test lets
 * it go, which fixes the order of events. Special serializers, a URL protocol and a body sink look
 * into the client from within, noting threads or blocking at a chosen point.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/HttpBodySink.h"
#include "platform/HttpClient.h"
#include "platform/RunLoop.h"
#include "platform/UrlError.h"
#include "platform/UrlProtocol.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/ManualTime.h"
#include "testing/NetworkTestSupport.h"

using ombrik::test::LoopbackHttpServer;
using ombrik::test::LoopbackHttpsServer;
using ombrik::test::ScriptedReply;
using platform::DispatchQueue;
using platform::Error;
using platform::HttpClient;
using platform::HttpResponseSerializer;
using platform::HttpTask;
using platform::UrlError;
using platform::Value;

namespace {

// What one request came to. The callbacks and the test share it through a shared_ptr, so a
// callback that runs late still has somewhere to write. The fields have no lock: the recorders
// suit callbacks delivered on the main queue, where the waiting loop reads them too.
struct Outcome {
    bool done = false;
    // Null when the request could not even be built, since the failure callback is then given no
    // task.
    std::shared_ptr<HttpTask> task;
    // A recorder sets either this or the error, so an empty value after the wait means the request
    // failed and the error says why.
    std::optional<Value> value;
    std::optional<Error> error;
    bool onMainThread = false;
};

// Runs the main loop until the outcome arrives.
// Generous: every wait here expects its outcome, so the bound is only met
// when something hangs, and a loaded machine (a 10 MB reply over TLS under
// the thread sanitizer took over 10 s at load 40) must not meet it.
bool awaitOutcome(const std::shared_ptr<Outcome>& outcome, double seconds = 60) {
    // The predicate is checked while the loop runs, and turning the loop is what lets main-queue
    // callbacks arrive. Blocking the main thread here instead would keep the outcome from being
    // delivered.
    return platform::RunLoop::current()->runUntil([&] { return outcome->done; }, seconds);
}

// The returned callback holds its own reference to the outcome, so it may outlive the scope that
// sent the request.
HttpClient::Success recordSuccess(const std::shared_ptr<Outcome>& outcome) {
    return [outcome](const std::shared_ptr<HttpTask>& task, const Value& value) {
        outcome->task = task;
        outcome->value = value;
        // Noted inside the callback, because the thread that later reads the outcome says nothing
        // about where it was delivered.
        outcome->onMainThread = platform::RunLoop::isMainThread();
        outcome->done = true;
    };
}

// Counterpart of recordSuccess: it leaves the value empty and fills the error. Both go with the
// same outcome, and whichever runs ends the wait.
HttpClient::Failure recordFailure(const std::shared_ptr<Outcome>& outcome) {
    return [outcome](const std::shared_ptr<HttpTask>& task, const Error& error) {
        outcome->task = task;
        outcome->error = error;
        outcome->onMainThread = platform::RunLoop::isMainThread();
        outcome->done = true;
    };
}

// A reply serializer that notes the thread it decodes on and tags its result.
class TaggingSerializer : public platform::JsonResponseSerializer {
public:
    explicit TaggingSerializer(std::string tag) : tag_(std::move(tag)) {}
    platform::Result<Value> responseObjectForResponse(const platform::HttpResponse& response,
                                                      const platform::Bytes& data) const override {
        // Written on whichever thread decodes and read by the test on the main thread, hence the
        // atomic. It describes the latest decode, so it is checked after each reply of interest.
        decodedOnMain = platform::RunLoop::isMainThread();
        auto decoded = JsonResponseSerializer::responseObjectForResponse(response, data);
        // A decoding failure goes through untagged, so the error a test sees is the JSON
        // serializer's own.
        if (!decoded) return decoded;
        // Wraps the decoded reply: with the tag "first", {"n":1} becomes
        // {"tag":"first","reply":{"n":1}}. The tag tells which serializer handled which request.
        Value tagged = Value::dictionary();
        tagged.set("tag", tag_);
        tagged.set("reply", *decoded);
        return tagged;
    }
    // Starts as true, so finding it false proves that a decode took place off the main thread, not
    // merely that none has happened yet.
    mutable std::atomic<bool> decodedOnMain{true};

private:
    std::string tag_;
};

// A reply serializer whose decoding of a large reply waits (bounded) until the
// test says another reply has been delivered.
class WaitingSerializer : public platform::JsonResponseSerializer {
public:
    platform::Result<Value> responseObjectForResponse(const platform::HttpResponse& response,
                                                      const platform::Bytes& data) const override {
        // The size tells the two replies apart: {"small":true} is 14 bytes and passes straight
        // through, while the 204,804-byte array is over 65,536 and waits.
        if (data.size() > 64 * 1024) {
            std::unique_lock lock(mutex_);
            largeStarted_ = true;
            cv_.notify_all();
            // The wait gives up the mutex, so otherDelivered() can take it meanwhile. The
            // predicate also covers a delivery that came before the wait began. The result is the
            // predicate's last value: true if the other reply was delivered, false if 60 seconds
            // passed first, and the large reply is decoded either way.
            sawOtherFirst = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return otherDelivered_; });
        }
        return JsonResponseSerializer::responseObjectForResponse(response, data);
    }
    // Polled from the main loop's predicate, so it takes the lock briefly and returns at once; the
    // loop must stay free to deliver replies.
    bool largeStarted() const {
        std::lock_guard lock(mutex_);
        return largeStarted_;
    }
    // Called from the small reply's success callback, so it marks delivery to the caller and not
    // merely the end of decoding.
    void otherDelivered() {
        std::lock_guard lock(mutex_);
        otherDelivered_ = true;
        cv_.notify_all();
    }
    mutable std::atomic<bool> sawOtherFirst{false};

private:
    // Mutable, like the condition variable and the started flag, because the decoding method that
    // uses them is const.
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable bool largeStarted_ = false;
    bool otherDelivered_ = false;
};

// Gives each test its own HTTPS server, TLS settings, cookie store and client. The settings and
// the store are shared with the client, so a test can change trust or look at cookies while the
// client lives.
class HttpClientTest : public ::testing::Test {
protected:
    // The body runs after the member initialisers, so the client already exists when the server
    // fills in the settings. This relies on the client looking at the shared settings when it
    // connects rather than when it is created.
    HttpClientTest() { server_.configure(*tls_); }

    // Sends one request and turns the main loop until its outcome is in, so calls made one after
    // the other do not overlap. A timeout is recorded without ending the test, and the outcome
    // then comes back with neither value nor error; callers check which one they got.
    std::shared_ptr<Outcome> run(const std::string& method, const std::string& url, const Value& parameters = {}) {
        auto outcome = std::make_shared<Outcome>();
        client_->request(method, url, parameters, recordSuccess(outcome), recordFailure(outcome));
        EXPECT_TRUE(awaitOutcome(outcome)) << method << " " << url;
        return outcome;
    }

    std::shared_ptr<platform::TlsSettings> tls_ = std::make_shared<platform::TlsSettings>();
    std::shared_ptr<platform::CookieStore> cookies_ = std::make_shared<platform::CookieStore>();
    LoopbackHttpsServer server_;
    // Declared after the server so that its connections close first.
    std::shared_ptr<HttpClient> client_ = HttpClient::create(tls_, cookies_);
};

}  // namespace

// Follows one POST the whole way: the form body the server records, the decode away from the main
// thread, and the delivery back on it. The tag in the value shows that the serializer set on the
// client did the decoding.
TEST_F(HttpClientTest, DecodesOffTheMainThreadAndDeliversOnTheMainQueue) {
    auto serializer = std::make_shared<TaggingSerializer>("a");
    client_->setResponseSerializer(serializer);
    client_->requestSerializer()->setValueForHttpHeaderField("ombrik-test/1", "User-Agent");
    server_.on("POST", "/app/home/device_list", ScriptedReply::json(R"({"code":0,"result":{"list":[1,2]}})"));

    Value params;
    params["data"] = R"({"getVirtualModel":false})";
    params["count"] = 3;
    auto outcome = run("POST", server_.url("/app/home/device_list"), params);
    ASSERT_TRUE(outcome->value) << outcome->error->description();
    EXPECT_TRUE(outcome->onMainThread);
    EXPECT_FALSE(serializer->decodedOnMain);
    EXPECT_EQ(outcome->value->getString("tag"), "a");
    EXPECT_EQ(outcome->value->find("reply")->find("result")->getList("list")->size(), 2u);
    // Nothing here sets a timeout, so this is the default; the timeout test steps its clock to
    // either side of it.
    EXPECT_EQ(outcome->task->originalRequest().timeout, 60);
    EXPECT_EQ(outcome->task->state(), HttpTask::State::Completed);
    EXPECT_EQ(outcome->task->response()->statusCode, 200);

    auto r = server_.requests().at(0);
    EXPECT_EQ(r.header("User-Agent"), "ombrik-test/1");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    // Fields come out sorted by key, count before data, though data was set first. Inside the
    // value { becomes %7B, the quotes %22, the colon %3A and } %7D.
    EXPECT_EQ(r.body, "count=3&data=%7B%22getVirtualModel%22%3Afalse%7D");
    EXPECT_EQ(r.formField("data"), R"({"getVirtualModel":false})");
}

// A request the main thread sends for the main queue on a connection kept
// alive has its reply read and decoded by the main loop itself (no hand-off
// from the I/O thread); a new connection's reply, a reply for another queue,
// and a reply the main loop leaves unread (it isn't run) are the I/O
// thread's, and each arrives whole.
TEST_F(HttpClientTest, TheMainLoopReadsItsOwnRepliesOnAKeptConnectionAndTheIoThreadTheRest) {
    auto serializer = std::make_shared<TaggingSerializer>("t");
    client_->setResponseSerializer(serializer);
    server_.on("GET", "/a", ScriptedReply::json(R"({"code":0,"result":{"n":1}})"));
    auto expectReply = [](const std::shared_ptr<Outcome>& outcome) {
        ASSERT_TRUE(outcome->value) << outcome->error->description();
        EXPECT_TRUE(outcome->onMainThread);
        EXPECT_EQ(outcome->value->find("reply")->find("result")->getInt("n"), 1);
    };

    // This client has sent nothing yet, so the first request has to open a connection; the rounds
    // below can then reuse it.
    auto fresh = run("GET", server_.url("/a"));
    expectReply(fresh);
    EXPECT_FALSE(serializer->decodedOnMain);  // a new connection: the I/O thread's
    // A request sent while the I/O thread is at work under the engine's lock
    // (just after it handed a reply over, say) is handed over to it, and so
    // is its reply: not every round need be read by the main loop.
    int readByMain = 0;
    for (int round = 0; round < 5; ++round) {
        auto kept = run("GET", server_.url("/a"));
        expectReply(kept);
        // Each round decodes anew and overwrites the flag, so it speaks for the round that has
        // just been awaited.
        if (serializer->decodedOnMain) ++readByMain;
    }
    EXPECT_GE(readByMain, 1);

    // For another queue: the I/O thread reads and decodes it.
    auto other = DispatchQueue::serial("test.http.other");
    // The callbacks capture this promise by reference, which holds because get() below blocks
    // until one of them has set it.
    std::promise<bool> answered;
    client_->send(
        client_->requestSerializer()->requestWithMethod("GET", server_.url("/a"), {}).value(),
        [&](const std::shared_ptr<HttpTask>&, const Value& value) {
            answered.set_value(value.find("reply") != nullptr);
        },
        [&](const std::shared_ptr<HttpTask>&, const Error&) { answered.set_value(false); }, nullptr, other);
    // Blocks the main thread without turning its loop. That works because the callback runs on the
    // other queue, and it also keeps the main loop from reading this reply.
    EXPECT_TRUE(answered.get_future().get());
    EXPECT_FALSE(serializer->decodedOnMain);

    // The main loop not run: the I/O thread ends the transfer all the same,
    // and the callback waits for the loop. (The reply is held until the
    // request has been written, so that it can't come while it is.)
    ScriptedReply held = ScriptedReply::json(R"({"code":0,"result":{"n":1}})");
    held.hold = true;
    server_.on("GET", "/held", held);
    auto unread = std::make_shared<Outcome>();
    auto task = client_->GET(server_.url("/held"), {}, recordSuccess(unread), recordFailure(unread));
    // Eight requests so far: the fresh one, five kept rounds, the one for the other queue, and
    // this held one.
    ASSERT_TRUE(server_.waitForRequests(8));
    server_.releaseHeldReplies();
    // Sleeps instead of turning the loop, for at most 10,000 rounds of at least a millisecond.
    // Running the loop here could read the reply on the main thread or deliver the callback, and
    // both would spoil the checks that follow.
    for (int i = 0; i < 10000 && task->state() != HttpTask::State::Completed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(task->state(), HttpTask::State::Completed);
    EXPECT_FALSE(serializer->decodedOnMain);
    // The task is complete, but its callback still waits on the main queue; the await below
    // delivers it.
    EXPECT_FALSE(unread->done);
    ASSERT_TRUE(awaitOutcome(unread));
    expectReply(unread);
    EXPECT_EQ(server_.requests().size(), 8u);
}

// A large reply that ends while another request of the client is still
// running is decoded off the I/O thread: the other reply is read and
// delivered while the large one is being decoded, not after it.
TEST_F(HttpClientTest, ALargeReplyDecodesBesideTheRepliesStillComing) {
    auto serializer = std::make_shared<WaitingSerializer>();
    client_->setResponseSerializer(serializer);
    ScriptedReply held = ScriptedReply::json(R"({"small":true})");
    held.hold = true;
    server_.on("GET", "/small", held);
    // A JSON array holding one string of 204,800 characters, well above the size at which the
    // waiting serializer blocks.
    server_.on("GET", "/large", ScriptedReply::json("[\"" + std::string(200 * 1024, 'x') + "\"]"));

    auto small = std::make_shared<Outcome>();
    // Records the outcome first and then signals the serializer, so the large decode resumes only
    // once the small reply has really been delivered.
    client_->GET(server_.url("/small"), {},
                 [small, serializer](const std::shared_ptr<HttpTask>& task, const Value& value) {
                     recordSuccess(small)(task, value);
                     serializer->otherDelivered();
                 },
                 recordFailure(small));
    // The small request must be at the server, and held there, before the large one is sent;
    // otherwise the large reply might end with no other request running.
    ASSERT_TRUE(server_.waitForRequests(1));
    auto large = std::make_shared<Outcome>();
    client_->GET(server_.url("/large"), {}, recordSuccess(large), recordFailure(large));
    // The large reply is in and being decoded; only now does the small one come.
    ASSERT_TRUE(platform::RunLoop::current()->runUntil([&] { return serializer->largeStarted(); }, 60));
    // From here the small reply has to get past the large decode. Were that decode on the I/O
    // thread, the small reply could not be read until the serializer's wait ran out, and
    // sawOtherFirst would stay false.
    server_.releaseHeldReplies();

    ASSERT_TRUE(awaitOutcome(small));
    ASSERT_TRUE(small->value) << small->error->description();
    EXPECT_EQ(small->value->getBool("small"), true);
    ASSERT_TRUE(awaitOutcome(large));
    ASSERT_TRUE(large->value) << large->error->description();
    EXPECT_EQ(large->value->asList()->at(0).asString()->size(), 200u * 1024);
    EXPECT_TRUE(large->onMainThread);
    EXPECT_TRUE(serializer->sawOtherFirst);
}

// Until the reply's callback has run, the process counts the transfer as
// running (a host tells by it when the code has heard back), though the
// transfer itself, and the client's own count, are done; a failure likewise.
TEST_F(HttpClientTest, ATransferCountsForTheProcessUntilItsOutcomeIsDelivered) {
    // Watches the task's state without turning the main loop, so the callback cannot run and the
    // time between completion and delivery can be examined.
    auto waitForCompletion = [](const std::shared_ptr<HttpTask>& task) {
        for (int i = 0; i < 10000 && task->state() != HttpTask::State::Completed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return task->state() == HttpTask::State::Completed;
    };
    auto loop = platform::RunLoop::current();
    // The count is process-wide, so transfers left by earlier tests would upset the exact figures
    // below; start once it has fallen to zero.
    ASSERT_TRUE(loop->runUntil([] { return HttpClient::processRunningTaskCount() == 0; }, 10));

    // A large reply (decoded apart from the small ones) and a small one.
    for (std::size_t size : {std::size_t{100}, std::size_t{200 * 1024}}) {
        std::string text = "[\"" + std::string(size, 'x') + "\"]";
        server_.on("GET", "/list", ScriptedReply::json(text));
        auto outcome = std::make_shared<Outcome>();
        auto task = client_->GET(server_.url("/list"), {}, recordSuccess(outcome), recordFailure(outcome));
        ASSERT_TRUE(waitForCompletion(task)) << size;
        // The client's count falls with the transfer while the process's count still stands at
        // one, because the callback has not run yet.
        EXPECT_EQ(client_->runningTaskCount(), 0u);
        EXPECT_EQ(HttpClient::processRunningTaskCount(), 1u) << size;
        EXPECT_FALSE(outcome->done);
        ASSERT_TRUE(awaitOutcome(outcome));
        ASSERT_TRUE(outcome->value) << outcome->error->description();
        EXPECT_EQ(outcome->value->asList()->at(0).asString()->size(), size);
        // Waits for zero instead of checking it at once: the callback sets done while it is still
        // running, and the count drops after it.
        EXPECT_TRUE(loop->runUntil([] { return HttpClient::processRunningTaskCount() == 0; }, 10)) << size;
    }

    ScriptedReply held = ScriptedReply::json("{}");
    held.hold = true;
    server_.on("GET", "/held", held);
    auto cancelled = std::make_shared<Outcome>();
    auto task = client_->GET(server_.url("/held"), {}, recordSuccess(cancelled), recordFailure(cancelled));
    // Two list requests and this held one make three. Waiting for it makes sure the cancel meets a
    // transfer that is under way.
    ASSERT_TRUE(server_.waitForRequests(3));
    task->cancel();
    ASSERT_TRUE(waitForCompletion(task));
    EXPECT_EQ(HttpClient::processRunningTaskCount(), 1u);
    ASSERT_TRUE(awaitOutcome(cancelled));
    EXPECT_EQ(cancelled->error->code(), UrlError::kCancelled);
    EXPECT_TRUE(loop->runUntil([] { return HttpClient::processRunningTaskCount() == 0; }, 10));
}

// Sends the same parameters through the default, JSON and custom serializers, then checks that a
// request which cannot be built is reported through the failure callback and sends nothing.
TEST_F(HttpClientTest, RequestSerializersBuildQueriesFormsAndJson) {
    server_.setFallback([](const ombrik::test::RecordedRequest&) { return ScriptedReply::json("{}"); });
    Value params;
    params["name"] = "a b&c";
    params["flag"] = true;
    params["nested"]["k"] = 1.5;
    params["list"] = Value(platform::List{Value("x"), Value(2)});

    run("GET", server_.url("/q?first=1"), params);
    auto r = server_.requests().back();
    // The parameters follow the query already in the URL, sorted by key. True is written as 1,
    // list items repeat as list[]=x and list[]=2, and the nested entry becomes nested[k]=1.5.
    // Brackets, the space and the ampersand are percent-encoded, so "a b&c" gives a%20b%26c.
    EXPECT_EQ(r.query, "first=1&flag=1&list%5B%5D=x&list%5B%5D=2&name=a%20b%26c&nested%5Bk%5D=1.5");
    EXPECT_EQ(r.body, "");

    client_->setRequestSerializer(std::make_shared<platform::JsonRequestSerializer>());
    run("POST", server_.url("/json"), params);
    r = server_.requests().back();
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Compares parsed values and not text, so key order and spacing in the JSON do not matter.
    EXPECT_EQ(Value::fromJson(r.body).value(), params);

    // A query encoder of the caller's own.
    auto custom = std::make_shared<platform::JsonRequestSerializer>();
    // This encoder ignores all parameters but name, so the exact query below shows that it
    // replaced the built-in encoding and did not add to it.
    custom->setQueryStringSerialization([](const Value& p) -> platform::Result<std::string> {
        return "only=" + platform::url::percentEncode(p.getString("name").value_or(""));
    });
    client_->setRequestSerializer(custom);
    run("GET", server_.url("/custom"), params);
    EXPECT_EQ(server_.requests().back().query, "only=a%20b%26c");

    // What can't be encoded fails without a task or a request.
    std::size_t before = server_.requestCount();
    // Null puts the default serializer back. The byte blob set next has no form encoding, so that
    // serializer refuses it under its own error domain.
    client_->setRequestSerializer(nullptr);
    Value bad;
    bad["blob"] = platform::Bytes{1, 2};
    auto refused = run("POST", server_.url("/x"), bad);
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(refused->error->domain(), platform::HttpRequestSerializer::kErrorDomain);
    EXPECT_EQ(refused->task, nullptr);
    auto badUrl = run("GET", "not a url");
    ASSERT_TRUE(badUrl->error);
    EXPECT_EQ(badUrl->error->code(), UrlError::kBadUrl);
    // Neither refusal reached the server; the count is what it was before both.
    EXPECT_EQ(server_.requestCount(), before);
}

// A refused status must not lose the reply: the status, the headers and the body bytes travel
// inside the error, so a caller can still read a 401's message.
TEST_F(HttpClientTest, AStatusErrorKeepsTheReplysBodyHeadersAndStatus) {
    ScriptedReply unauthorized = ScriptedReply::json(R"({"code":401,"message":"relogin"})", 401);
    unauthorized.headers = {{"WWW-Authenticate", "Token realm=\"iot\""}, {"X-Trace", "t-1"}};
    unauthorized.setCookies = {"a=1", "b=2"};
    server_.on("POST", "/app/x", unauthorized);

    auto outcome = run("POST", server_.url("/app/x"));
    ASSERT_TRUE(outcome->error);
    const Error& error = *outcome->error;
    EXPECT_EQ(error.domain(), HttpResponseSerializer::kErrorDomain);
    EXPECT_EQ(error.code(), UrlError::kBadServerResponse);
    EXPECT_TRUE(HttpResponseSerializer::isStatusOrContentTypeRejection(error));
    auto response = HttpResponseSerializer::failingResponse(error);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 401);
    // The script spells the name WWW-Authenticate; finding it in lower case shows that header
    // lookup ignores case.
    EXPECT_EQ(response->headers.value("www-authenticate"), "Token realm=\"iot\"");
    EXPECT_EQ(response->headers.value("X-Trace"), "t-1");
    // The script sets no Date header; it comes with the server's reply and has to be kept as well.
    EXPECT_TRUE(response->headers.value("Date"));
    // A repeated header stays as separate values in the order sent, not joined into one string.
    EXPECT_EQ(response->headers.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    auto body = HttpResponseSerializer::failingResponseData(error);
    ASSERT_TRUE(body);
    EXPECT_EQ(std::string(body->begin(), body->end()), R"({"code":401,"message":"relogin"})");
    EXPECT_EQ(outcome->task->response()->statusCode, 401);
    EXPECT_EQ(cookies_->cookies().size(), 2u);  // reply cookies are stored whatever the status
}

// Works through the ways a reply can be refused after it has arrived whole: wrong type, wrong
// status and type together, and JSON that does not parse. An empty JSON body and the plain
// serializer show what is still accepted.
TEST_F(HttpClientTest, AnUnacceptableContentTypeIsRefused) {
    server_.on("GET", "/html", ScriptedReply::text("<html></html>"));
    auto outcome = run("GET", server_.url("/html"));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->domain(), HttpResponseSerializer::kErrorDomain);
    EXPECT_EQ(outcome->error->code(), UrlError::kCannotDecodeContentData);
    // ScriptedReply::text declares text/plain, which the client's default JSON serializer does not
    // take.
    EXPECT_EQ(HttpResponseSerializer::failingResponse(*outcome->error)->headers.value("Content-Type"), "text/plain");

    // Both wrong: the status error with the content-type error inside it.
    ScriptedReply broken = ScriptedReply::text("oops", 500);
    server_.on("GET", "/broken", broken);
    outcome = run("GET", server_.url("/broken"));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->code(), UrlError::kBadServerResponse);
    // The status decides the outer error's code, and the type error hangs beneath it, so neither
    // finding is lost.
    auto nested = platform::underlyingError(*outcome->error);
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->code(), UrlError::kCannotDecodeContentData);

    // JSON that does not parse gives the reader's error; an empty body is null.
    server_.on("GET", "/bad-json", ScriptedReply::json("{nope"));
    outcome = run("GET", server_.url("/bad-json"));
    ASSERT_TRUE(outcome->error);
    // The type and status were acceptable here, so the error must not carry the domain used for
    // refusing those.
    EXPECT_NE(outcome->error->domain(), HttpResponseSerializer::kErrorDomain);
    server_.on("GET", "/empty", ScriptedReply::json(""));
    outcome = run("GET", server_.url("/empty"));
    ASSERT_TRUE(outcome->value);
    EXPECT_TRUE(outcome->value->isNull());

    // The plain reply serializer takes any type and answers the bytes.
    client_->setResponseSerializer(std::make_shared<HttpResponseSerializer>());
    outcome = run("GET", server_.url("/html"));
    ASSERT_TRUE(outcome->value);
    const std::string html = "<html></html>";
    EXPECT_EQ(*outcome->value->asData(), platform::Bytes(html.begin(), html.end()));
}

// Uses the plain serializer throughout, since the replies are raw bytes, and goes on to the two
// size limits: one on the body, one on the head.
TEST_F(HttpClientTest, FollowsRedirectsInflatesGzipAndCarriesLargeBodies) {
    client_->setResponseSerializer(std::make_shared<HttpResponseSerializer>());
    // The redirect names another host that leads to the same server, so following it also means
    // resolving a new host name.
    ScriptedReply moved = ScriptedReply::redirect(server_.url("/packed", "sg.iot.test"), 301);
    server_.on("GET", "/moved", moved);
    ScriptedReply packed = ScriptedReply::text(std::string(50000, 'p'));
    packed.gzip = true;
    server_.on("GET", "/packed", packed);
    auto outcome = run("GET", server_.url("/moved"));
    ASSERT_TRUE(outcome->value) << outcome->error->description();
    // The body arrives gzipped; the size seen here is the inflated one.
    EXPECT_EQ(outcome->value->asData()->size(), 50000u);
    // The response carries the address it finally came from, not the one that was asked for.
    EXPECT_EQ(outcome->task->response()->url, server_.url("/packed", "sg.iot.test"));

    std::string big(10 * 1024 * 1024, 'b');
    // A different last byte shows that the end of the 10,485,760 bytes arrived in its place, which
    // the size alone would not.
    big.back() = 'e';
    ScriptedReply large = ScriptedReply::text(big);
    large.contentType = "application/octet-stream";
    server_.on("GET", "/big", large);
    outcome = run("GET", server_.url("/big"));
    ASSERT_TRUE(outcome->value);
    ASSERT_EQ(outcome->value->asData()->size(), big.size());
    EXPECT_EQ(outcome->value->asData()->back(), 'e');

    // 1,048,576 bytes against a body ten times as long, so the same reply that has just succeeded
    // is now refused.
    client_->setMaximumResponseSize(1024 * 1024);
    outcome = run("GET", server_.url("/big"));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->code(), UrlError::kDataLengthExceedsMaximum);

    // The head is bounded too.
    ScriptedReply heavy = ScriptedReply::json("{}");
    // Forty values of 8,000 bytes make 320,000 bytes of headers. That is below the 1 MiB set above
    // and the body is just {}, so it is a separate limit on the head that refuses it.
    for (int i = 0; i < 40; ++i) heavy.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(8000, 'h'));
    server_.on("GET", "/heavy", heavy);
    outcome = run("GET", server_.url("/heavy"));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->domain(), UrlError::kDomain);
    EXPECT_EQ(outcome->error->code(), UrlError::kBadServerResponse);
}

// Sends the same gzipped reply to requests with different Accept-Encoding choices. The header must
// go out as the caller wrote it, and the body is inflated when that choice includes a coding the
// client handles.
TEST_F(HttpClientTest, ARequestsOwnCodingChoiceIsSentAndDecodedWhenTheClientCan) {
    client_->setResponseSerializer(std::make_shared<HttpResponseSerializer>());
    const std::string text(20000, 'z');
    ScriptedReply packed = ScriptedReply::text(text);
    packed.gzip = true;
    server_.on("GET", "/packed", packed);
    struct Case {
        std::optional<std::string> choice;  // the request's Accept-Encoding
        bool inflated;                      // the body arrives decoded
    } cases[] = {
        {std::nullopt, true},     // every coding the client decodes is offered
        {"gzip", true},           // a choice it decodes: sent as it is, decoded
        {"identity, gzip;q=0.5", true},
        {"compress", false},      // a choice it can't decode: the bytes as they come
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice.value_or("<none>"));
        const auto before = server_.requests().size();
        auto serializer = std::make_shared<platform::HttpRequestSerializer>();
        // Without a choice the header stays unset here, leaving the client to offer its own list.
        if (c.choice) serializer->setValueForHttpHeaderField(*c.choice, "Accept-Encoding");
        client_->setRequestSerializer(serializer);
        auto outcome = run("GET", server_.url("/packed"));
        ASSERT_TRUE(outcome->value) << outcome->error->description();
        const auto* body = outcome->value->asData();
        ASSERT_NE(body, nullptr);
        // Compares two truths: for "compress" the gzip bytes must come through untouched, so the
        // body has to differ from the text for the check to pass.
        EXPECT_EQ(*body == platform::Bytes(text.begin(), text.end()), c.inflated);
        auto recorded = server_.requests();
        // Exactly one more request: the client must not ask again with another coding when it
        // cannot decode the answer.
        ASSERT_EQ(recorded.size(), before + 1);
        auto sent = recorded.back().header("Accept-Encoding");
        ASSERT_TRUE(sent);
        if (c.choice) {
            EXPECT_EQ(*sent, *c.choice);
        }
        else EXPECT_NE(sent->find("gzip"), std::string::npos);
    }
}

TEST_F(HttpClientTest, ARequestCarriesNothingOfTheOneBeforeItOnAKeptHandle) {
    // One after the other, so that each request reuses the handle (and its
    // set-up) of the one before: every option one of them sets must be back
    // to none for the next (its method, body, coding choice, host mapping).
    client_->setResponseSerializer(std::make_shared<HttpResponseSerializer>());
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) server_.on(method, "/echo", ScriptedReply::text("ok"));
    struct Case {
        const char* method;
        std::string body;
        std::optional<std::string> coding;  // the request's Accept-Encoding
        bool byAddress;                     // the URL names the address, not a mapped host
    } cases[] = {
        {"POST", "a=1", std::nullopt, false},
        {"DELETE", "", std::nullopt, true},
        {"HEAD", "", std::nullopt, false},
        {"GET", "", "compress", true},
        {"PUT", "b=2", std::nullopt, false},
        {"GET", "", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Built by hand and sent as it is, so the request holds just the headers set below and no
        // parameter encoding takes part.
        platform::HttpRequest request;
        request.method = c.method;
        request.url = c.byAddress ? server_.addressUrl("/echo") : server_.url("/echo");
        request.body.assign(c.body.begin(), c.body.end());
        if (!c.body.empty()) request.headers.set("Content-Type", "application/x-www-form-urlencoded");
        if (c.coding) request.headers.set("Accept-Encoding", *c.coding);
        const auto before = server_.requests().size();
        auto outcome = std::make_shared<Outcome>();
        client_->send(request, recordSuccess(outcome), recordFailure(outcome));
        ASSERT_TRUE(awaitOutcome(outcome));
        ASSERT_TRUE(outcome->value) << outcome->error->description();
        auto recorded = server_.requests();
        ASSERT_EQ(recorded.size(), before + 1);
        const auto& sent = recorded.back();
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.body, c.body);
        if (c.body.empty()) {
            // With no body, leaving Content-Length out and sending 0 are both accepted; a length
            // left over from the request before would show here.
            EXPECT_EQ(sent.header("Content-Length").value_or("0"), "0");
        }
        auto coding = sent.header("Accept-Encoding");
        ASSERT_TRUE(coding);
        if (c.coding) {
            EXPECT_EQ(*coding, *c.coding);
        } else {
            // For the PUT this is where a "compress" left over from the GET before it would show:
            // the client's own offer, with gzip in it, must be back.
            EXPECT_NE(coding->find("gzip"), std::string::npos);
        }
    }
}

// Covers a port where nothing listens and a certificate the client has no ground to trust. Both
// have to arrive as errors with distinct codes.
TEST_F(HttpClientTest, ReportsConnectionAndTrustFailures) {
    auto refused = run("GET", "http://127.0.0.1:" + std::to_string(ombrik::test::unusedTcpPort()) + "/");
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(refused->error->domain(), UrlError::kDomain);
    EXPECT_EQ(refused->error->code(), UrlError::kCannotConnectToHost);
    EXPECT_TRUE(refused->onMainThread);

    server_.on("GET", "/", ScriptedReply::json("{}"));
    // The same URL succeeds first, so the later refusal can only come from the changed trust. It
    // also leaves a connection that may be kept.
    ASSERT_TRUE(run("GET", server_.url("/"))->value);

    LoopbackHttpsServer stranger;
    // Points the live client at another server's CA. The next request may not ride on the
    // connection made under the old trust, or it would succeed.
    tls_->setCaFile(stranger.caFile());
    auto untrusted = run("GET", server_.url("/"));
    ASSERT_TRUE(untrusted->error);
    EXPECT_EQ(untrusted->error->code(), UrlError::kServerCertificateUntrusted);
    // Still the one request from before: the refusal came before the second was sent.
    EXPECT_EQ(server_.requestCount(), 1u);
}

// Ends held requests in three ways: by timeout, by cancel and by the client going away. A manual
// clock steps over the 60-second default, so no real minute passes.
TEST_F(HttpClientTest, TimesOutOnTheSharedClockAndCancels) {
    ombrik::test::ManualTime time;
    ScriptedReply held = ScriptedReply::json("{}");
    held.hold = true;
    server_.on("POST", "/slow", held);

    auto outcome = std::make_shared<Outcome>();
    client_->POST(server_.url("/slow"), {}, recordSuccess(outcome), recordFailure(outcome));
    ASSERT_TRUE(server_.waitForRequests(1));
    time.advance(59);
    // At 59 seconds nothing may have happened yet, so here the run of the loop is expected to end
    // without an outcome.
    EXPECT_FALSE(time.runMainUntil([&] { return outcome->done; }, 0.1));
    // 59 and 2 make 61 seconds, just past the 60-second timeout.
    time.advance(2);
    ASSERT_TRUE(time.runMainUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->code(), UrlError::kTimedOut);

    auto cancelled = std::make_shared<Outcome>();
    auto task = client_->POST(server_.url("/slow"), {}, recordSuccess(cancelled), recordFailure(cancelled));
    // Counts the request that timed out as well, so two means that this one has arrived and is
    // being held.
    ASSERT_TRUE(server_.waitForRequests(2));
    EXPECT_EQ(client_->runningTaskCount(), 1u);
    task->cancel();
    ASSERT_TRUE(time.runMainUntil([&] { return cancelled->done; }));
    ASSERT_TRUE(cancelled->error);
    EXPECT_EQ(cancelled->error->code(), UrlError::kCancelled);
    EXPECT_EQ(task->state(), HttpTask::State::Completed);
    EXPECT_EQ(client_->runningTaskCount(), 0u);
    task->cancel();  // nothing more happens

    // Going away cancels what is still running.
    auto orphan = std::make_shared<Outcome>();
    client_->POST(server_.url("/slow"), {}, recordSuccess(orphan), recordFailure(orphan));
    ASSERT_TRUE(server_.waitForRequests(3));
    // The recorders hold the outcome and not the client, so dropping the fixture's pointer can end
    // it. The request in flight must still report to its callback and not fall silent.
    client_.reset();
    ASSERT_TRUE(time.runMainUntil([&] { return orphan->done; }));
    EXPECT_EQ(orphan->error->code(), UrlError::kCancelled);
    server_.releaseHeldReplies();
}

// Sends two requests back to back and swaps the response serializer between them, before the first
// outcome is awaited. Each reply must carry the tag of the serializer that was set when its
// request was sent.
TEST_F(HttpClientTest, EachRequestDecodesWithTheSerializersOfItsOwnMoment) {
    server_.on("GET", "/one", ScriptedReply::json(R"({"n":1})"));
    server_.on("GET", "/two", ScriptedReply::json(R"({"n":2})"));
    auto first = std::make_shared<Outcome>();
    auto second = std::make_shared<Outcome>();
    client_->setResponseSerializer(std::make_shared<TaggingSerializer>("first"));
    client_->GET(server_.url("/one"), {}, recordSuccess(first), recordFailure(first));
    client_->setResponseSerializer(std::make_shared<TaggingSerializer>("second"));
    client_->GET(server_.url("/two"), {}, recordSuccess(second), recordFailure(second));
    ASSERT_TRUE(awaitOutcome(first));
    ASSERT_TRUE(awaitOutcome(second));
    EXPECT_EQ(first->value->getString("tag"), "first");
    EXPECT_EQ(first->value->find("reply")->getInt("n"), 1);
    EXPECT_EQ(second->value->getString("tag"), "second");
}

// A cookie set by one host is stored and sent to another under the same domain, until the request
// serializer is told not to handle cookies.
TEST_F(HttpClientTest, CookiesGoBothWaysUnlessTheRequestOptsOut) {
    ScriptedReply login = ScriptedReply::json("{}");
    login.setCookies = {"serviceToken=st; Domain=iot.test; Path=/"};
    server_.on("GET", "/login", login);
    server_.on("GET", "/app/x", ScriptedReply::json("{}"));
    run("GET", server_.url("/login"));
    // The cookie was given for iot.test, so it also belongs to the subdomain sg.iot.test.
    run("GET", server_.url("/app/x", "sg.iot.test"));
    EXPECT_EQ(server_.requests().at(1).cookie("serviceToken"), "st");

    // Changes the client's current serializer in place, so it holds for the requests built from
    // here on.
    client_->requestSerializer()->setHttpShouldHandleCookies(false);
    run("GET", server_.url("/app/x"));
    EXPECT_TRUE(server_.requests().at(2).cookies.empty());
}

// Spreads 100 requests over two clients that share their settings and cookies, and over four
// serial queues. Each reply echoes its request's number, so a reply given to the wrong callback
// would be noticed.
TEST_F(HttpClientTest, AHundredParallelRequestsCompleteEachOnItsNamedQueue) {
    server_.setFallback([](const ombrik::test::RecordedRequest& r) {
        return ScriptedReply::json(R"({"i":)" + r.queryItem("i").value_or("-1") + "}");
    });
    std::vector<std::shared_ptr<DispatchQueue>> queues;
    for (int q = 0; q < 4; ++q) queues.push_back(DispatchQueue::serial("test.http." + std::to_string(q)));
    auto other = HttpClient::create(tls_, cookies_);
    std::vector<std::shared_ptr<HttpClient>> clients = {client_, other};

    constexpr int kRequests = 100;
    // Atomic because callbacks on the four queues can run at the same time.
    std::atomic<int> succeeded{0};
    std::atomic<int> onRightQueue{0};
    std::atomic<int> rightValue{0};
    platform::DispatchGroup group;
    for (int i = 0; i < kRequests; ++i) {
        // Entered before the send; a quick reply could otherwise leave the group before it had
        // been entered.
        group.enter();
        auto queue = queues[i % queues.size()];
        platform::HttpRequest request;
        request.url = server_.url("/n?i=" + std::to_string(i));
        // Request i goes to client i % 2 and queue i % 4, so the first client serves queues 0 and
        // 2 and the second 1 and 3. Request 7, for one, uses the second client and queue 3.
        clients[i % 2]->send(
            request,
            [&, i, queue](const std::shared_ptr<HttpTask>&, const Value& value) {
                ++succeeded;
                if (queue->isCurrent()) ++onRightQueue;
                if (value.getInt("i") == i) ++rightValue;
                // Comes last, so all the counters have been updated by the time the group's wait
                // returns.
                group.leave();
            },
            [&](const std::shared_ptr<HttpTask>&, const Error&) { group.leave(); }, nullptr, queue);
    }
    // Blocks the main thread, which is fine here because the callbacks run on the named queues and
    // do not need the main loop.
    ASSERT_TRUE(group.wait(30));
    EXPECT_EQ(succeeded, kRequests);
    EXPECT_EQ(onRightQueue, kRequests);
    EXPECT_EQ(rightValue, kRequests);
    EXPECT_EQ(server_.requestCount(), static_cast<std::size_t>(kRequests));
}

// The same client over plain HTTP. The store does hold a cookie, but it is marked secure and must
// stay out of an unencrypted request.
TEST(HttpClientPlain, WorksOverPlainHttpWithoutSecureCookies) {
    LoopbackHttpServer server;
    auto tls = std::make_shared<platform::TlsSettings>();
    auto cookies = std::make_shared<platform::CookieStore>();
    server.configure(*tls);
    platform::HttpCookie secret;
    secret.name = "secret";
    secret.value = "s";
    secret.domain = ".iot.test";
    secret.secure = true;
    cookies->setCookie(secret);
    server.on("GET", "/hosts", ScriptedReply::json(R"(["127.0.0.1"])"));
    auto client = HttpClient::create(tls, cookies);
    auto outcome = std::make_shared<Outcome>();
    client->GET(server.url("/hosts"), {}, recordSuccess(outcome), recordFailure(outcome));
    ASSERT_TRUE(awaitOutcome(outcome));
    ASSERT_TRUE(outcome->value);
    EXPECT_TRUE(outcome->value->isList());
    EXPECT_TRUE(server.requests().at(0).cookies.empty());
}


namespace {

// A URL protocol whose hook, which runs while the client sets the transfer
// up, sends a request of its own with the same client and cancels another
// task: the client's own work may not stall on either.
class SideWorkProtocol : public platform::UrlProtocol {
public:
    SideWorkProtocol(std::shared_ptr<HttpClient> client, std::string sideUrl, std::shared_ptr<HttpTask> victim,
                     std::shared_ptr<Outcome> side)
        : client_(std::move(client)), sideUrl_(std::move(sideUrl)), victim_(std::move(victim)),
          side_(std::move(side)) {}
    // The side request goes through the client while this protocol is still registered. Matching
    // just /marked keeps it from being caught as well, which would start another side request from
    // inside its own set-up.
    bool canInitWithRequest(const platform::HttpRequest& request) const override {
        return request.url.find("/marked") != std::string::npos;
    }
    std::shared_ptr<platform::UrlProtocolLoad> startLoading(platform::HttpRequest& request,
                                                            const platform::HttpRequest&) override {
        // The request comes in by reference, so this header goes out with it; the test looks for
        // it at the server.
        request.headers.set("X-Marked", "1");
        client_->GET(sideUrl_, {}, recordSuccess(side_), recordFailure(side_));
        victim_->cancel();
        return std::make_shared<platform::UrlProtocolLoad>();
    }

private:
    std::shared_ptr<HttpClient> client_;
    std::string sideUrl_;
    std::shared_ptr<HttpTask> victim_;
    std::shared_ptr<Outcome> side_;
};

// The CPU time (clock ticks) the process's HTTP I/O thread has used.
long ioThreadTicks() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // getline has already dropped the line end that comm carries, so the whole name can be
        // compared.
        if (name != "http.io") continue;
        std::ifstream statFile(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        // The thread name stands in parentheses and may itself hold spaces or a ')', so splitting
        // starts after the last one. Skipping ") " leaves the state letter as the first field,
        // which is field 3 of the line.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        // Numbered as Linux documents the stat line: starting at 3, the loop reaches field 14 for
        // user time and 15 for system time.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    }
    // No thread by that name; the caller checks for it, since a difference of two such results
    // would look like perfect idleness.
    return -1;
}

}  // namespace

TEST_F(HttpClientTest, WorkThatAUrlProtocolStartsWhileARequestIsSetUpRunsToo) {
    ScriptedReply held = ScriptedReply::json("{}");
    held.hold = true;
    server_.on("GET", "/slow", held);
    server_.on("GET", "/side", ScriptedReply::json(R"({"side":true})"));
    server_.on("GET", "/marked", ScriptedReply::json(R"({"marked":true})"));

    auto victim = std::make_shared<Outcome>();
    auto victimTask = client_->GET(server_.url("/slow"), {}, recordSuccess(victim), recordFailure(victim));
    // The task to be cancelled must be under way at the server, or the protocol's cancel would not
    // meet a running transfer.
    ASSERT_TRUE(server_.waitForRequests(1));
    auto side = std::make_shared<Outcome>();
    auto protocol = std::make_shared<SideWorkProtocol>(client_, server_.url("/side"), victimTask, side);
    // Registration is not tied to one client, so it covers just this one request. run() does not
    // leave the test on a failure, so the unregister below is reached.
    platform::UrlProtocol::registerClass(protocol);
    auto marked = run("GET", server_.url("/marked"));
    platform::UrlProtocol::unregisterClass(protocol);

    ASSERT_TRUE(marked->value) << marked->error->description();
    EXPECT_TRUE(marked->value->getBool("marked"));
    ASSERT_TRUE(awaitOutcome(side));
    ASSERT_TRUE(side->value) << side->error->description();
    EXPECT_TRUE(side->value->getBool("side"));
    ASSERT_TRUE(awaitOutcome(victim));
    ASSERT_TRUE(victim->error);
    EXPECT_EQ(victim->error->code(), UrlError::kCancelled);
    bool markedSeen = false;
    for (const auto& r : server_.requests()) {
        // Other requests were recorded too, in no fixed order, so the marked one is looked up by
        // its path.
        if (r.path == "/marked") markedSeen = r.header("X-Marked") == "1";
    }
    EXPECT_TRUE(markedSeen);
    EXPECT_EQ(client_->runningTaskCount(), 0u);
    server_.releaseHeldReplies();
}

// A body sink that holds the I/O thread (and with it the engine) until let go.
class HoldingSink : public platform::HttpBodySink {
public:
    bool beginBody(const platform::HttpResponse&) override { return true; }
    bool writeBody(const std::uint8_t*, std::size_t) override {
        // A body may come in several pieces. Just the first one signals and blocks; setting the
        // promise a second time would throw.
        if (!entered_.exchange(true)) {
            reached.set_value();
            // Blocks the thread that delivers the body. If release was already set, the wait
            // returns at once.
            release.get_future().wait();
        }
        return true;
    }
    std::promise<void> reached;
    std::promise<void> release;

private:
    std::atomic<bool> entered_{false};
};

// A request sent while the I/O thread is at work under the engine's lock (a
// handshake, a body sink) is handed over to it instead of waiting for it:
// the sender goes on at once, and the request goes out once the I/O thread
// is free.
TEST_F(HttpClientTest, ASendWhileTheIoThreadIsBusyDoesNotWaitForIt) {
    server_.on("GET", "/download", ScriptedReply::json(R"({"big":true})"));
    server_.on("GET", "/next", ScriptedReply::json(R"({"next":true})"));
    auto sink = std::make_shared<HoldingSink>();
    platform::HttpRequest download;
    download.url = server_.url("/download");
    download.bodySink = sink;
    auto first = std::make_shared<Outcome>();
    client_->send(std::move(download), recordSuccess(first), recordFailure(first));
    auto reached = sink->reached.get_future();
    // Once this is ready the I/O thread is inside the sink and stays there, so the send below
    // meets a busy engine for certain.
    ASSERT_EQ(reached.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    auto second = std::make_shared<Outcome>();
    // Sent from another thread, so a send that blocks does not take the test with it: this thread
    // can still time it and let the sink go.
    auto sent = std::async(std::launch::async, [&] {
        return client_->GET(server_.url("/next"), {}, recordSuccess(second), recordFailure(second));
    });
    const bool returned = sent.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Released before the result is judged. A blocked send could otherwise not end, and the future
    // from std::async waits for its thread when destroyed.
    sink->release.set_value();
    EXPECT_TRUE(returned) << "the send waited for the busy I/O thread";
    EXPECT_TRUE(sent.get());

    ASSERT_TRUE(awaitOutcome(first));
    ASSERT_TRUE(awaitOutcome(second));
    ASSERT_TRUE(second->value) << second->error->description();
    EXPECT_TRUE(second->value->getBool("next"));
    EXPECT_EQ(client_->runningTaskCount(), 0u);
}

// A server that closes a kept connection while the client holds it idle:
// the client notices without spinning and the next request goes out on a
// new connection.
TEST(HttpClientPlain, AKeptConnectionTheServerClosesIsLetGoQuietly) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then reads back which
    // port to put in the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/kept";
    // Each connection: one request answered as if kept alive, then closed.
    std::atomic<int> answered{0};
    // Answers two connections in turn, one request each. A plain socket is used so the test
    // decides exactly when the connection closes.
    std::thread server([&] {
        for (int connection = 0; connection < 2; ++connection) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            std::string received;
            char buffer[4096];
            // The blank line ends the head, and a GET has no body, so the whole request is in once
            // it appears.
            while (received.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                received.append(buffer, static_cast<std::size_t>(n));
            }
            // The connection's index is the reply, so n tells the test which connection answered:
            // 0 for the first, 1 for the second.
            const std::string body = "{\"n\":" + std::to_string(connection) + "}";
            // HTTP/1.1 without a Connection header means the connection persists, and the length
            // ends the body, so the client has reason to keep a connection that is about to close.
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body;
            // Counted before the reply goes out, so whoever has received the reply also sees the
            // count.
            ++answered;
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    });
    // Ends the server's wait for a connection that a failed check never made.
    struct Stop {
        std::thread& server;
        int listener;
        ~Stop() {
            ::shutdown(listener, SHUT_RDWR);
            // The shutdown makes a waiting accept return with an error, which ends the thread. The
            // listener is closed after the join, so its number cannot be reused while the thread
            // may still call accept on it.
            server.join();
            ::close(listener);
        }
    } stop{server, listener};

    auto client = HttpClient::create(std::make_shared<platform::TlsSettings>(),
                                      std::make_shared<platform::CookieStore>());
    auto first = std::make_shared<Outcome>();
    client->GET(url, {}, recordSuccess(first), recordFailure(first));
    ASSERT_TRUE(awaitOutcome(first));
    ASSERT_TRUE(first->value) << first->error->description();
    EXPECT_EQ(first->value->getInt("n"), 0);

    // The close reaches the idle connection; the I/O thread stays idle.
    const long before = ioThreadTicks();
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // At the usual 100 ticks a second, a thread spinning through the 300 ms would use about 30;
    // half of that leaves room for ordinary work such as handling the close.
    EXPECT_LT(ioThreadTicks() - before, 15) << "the I/O thread busied itself with a closed connection";

    auto second = std::make_shared<Outcome>();
    client->GET(url, {}, recordSuccess(second), recordFailure(second));
    ASSERT_TRUE(awaitOutcome(second));
    ASSERT_TRUE(second->value) << second->error->description();
    // The 1 proves that a second connection was made, and that the stale one caused no error the
    // caller could see.
    EXPECT_EQ(second->value->getInt("n"), 1);
    EXPECT_EQ(answered, 2);
}
