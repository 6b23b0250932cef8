// The asynchronous HTTP client's cost per request beside plain libcurl doing
// the same keep-alive form POST to the same loopback server, in the same run,
// the two taking turns request by request. Against two servers: a thin one
// (one thread per connection, the whole reply in one write, nothing
// recorded), where the client's own cost shows, and the tests' loopback
// server, which records every request. Prints each side's time per request
// and the ratio; run it with --benchmark_repetitions=5 to get the medians.
// With --switches N it first runs N requests of each side alone against the
// thin server and prints the context switches (voluntary / involuntary) a
// request cost each side, per thread: the caller, the HTTP I/O thread and
// the rest (the server's threads), and the process's processor time a
// request; --ours-only leaves the floor's requests out of that, for
// profiling our path.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "BenchRatio.h"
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

// A thin HTTP/1.1 server on 127.0.0.1: each connection on a thread of its
// own, reading a request's head and its Content-Length body and answering
// with one fixed JSON reply in a single write (no delay on the socket), so
// that the server's own cost under both clients is as small as it gets.
class ThinServer {
public:
    ThinServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::fprintf(stderr, "thin server: can't listen on 127.0.0.1\n");
            std::exit(1);
        }
        port_ = ntohs(address.sin_port);
        std::thread([this] {
            for (;;) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                std::thread([fd] { serve(fd); }).detach();
            }
        }).detach();
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    static void serve(int fd) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        static const std::string reply = [] {
            const std::string body = R"({"code":0,"result":{"ok":true}})";
            return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
        }();
        std::string pending;
        char buffer[16384];
        for (;;) {
            std::size_t headEnd;
            while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) return closeSocket(fd);
                pending.append(buffer, static_cast<std::size_t>(n));
            }
            std::size_t bodyLength = 0;
            auto at = pending.find("\r\nContent-Length:");
            if (at == std::string::npos) at = pending.find("\r\ncontent-length:");
            if (at != std::string::npos && at < headEnd) bodyLength = std::strtoul(pending.c_str() + at + 17, nullptr, 10);
            const std::size_t whole = headEnd + 4 + bodyLength;
            while (pending.size() < whole) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) return closeSocket(fd);
                pending.append(buffer, static_cast<std::size_t>(n));
            }
            pending.erase(0, whole);
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
                return closeSocket(fd);
            }
        }
    }
    static void closeSocket(int fd) { ::close(fd); }

    int listener_ = -1;
    std::uint16_t port_ = 0;
};

ThinServer& thinServer() {
    static auto* s = new ThinServer;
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

platform::HttpRequest formPost(const std::string& url) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    request.body.assign(kBody, kBody + std::char_traits<char>::length(kBody));
    return request;
}

// The two sides of one figure, posting to one URL: plain libcurl on an easy
// handle of its own, and the asynchronous client delivering to the caller's
// own queue (the main queue, whose run loop the caller runs until the reply
// is in), as the widget's callers wait for it.
class Sides {
public:
    explicit Sides(const std::string& url) : easy_(plainPost(url)), request_(formPost(url)) {
        client_->setResponseSerializer(std::make_shared<platform::HttpResponseSerializer>());
    }
    ~Sides() { curl_easy_cleanup(easy_); }
    Sides(const Sides&) = delete;
    Sides& operator=(const Sides&) = delete;

    bool floor() { return curl_easy_perform(easy_) == CURLE_OK; }
    bool ours() {
        bool done = false;
        bool ok = false;
        client_->send(
            request_, [&](const std::shared_ptr<platform::HttpTask>&, const platform::Value&) { ok = done = true; },
            [&](const std::shared_ptr<platform::HttpTask>&, const platform::Error&) { done = true; }, nullptr,
            queue_);
        loop_->runUntil([&] { return done; }, 10);
        return ok;
    }

private:
    CURL* easy_;
    const platform::HttpRequest request_;
    std::shared_ptr<platform::HttpClient> client_ = platform::HttpClient::create();
    std::shared_ptr<platform::DispatchQueue> queue_ = platform::DispatchQueue::main();
    std::shared_ptr<platform::RunLoop> loop_ = platform::RunLoop::main();
};

// Both clients in turn, one request each per iteration.
void interleavedPosts(benchmark::State& state, const std::string& url) {
    Sides sides(url);
    benchratio::Interleaved timer;
    for (auto _ : state) {
        bool plain = false;
        bool ok = false;
        timer.floor([&] { plain = sides.floor(); });
        timer.ours([&] { ok = sides.ours(); });
        if (!plain || !ok) {
            state.SkipWithError("request failed");
            break;
        }
    }
    timer.report(state);
}

void InterleavedThinServer(benchmark::State& state) { interleavedPosts(state, thinServer().url("/app/home/rpc")); }
BENCHMARK(InterleavedThinServer)->UseRealTime();

void InterleavedTestServer(benchmark::State& state) {
    interleavedPosts(state, server().addressUrl("/app/home/rpc"));
}
BENCHMARK(InterleavedTestServer)->UseRealTime();

void AsyncClientPostWithSerializers(benchmark::State& state) {
    // The full road, against the thin server: form serializer in, JSON
    // serializer out, the reply on a queue of its own.
    const std::string url = thinServer().url("/app/home/rpc");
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

// Context switches of the process's threads, summed by kind of thread.
struct Switches {
    long long voluntary[3] = {0, 0, 0};    // caller, HTTP I/O thread, the rest
    long long involuntary[3] = {0, 0, 0};
};

Switches switchesNow() {
    Switches total;
    const long long self = ::gettid();
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return total;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        std::string name;
        long long voluntary = 0;
        long long involuntary = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) voluntary = std::atoll(line.c_str() + 24);
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) involuntary = std::atoll(line.c_str() + 27);
        }
        const int kind = std::atoll(entry->d_name) == self ? 0 : name == "http.io" ? 1 : 2;
        total.voluntary[kind] += voluntary;
        total.involuntary[kind] += involuntary;
    }
    ::closedir(tasks);
    return total;
}

// Runs `requests` requests of one side and prints the switches each cost.
template <class Request>
void countSwitches(const char* side, int requests, Request request) {
    for (int i = 0; i < 50; ++i) request();  // connection up, threads started
    const Switches before = switchesNow();
    timespec cpuBegan{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBegan);
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) request();
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
    timespec cpuEnded{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnded);
    const double cpuUs =
        (cpuEnded.tv_sec - cpuBegan.tv_sec) * 1e6 + (cpuEnded.tv_nsec - cpuBegan.tv_nsec) / 1e3;
    const Switches after = switchesNow();
    std::printf("%-6s %6.1f us a request (processor %.1f us); switches a request (voluntary/involuntary): caller %.2f/%.2f, "
                "http.io %.2f/%.2f, others %.2f/%.2f\n",
                side, us / requests, cpuUs / requests, (after.voluntary[0] - before.voluntary[0]) / double(requests),
                (after.involuntary[0] - before.involuntary[0]) / double(requests),
                (after.voluntary[1] - before.voluntary[1]) / double(requests),
                (after.involuntary[1] - before.involuntary[1]) / double(requests),
                (after.voluntary[2] - before.voluntary[2]) / double(requests),
                (after.involuntary[2] - before.involuntary[2]) / double(requests));
}

void printSwitches(int requests, bool oursOnly) {
    Sides sides(thinServer().url("/app/home/rpc"));
    for (int round = 0; round < 2; ++round) {
        if (!oursOnly) countSwitches("floor", requests, [&] { sides.floor(); });
        countSwitches("ours", requests, [&] { sides.ours(); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    bool oursOnly = false;
    int switches = 0;
    for (int i = 1; i < argc;) {
        int used = 0;
        if (std::strcmp(argv[i], "--ours-only") == 0) {
            oursOnly = true;
            used = 1;
        } else if (std::strcmp(argv[i], "--switches") == 0 && i + 1 < argc) {
            switches = std::max(1, std::atoi(argv[i + 1]));
            used = 2;
        }
        if (used == 0) {
            ++i;
            continue;
        }
        for (int j = i; j + used < argc; ++j) argv[j] = argv[j + used];
        argc -= used;
    }
    if (switches > 0) printSwitches(switches, oursOnly);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchratio::Reporter reporter;
    reporter.interleaved("InterleavedThinServer",
                         "asynchronous client / plain libcurl per keep-alive POST, thin server", 1.3);
    reporter.interleaved("InterleavedTestServer",
                         "asynchronous client / plain libcurl per keep-alive POST, the tests' recording server", 0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    std::_Exit(0);  // the thin server's threads stay up to the end
}
