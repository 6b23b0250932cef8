// The third API: a job started against the simulator and polled on the
// manual clock to its result, to its retry limit and to failures.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>

#include "cloud/QZThirdAPIMessages.h"
#include "cloud/tests/CloudSimFixture.h"
#include "testing/ManualTime.h"

namespace cloud_test {
namespace {

// Both callbacks raise the same counter, so calls == 1 means the job ended exactly once, whichever
// way. result is set only on success and error only on failure.
struct JobOutcome {
    int calls = 0;
    bool succeeded = false;
    std::shared_ptr<QZThirdAPIResultResponse> result;
    platform::Error error;
};

// Seconds since the epoch with their fraction, used as the starting point of the manual clock.
double realNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ThirdAPITest : public CloudSimTest {
protected:
    void SetUp() override {
        CloudSimTest::SetUp();
        // A failed ASSERT in the base set-up only leaves that function, so without this check the
        // code below would go on with a fixture that is not ready.
        if (HasFatalFailure()) return;
        handOff("1000001");
        // Made last, and dropped first in TearDown, so the base set-up, handOff and the base
        // tear-down all run without the manual clock.
        time_.emplace(realNow());
    }
    void TearDown() override {
        time_.reset();
        CloudSimTest::TearDown();
    }

    // Starts a job and runs it to its end: each reply is awaited in real
    // time, each poll's wait is passed on the manual clock. Answers the waits.
    std::vector<double> run(const std::shared_ptr<JobOutcome>& outcome) {
        platform::Value params = platform::Value::dictionary();
        params.set("scene", platform::Value(std::string("night")));
        QZNetworkEngine::sharedInstance()->sendThirdPartyAsyncRequestParams(
            params, "app-9", {"d1", "d2"},
            [outcome](const std::shared_ptr<QZThirdAPIResultResponse>& result) {
                ++outcome->calls;
                outcome->succeeded = true;
                outcome->result = result;
            },
            [outcome](const platform::Error& error) {
                ++outcome->calls;
                outcome->error = error;
            });
        std::vector<double> waits;
        auto main = platform::RunLoop::main();
        // The job's polls wait at most 20 s here. A timer due later is not the
        // job's (an earlier test in this process may have left one on the main
        // loop), and moving the clock to it while a request is out would time
        // the request out.
        const double longestPoll = 30;
        // Each round covers one poll: wait until the job has ended or has set its next timer, note
        // how far off that timer is, then move the clock there so that it fires.
        while (outcome->calls == 0) {
            const bool moved = time_->runMainUntil(
                [&] { return outcome->calls > 0 || main->nextTimerDate() - time_->now() <= longestPoll; }, 10.0);
            EXPECT_TRUE(moved);
            // Leaves without a callback when nothing came in time; calls is then 0, and the
            // caller's own check on it fails too.
            if (!moved || outcome->calls > 0) break;
            const double wait = main->nextTimerDate() - time_->now();
            waits.push_back(wait);
            // Moves by the exact distance to the timer, so the recorded waits are the delays the
            // engine chose, not measured times.
            time_->runFor(wait);
            // Ends the loop after 51 waits, so a job that never stops polling cannot hang the
            // test.
            if (waits.size() > 50) break;
        }
        // Gives a second callback the chance to run and be counted.
        drain();
        return waits;
    }

    // Reads the log in the order the polls were made. A poll without the field shows up as 0,
    // which none of the expected lists contains.
    std::vector<std::int64_t> retryTimesSent() const {
        std::vector<std::int64_t> sent;
        for (const auto& entry : requests("cloud", "/app/third/api_result")) {
            sent.push_back(entry["params"].value("retry_time", std::int64_t{0}));
        }
        return sent;
    }

    // Optional so that SetUp and TearDown can decide when the manual clock exists.
    std::optional<ombrik::test::ManualTime> time_;
};

TEST_F(ThirdAPITest, PollsWithBackoffUntilTheRetryLimit) {
    // With readyAfter at -1 the job does not become ready, so only the retry limit can end it.
    sim_->setThirdApi(Json{{"interval", 3}, {"maxRetry", 5}, {"readyAfter", -1}});
    auto outcome = std::make_shared<JobOutcome>();
    const std::vector<double> waits = run(outcome);
    // The three shortened waits 0.5, 1 and 2 all send retry_time 1. Only the waits at the full
    // interval raise it, to 2, 3, 4 and 5, so a limit of 5 allows seven polls here.
    EXPECT_EQ(waits, (std::vector<double>{0.5, 1, 2, 3, 3, 3, 3}));
    EXPECT_EQ(retryTimesSent(), (std::vector<std::int64_t>{1, 1, 1, 2, 3, 4, 5}));
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_FALSE(outcome->succeeded);
    EXPECT_EQ(outcome->error.domain(), QZNetworkEngine::kRemoteErrorDomain);
    EXPECT_EQ(outcome->error.code(), -17);

    const Json first = requests("cloud", "/app/third/api");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["params"]["app_id"], "app-9");
    EXPECT_EQ(first[0]["params"]["dids"], Json::array({"d1", "d2"}));
    EXPECT_EQ(first[0]["params"]["params"]["scene"], "night");
}

TEST_F(ThirdAPITest, ALongIntervalWaitsItWholeAndTheResultEndsTheJob) {
    // Two polls are answered "not ready" and the third brings the result. That is also the last
    // poll a limit of 3 permits, so a result arriving at the limit still counts as success.
    sim_->setThirdApi(Json{{"interval", 20}, {"maxRetry", 3}, {"readyAfter", 2}});
    auto outcome = std::make_shared<JobOutcome>();
    EXPECT_EQ(run(outcome), (std::vector<double>{20, 20, 20}));
    EXPECT_EQ(retryTimesSent(), (std::vector<std::int64_t>{1, 2, 3}));
    ASSERT_EQ(outcome->calls, 1);
    ASSERT_TRUE(outcome->succeeded) << outcome->error.description();
    const platform::Value& result = outcome->result->result;
    // The result carries the app id that run() started the job with, which ties the reply to this
    // job.
    EXPECT_EQ(QZSafeDictionary::safeDict(result).stringForKey("app_id"), std::optional<std::string>("app-9"));
}

TEST_F(ThirdAPITest, OutcomesOtherThanNotReadyEndTheJobAtOnce) {
    struct Case {
        const char* name;
        Json config;
        Json fault;  // on the result path, when an object
        // Requests expected on the result path; 0 means the job ended on the first reply and never
        // polled.
        std::size_t polls;
        std::string domain;
        std::int64_t code;
    };
    // For a refused reply the server's message becomes the error's domain and its code the error's
    // code. The interval "4" given as text is accepted, since that job does go on to poll. In the
    // last row skip lets one poll through and the second gets the 503, which ends the job although
    // the limit of 9 is far off.
    const Case cases[] = {
        {"interval 0", Json{{"interval", 0}, {"maxRetry", 3}}, nullptr, 0, "server interval illegal", -1100},
        {"interval not a number", Json{{"interval", Json::array({1})}, {"maxRetry", 3}}, nullptr, 0,
         "server interval illegal", -1100},
        {"first reply refused", Json{{"firstCode", 4}, {"message", "no such app"}}, nullptr, 0, "no such app", 4},
        {"result refused", Json{{"interval", "4"}, {"maxRetry", 3}, {"readyAfter", 0}, {"resultCode", 5},
                                {"message", "job failed"}},
         nullptr, 1, "job failed", 5},
        {"limit 0 still polls once", Json{{"interval", 1}, {"maxRetry", 0}, {"readyAfter", -1}}, nullptr, 1,
         "OmbrikNetworkErrorRemote", -17},
        {"transport failure", Json{{"interval", 1}, {"maxRetry", 9}, {"readyAfter", -1}},
         Json{{"service", "cloud"}, {"path", "/app/third/api_result"}, {"status", 503}, {"skip", 1}}, 2,
         "HttpResponseSerializationErrorDomain", -1011},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->clearRequests();
        sim_->clearFaults();
        // A row names only the settings it cares about, so the codes and the message are put back
        // first; otherwise firstCode 4 from one row could refuse the job of the next.
        sim_->setThirdApi(Json{{"firstCode", 0}, {"resultCode", 0}, {"message", "ok"}});
        sim_->setThirdApi(c.config);
        std::string error;
        if (c.fault.is_object()) {
            ASSERT_TRUE(sim_->addFault(c.fault, &error)) << error;
        }
        auto outcome = std::make_shared<JobOutcome>();
        run(outcome);
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->succeeded);
        EXPECT_EQ(outcome->error.domain(), c.domain);
        EXPECT_EQ(outcome->error.code(), c.code);
        // Also shows that no poll was sent once the job had ended.
        EXPECT_EQ(requests("cloud", "/app/third/api_result").size(), c.polls);
    }
}

TEST(ThirdAPIDelay, FollowsTheBackoffTable) {
    struct Case {
        float interval;
        std::int64_t realTime;
        float delay;
    };
    const Case cases[] = {{3, 1, 0.5f}, {3, 2, 1}, {3, 3, 2},    {3, 4, 3},   {5, 1, 0.5f},
                          {5, 4, 4},    {5, 5, 5}, {6, 1, 6},    {20, 3, 20}, {0.2f, 1, 0.2f}};
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(QZNetworkEngine::thirdAPIDelay(c.interval, c.realTime), c.delay)
            << c.interval << " " << c.realTime;
    }
}

TEST(ThirdAPIMessages, ReadTheirFieldsTyped) {
    auto reply = [](const char* json) { return QZSafeDictionary::safeDict(platform::Value::fromJson(json).value()); };
    auto first = QZThirdAPIFirstResponse::responseWithJSONObject(
        reply(R"({"code": 0, "result": {"sid": "7", "interval": "2.5", "max_retry": 4}})"));
    // Numbers sent as text are converted, here "7" and "2.5".
    EXPECT_EQ(first->sid, 7);
    EXPECT_FLOAT_EQ(first->interval, 2.5f);
    EXPECT_EQ(first->maxRetry, 4);
    auto odd = QZThirdAPIFirstResponse::responseWithJSONObject(reply(R"({"code": 0, "result": {"interval": {}}})"));
    // An interval of the wrong type reads as 0, the value for which a job fails with "server
    // interval illegal" in the table above.
    EXPECT_EQ(odd->interval, 0);
    auto result = QZThirdAPIResultResponse::responseWithJSONObject(reply(R"({"code": 0, "result": [1, 2]})"));
    // The result is kept as it came, whatever its JSON type; here it is an array, not a
    // dictionary.
    EXPECT_EQ(result->result, platform::Value::fromJson("[1, 2]").value());

    QZThirdAPIResultRequest request;
    // Fields that were not set are left out, not sent as 0.
    EXPECT_EQ(request.jsonObject(), platform::Value::dictionary());
    request.sid = 7;
    request.retryTime = 1;
    EXPECT_EQ(request.jsonObject(), platform::Value::fromJson(R"({"sid": 7, "retry_time": 1})").value());
}

}  // namespace
}  // namespace cloud_test
