// Pushes from the push server simulator's send API to the application's
// delegate over a live push connection on loopback (stream, manager,
// channel: Base64, RC4, Thrift decoding, acknowledgement, duplicate filter,
// delivery on the main queue) beside the floor under it: the same stanzas
// written on one end of a bare loopback TCP connection and read on the other.
// Prints the ratio of the two rates and the client's resident memory while
// its connection sits idle.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

void BM_PushToDelegate(benchmark::State& state) {
    Rig& r = rig();
    pushsim::PushSpec push;
    push.messageId = "bench";
    push.createAt = 1700000000000;
    push.description = "Door opened";
    push.extra = {{"badge", "1"}, {"did", "12345"}};
    for (auto _ : state) {
        const std::size_t target = r.delegate->count + kBatch;
        for (int i = 0; i < kBatch; ++i) {
            push.stanzaId.clear();
            if (!r.server->sendPush(push)) {
                state.SkipWithError("the simulator has no connection");
                return;
            }
        }
        if (!platform::RunLoop::main()->runUntil([&] { return r.delegate->count >= target; }, 30.0)) {
            state.SkipWithError("pushes did not all arrive");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PushToDelegate)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawTcpFrames(benchmark::State& state) {
    Rig& r = rig();
    // The same stanzas the simulator writes, each with a fresh id.
    std::string batch;
    pushsim::PushSpec push;
    push.messageId = "bench";
    push.createAt = 1700000000000;
    push.description = "Door opened";
    push.extra = {{"badge", "1"}, {"did", "12345"}};
    for (int i = 0; i < kBatch; ++i)
        batch += pushsim::PushFrames::pushStanza(push, kUserSecurity, ':', "push.test", "");
    (void)r;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.24.3", &addr.sin_addr);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int writer = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int reader = ::accept(listener, nullptr, nullptr);
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) {
        std::thread write([&] {
            std::size_t at = 0;
            while (at < batch.size()) {
                ssize_t n = ::send(writer, batch.data() + at, batch.size() - at, 0);
                if (n <= 0) return;
                at += static_cast<std::size_t>(n);
            }
        });
        std::size_t got = 0;
        while (got < batch.size()) {
            ssize_t n = ::recv(reader, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        write.join();
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    ::close(reader);
    ::close(writer);
    ::close(listener);
}
BENCHMARK(BM_RawTcpFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints the push path's time per batch over the raw frames' and the idle memory.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto push = times_.find("BM_PushToDelegate");
        auto raw = times_.find("BM_RawTcpFrames");
        if (push != times_.end() && raw != times_.end() && raw->second > 0)
            std::printf("\nratio of real time per %d pushes (to the delegate / raw TCP frames): %.1f\n", kBatch,
                        push->second / raw->second);
        std::printf("client resident memory with the connection idle: %.1f MB\n", rig().idleRssKb / 1024.0);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    std::_Exit(0);  // the connection's threads stay up to the end
}
