// The asynchronous HTTP client's cost per request beside plain libcurl doing
// the same keep-alive form POST to the same loopback server, in the same run.
// Prints the ratio at the end; the aim is no more than 1.2 times plain libcurl.
// The interleaved benchmark is the one to read on a busy machine; run it with
// --benchmark_repetitions=5 to get the median of five.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/RunLoop.h"
#include "testing/LoopbackHttpServer.h"

namespace {

constexpr const char* kBody = "data=%7B%22did%22%3A%22123%22%7D&rc4_hash__=abc&signature=def&_nonce=ghi";

ombrik::test::LoopbackHttpServer& server() {
    static auto* s = [] {
        ombrik::test::ScriptedHttpServer::Options options;
        options.hostNames = {"127.0.0.1"};
        auto* made = new ombrik::test::LoopbackHttpServer(options);
        made->on("POST", "/app/home/rpc", ombrik::test::ScriptedReply::json(R"({"code":0,"result":{"ok":true}})"));
        return made;
    }();
    return *s;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// A bare libcurl handle posting the benchmark body to `url`, its reply
// discarded.
CURL* plainPost(const std::string& url) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    return easy;
}

void PlainLibcurlPost(benchmark::State& state) {
    const std::string url = server().addressUrl("/app/home/rpc");
    CURL* easy = plainPost(url);
    for (auto _ : state) {
        if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("request failed");
    }
    curl_easy_cleanup(easy);
}
BENCHMARK(PlainLibcurlPost)->UseRealTime();

void AsyncClientPost(benchmark::State& state) {
    std::string url = server().addressUrl("/app/home/rpc");
    auto client = platform::HttpClient::create();
    client->setResponseSerializer(std::make_shared<platform::HttpResponseSerializer>());
    auto queue = platform::DispatchQueue::serial("bench.http");
    platform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    request.body.assign(kBody, kBody + std::char_traits<char>::length(kBody));
    for (auto _ : state) {
        platform::DispatchSemaphore done;
        bool ok = false;
        client->send(
            request,
            [&](const std::shared_ptr<platform::HttpTask>&, const platform::Value&) {
                ok = true;
                done.signal();
            },
            [&](const std::shared_ptr<platform::HttpTask>&, const platform::Error&) { done.signal(); }, nullptr,
            queue);
        done.wait();
        if (!ok) state.SkipWithError("request failed");
    }
}
BENCHMARK(AsyncClientPost)->UseRealTime();

void AsyncClientPostWithSerializers(benchmark::State& state) {
    // The full road: form serializer in, JSON serializer out.
    std::string url = server().addressUrl("/app/home/rpc");
    auto client = platform::HttpClient::create();
    client->setCompletionQueue(platform::DispatchQueue::serial("bench.http.json"));
    platform::Value params;
    params["data"] = R"({"did":"123"})";
    params["rc4_hash__"] = "abc";
    params["signature"] = "def";
    params["_nonce"] = "ghi";
    for (auto _ : state) {
        platform::DispatchSemaphore done;
        bool ok = false;
        client->POST(
            url, params,
            [&](const std::shared_ptr<platform::HttpTask>&, const platform::Value&) {
                ok = true;
                done.signal();
            },
            [&](const std::shared_ptr<platform::HttpTask>&, const platform::Error&) { done.signal(); });
        done.wait();
        if (!ok) state.SkipWithError("request failed");
    }
}
BENCHMARK(AsyncClientPostWithSerializers)->UseRealTime();

// Both clients in turn, one request each per iteration, so that a change in
// the machine's load during the run touches both alike; reports each one's
// time per request and their ratio as counters. The asynchronous client
// delivers to the caller's own queue (the main queue, whose run loop the
// caller runs until the reply is in), as the widget's callers wait for it.
void InterleavedRatio(benchmark::State& state) {
    const std::string url = server().addressUrl("/app/home/rpc");
    CURL* easy = plainPost(url);
    auto client = platform::HttpClient::create();
    client->setResponseSerializer(std::make_shared<platform::HttpResponseSerializer>());
    auto queue = platform::DispatchQueue::main();
    auto loop = platform::RunLoop::main();
    platform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    request.body.assign(kBody, kBody + std::char_traits<char>::length(kBody));

    using Clock = std::chrono::steady_clock;
    Clock::duration plain{};
    Clock::duration async{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        curl_easy_perform(easy);
        auto t1 = Clock::now();
        bool done = false;
        client->send(
            request, [&](const std::shared_ptr<platform::HttpTask>&, const platform::Value&) { done = true; },
            [&](const std::shared_ptr<platform::HttpTask>&, const platform::Error&) { done = true; }, nullptr,
            queue);
        loop->runUntil([&] { return done; }, 10);
        auto t2 = Clock::now();
        plain += t1 - t0;
        async += t2 - t1;
    }
    curl_easy_cleanup(easy);
    double n = static_cast<double>(state.iterations());
    state.counters["plain_us"] = std::chrono::duration<double, std::micro>(plain).count() / n;
    state.counters["async_us"] = std::chrono::duration<double, std::micro>(async).count() / n;
    state.counters["ratio"] = static_cast<double>(async.count()) / static_cast<double>(plain.count());
}
BENCHMARK(InterleavedRatio)->UseRealTime();

// Keeps each benchmark's time per iteration to print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto ratio = run.counters.find("ratio");
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                perRequest[run.run_name.function_name] = run.GetAdjustedRealTime();
                if (ratio != run.counters.end() && !haveMedian) interleavedRatio = ratio->second.value;
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
                       ratio != run.counters.end()) {
                // With --benchmark_repetitions, the median of the repetitions.
                interleavedRatio = ratio->second.value;
                haveMedian = true;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perRequest;
    double interleavedRatio = 0;
    bool haveMedian = false;
};

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto plain = reporter.perRequest.find("PlainLibcurlPost");
    if (plain != reporter.perRequest.end() && plain->second > 0) {
        for (const char* name : {"AsyncClientPost", "AsyncClientPostWithSerializers"}) {
            auto it = reporter.perRequest.find(name);
            if (it == reporter.perRequest.end()) continue;
            std::printf("%s / PlainLibcurlPost = %.2f (aim: no more than 1.2)\n", name, it->second / plain->second);
        }
    }
    if (reporter.interleavedRatio > 0) {
        std::printf("interleaved: asynchronous client / plain libcurl = %.2f (aim: no more than 1.2)\n",
                    reporter.interleavedRatio);
    }
    benchmark::Shutdown();
    return 0;
}
