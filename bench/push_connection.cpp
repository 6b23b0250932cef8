// Pushes from the push server simulator's send API to the application's
// delegate over a live push connection on loopback (stream, manager,
// channel: Base64, RC4, Thrift decoding, acknowledgement, duplicate filter,
// delivery on the main queue) beside the floor under it: the same stanzas
// written on one end of a bare loopback TCP connection and read on the other
// (one thread, both ends non-blocking). Every stanza is encoded before the
// timed loop, each with an id of its own, and written on both sides a batch
// at a time; the two sides take turns, a batch each per iteration. Prints
// each side's time per push, their ratio and the client's resident memory
// while its connection sits idle; with --thread-times, also each thread's
// processor time per push on our side's turns; with --ours-only, our side's
// turns alone (the raw pair never carries a batch), for profiling our path.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchRatio.h"

#include "ZoPushSDK/WBXmppConnector.h"
#include "ZoPushSDK/ZoPushSDKDelegate.h"
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "ZoPushSDK/ZoPushXmppChannel.h"
#include "platform/DeviceFacts.h"
#include "platform/NetworkFacts.h"
#include "platform/RunLoop.h"
#include "push-sim/stream/StreamSimulator.h"
#include "testing/Sandbox.h"

namespace {

constexpr const char* kAddress = "127.0.24.1";
constexpr const char* kUserSecurity = "c2VjcmV0LXNlY3VyaXR5";
constexpr int kBatch = 100;
constexpr int kIterations = 20;

class CountingDelegate : public ZoPushSDKDelegate {
public:
    void zoPushReceiveNotification(const platform::Value&) override { ++count; }
    std::atomic<std::size_t> count{0};
};

struct Rig {
    ombrik::test::Sandbox sandbox;
    std::unique_ptr<pushsim::StreamSimulator> server;
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
    std::shared_ptr<ZoPushXmppChannel> channel = std::make_shared<ZoPushXmppChannel>();
    std::shared_ptr<WBXmppConnector> connector;
    long idleRssKb = 0;
};

long residentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

Rig& rig() {
    static Rig* made = [] {
        auto* r = new Rig;
        using P = ZoPushSDKPreferenceUtil;
        r->sandbox.setInfo("ZoSDKAppID", platform::Value(std::string("123")));
        r->sandbox.setInfo("ZoPushXMPPDomain", platform::Value(std::string("push.test")));
        r->sandbox.setInfo("ZoPushXMPPHost", platform::Value(std::string(kAddress)));
        // The resolver is not there: its request fails and changes nothing.
        r->sandbox.setInfo("ZoPushHostResolver", platform::Value(std::string("127.0.24.2:1")));
        platform::DeviceFacts::setShared(std::make_shared<platform::FakeDeviceFacts>());
        platform::NetworkFacts::setShared(std::make_shared<platform::FakeNetworkFacts>());
        P::setKeyStringValue(P::kUserId, std::string("u1"));
        P::setKeyStringValue(P::kUserSecurity, std::string(kUserSecurity));
        P::setKeyStringValue(P::kUserToken, std::string("tok"));
        P::setKeyStringValue(P::kRegId, std::string("reg"));  // no registration on the connection
        pushsim::StreamScript script;
        script.domain = "push.test";
        script.userSecurity = kUserSecurity;
        // It reads and records every acknowledgement; the elements' text is
        // not kept, so that its memory doesn't grow with the run.
        script.recordElements = false;
        r->server = std::make_unique<pushsim::StreamSimulator>(pushsim::StreamSimulator::Options{kAddress, 5222, std::nullopt}, script);
        r->connector = WBXmppConnector::initWithJID(XMPPJID("u1", "push.test", P::getStringWithKey(P::kResourceId).value_or("r")));
        r->channel->setObjXmppConnector(r->connector);
        r->channel->setObjConnectDelegate(r->delegate);
        r->connector->addChannel(r->channel);
        r->connector->connectServer();
        platform::RunLoop::main()->runUntil([&] { return r->connector->state() == WBXmppConnector::kOnline; }, 10.0);
        if (r->connector->state() != WBXmppConnector::kOnline) {
            std::fprintf(stderr, "push connection did not come up\n");
            std::exit(1);
        }
        platform::RunLoop::main()->runUntil([] { return false; }, 0.5);  // let it settle
        r->idleRssKb = residentKb();
        return r;
    }();
    return *made;
}

// Processor time of each of this process's threads (by name), in
// nanoseconds, read from /proc around our side's turns only (with
// --thread-times): where a push's time goes, the simulator's thread included.
class ThreadTimes {
public:
    struct Use {
        std::string name;
        long long ns = 0;
        long long waitedNs = 0;  // runnable, waiting for a processor
        long long runs = 0;      // times it was put on a processor
    };
    using Sample = std::map<int, Use>;
    static Sample now() {
        Sample out;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            const int tid = std::atoi(entry.path().filename().c_str());
            std::ifstream stat(entry.path() / "schedstat");
            Use use;
            stat >> use.ns >> use.waitedNs >> use.runs;
            std::ifstream comm(entry.path() / "comm");
            std::getline(comm, use.name);
            out[tid] = std::move(use);
        }
        return out;
    }
    // The calling thread's own processor time (its reading of /proc left out).
    static long long ownNs() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
    }
    void add(const Sample& before, const Sample& after, long long mainSpent) {
        for (const auto& [tid, use] : after) {
            auto was = before.find(tid);
            const bool main = tid == mainTid_;
            Use& total = totals_[main ? "main thread (delegate calls)" : use.name];
            total.ns += main ? mainSpent : use.ns - (was == before.end() ? 0 : was->second.ns);
            total.runs += use.runs - (was == before.end() ? 0 : was->second.runs);
            total.waitedNs += use.waitedNs - (was == before.end() ? 0 : was->second.waitedNs);
        }
    }
    void print(double pushes) const {
        std::printf("on our side's turns, per push, by thread: processor time, time runnable but waiting for a "
                    "processor, times scheduled\n");
        for (const auto& [name, use] : totals_) {
            if (use.runs == 0) continue;
            std::printf("  %-30s %6.2f us %6.2f us %6.2f\n", name.c_str(), static_cast<double>(use.ns) / pushes / 1e3,
                        static_cast<double>(use.waitedNs) / pushes / 1e3, static_cast<double>(use.runs) / pushes);
        }
    }

private:
    const int mainTid_ = static_cast<int>(::gettid());
    std::map<std::string, Use> totals_;
};

ThreadTimes& threadTimes() {
    static ThreadTimes times;
    return times;
}
std::atomic<long long> pushesTimed{0};
// --thread-times: reads them around each of our side's turns (off by
// default: reading /proc between the turns would disturb the floor's).
bool accountThreads = false;
// --ours-only: the floor's turns are left out (see the file comment).
bool oursOnly = false;
std::chrono::steady_clock::duration oursOnlyTime{};
long long pushesDelivered = 0;

// The batches of stanzas both sides write, each push with a stanza id of its own.
std::vector<std::string> encodedBatches() {
    pushsim::PushSpec push;
    push.messageId = "bench";
    push.createAt = 1700000000000;
    push.description = "Door opened";
    push.extra = {{"badge", "1"}, {"did", "12345"}};
    std::vector<std::string> batches(kIterations);
    for (auto& batch : batches) {
        for (int i = 0; i < kBatch; ++i) {
            push.stanzaId = pushsim::PushFrames::freshStanzaId();
            batch += pushsim::PushFrames::pushStanza(push, kUserSecurity, ':', "push.test", "");
        }
    }
    return batches;
}

// A loopback TCP pair: the batch written on one end and read on the other by
// one thread, both ends non-blocking.
class RawPair {
public:
    RawPair() {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.24.3", &addr.sin_addr);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        writer_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(writer_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        reader_ = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        for (int fd : {writer_, reader_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~RawPair() {
        ::close(reader_);
        ::close(writer_);
    }
    bool carry(const std::string& batch) {
        std::size_t sent = 0;
        std::size_t got = 0;
        while (got < batch.size()) {
            pollfd fds[2] = {{reader_, POLLIN, 0}, {writer_, static_cast<short>(sent < batch.size() ? POLLOUT : 0), 0}};
            if (::poll(fds, 2, 5000) <= 0) return false;
            if (sent < batch.size() && (fds[1].revents & POLLOUT)) {
                ssize_t n = ::send(writer_, batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<std::size_t>(n);
            }
            if (fds[0].revents & POLLIN) {
                ssize_t n = ::recv(reader_, buffer_.data(), buffer_.size(), 0);
                if (n <= 0) return false;
                got += static_cast<std::size_t>(n);
            }
        }
        return true;
    }

private:
    int writer_ = -1;
    int reader_ = -1;
    std::vector<char> buffer_ = std::vector<char>(1 << 16);
};

void BM_PushesInterleaved(benchmark::State& state) {
    Rig& r = rig();
    const std::vector<std::string> batches = encodedBatches();
    RawPair raw;
    benchratio::Interleaved timer;
    std::size_t next = 0;
    std::size_t acksDue = r.server->clientActionCount();
    for (auto _ : state) {
        const std::string& batch = batches[next++ % batches.size()];
        // Our side's turn ends when its pushes are delivered, while their
        // acknowledgements are still on their way: the floor's turn starts
        // once the simulator has read them all, so that it never runs beside
        // what is left of ours.
        // The main thread stays on its processor meanwhile (it yields rather
        // than sleeps), as it is when it has just finished our side's turn.
        const auto settleBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (r.server->clientActionCount() < acksDue) {
            if (std::chrono::steady_clock::now() > settleBy) {
                state.SkipWithError("acknowledgements did not all arrive");
                return;
            }
            std::this_thread::yield();
        }
        bool carried = oursOnly;
        if (!oursOnly) timer.floor([&] { carried = raw.carry(batch); });
        if (!carried) {
            state.SkipWithError("the raw pair failed");
            return;
        }
        bool delivered = false;
        const auto before = accountThreads ? ThreadTimes::now() : ThreadTimes::Sample{};
        const long long mainBefore = accountThreads ? ThreadTimes::ownNs() : 0;
        const auto oursStarted = std::chrono::steady_clock::now();
        timer.ours([&] {
            const std::size_t target = r.delegate->count + kBatch;
            if (!r.server->sendRaw(batch)) return;
            delivered = platform::RunLoop::main()->runUntil([&] { return r.delegate->count >= target; }, 30.0);
        });
        oursOnlyTime += std::chrono::steady_clock::now() - oursStarted;
        if (accountThreads) {
            const long long mainSpent = ThreadTimes::ownNs() - mainBefore;
            threadTimes().add(before, ThreadTimes::now(), mainSpent);
            pushesTimed += kBatch;
        }
        if (!delivered) {
            state.SkipWithError("pushes did not all arrive");
            return;
        }
        acksDue += kBatch;
        pushesDelivered += kBatch;
    }
    timer.report(state, kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PushesInterleaved)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc;) {
        const std::string_view arg(argv[i]);
        if (arg == "--thread-times") accountThreads = true;
        else if (arg == "--ours-only") oursOnly = true;
        else {
            ++i;
            continue;
        }
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchratio::Reporter reporter;
    reporter.interleaved("BM_PushesInterleaved",
                         "a push to the delegate / the same frames read raw on a TCP pair, per push", 10);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (oursOnly && pushesDelivered > 0)
        std::printf("ours only (no floor turns), the mean of every turn: %.1f us a push\n",
                    std::chrono::duration<double, std::micro>(oursOnlyTime).count() / static_cast<double>(pushesDelivered));
    std::printf("client resident memory with the connection idle: %.1f MB\n", rig().idleRssKb / 1024.0);
    if (pushesTimed > 0) threadTimes().print(static_cast<double>(pushesTimed));
    benchmark::Shutdown();
    std::fflush(stdout);
    std::_Exit(0);  // the connection's threads stay up to the end
}
