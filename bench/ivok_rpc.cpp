// One local JSON-RPC to a simulated device on the loopback network (stamp
// cached, so one command exchange: request and handler, the device's kept
// socket, codec, the reply from the I/O thread to the main queue) beside the
// floor under it: the same command datagram sent to the same device over a
// plain Asio UDP socket and its reply read back. The two take turns, one each per iteration; the
// ratio printed at the end reads as "how many raw round trips one RPC costs".

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "BenchRatio.h"

#include "Ivok/IVOKCrypt.h"
#include "Ivok/IVOKMsg.h"
#include "Ivok/IvokRpc.h"
#include "Ivok/QZUdpResponseBase.h"
#include "lan-device-sim/LanDevice.h"
#include "platform/RunLoop.h"

namespace {

constexpr const char* kAddress = "127.0.21.1";
constexpr std::int64_t kDid = 21001;
constexpr const char* kToken = "00112233445566778899aabbccddeeff";
const std::string kBody = R"({"id":1,"method":"get_prop","params":["power","bright"]})";

lansim::LanDevice& device() {
    static lansim::LanDevice* dev = [] {
        lansim::DeviceConfig config;
        config.address = kAddress;
        config.did = kDid;
        config.token = kToken;
        config.properties = lansim::Json{{"power", "on"}, {"bright", 40}};
        auto* d = new lansim::LanDevice(config);
        std::string error;
        if (!d->start(&error)) {
            std::fprintf(stderr, "lan device: %s\n", error.c_str());
            std::exit(1);
        }
        return d;
    }();
    return *dev;
}

// Sends one RPC and runs the main loop until its finish block.
bool oneRpc(IvokRpc& rpc) {
    bool done = false;
    std::int64_t code = -100;
    rpc.startRPCWithIP(kAddress, kDid, kBody, kToken,
                       [&](const std::shared_ptr<QZUdpResponseBase>&, std::int64_t c) {
                           code = c;
                           done = true;
                       });
    platform::RunLoop::main()->runUntil([&] { return done; }, 10.0);
    return done && code == 0;
}

void BM_Interleaved(benchmark::State& state) {
    device();
    auto rpc = std::make_shared<IvokRpc>();
    if (!oneRpc(*rpc)) {  // hello once: the stamp is cached from here on
        state.SkipWithError("no reply from the simulated device");
        return;
    }
    auto msg = std::make_shared<IVOKMsg>(kDid, static_cast<std::int32_t>(device().currentStamp()),
                                         platform::Bytes(kToken, kToken + 32),
                                         platform::Bytes(kBody.begin(), kBody.end()));
    const platform::Bytes packet = IVOKCrypt::encryptWithIVOKMsg(msg).value();
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    const asio::ip::udp::endpoint target(asio::ip::make_address(kAddress), 54321);
    std::array<std::uint8_t, 65536> buffer{};
    asio::ip::udp::endpoint from;
    benchratio::Interleaved timer;
    for (auto _ : state) {
        timer.floor([&] {
            socket.send_to(asio::buffer(packet), target);
            std::size_t n = socket.receive_from(asio::buffer(buffer), from);
            benchmark::DoNotOptimize(n);
        });
        bool ok = false;
        timer.ours([&] { ok = oneRpc(*rpc); });
        if (!ok) {
            state.SkipWithError("RPC failed");
            return;
        }
    }
    timer.report(state);
}
BENCHMARK(BM_Interleaved)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchratio::Reporter reporter;
    reporter.interleaved("BM_Interleaved", "local RPC / raw UDP round trip to the same device", 3);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
