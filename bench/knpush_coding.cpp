// The push channel's message coding: a delivered-push envelope holding a
// KnPushActionSendMessage with its PushMessage, decoded (envelope, then the
// action it carries) and encoded (action, then envelope), by our structs and
// by thrift-compiler's code for the same IDL, on the same protocol and buffer
// type. The ratios printed at the end read "ours / generated".

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "ZoPushSDK/protocol/knpush.h"
#include "knpush_types.h"

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::transport::TMemoryBuffer;
using platform::Bytes;

namespace {

std::shared_ptr<KnPushActionSendMessage> samplePush() {
    auto message = std::make_shared<PushMessage>();
    message->setTo(Target::initWithChannelId(5, "1234567890", "push.example.net", "ios-3f2a", false));
    message->setId("sdm_1700000000000_42");
    message->setAppId("2882303761517000000");
    message->setPayload(R"({"type":"device_event","did":"123456789","event":"motion","value":[1]})");
    message->setCreateAt(1700000000123);
    message->setTtl(86400000);
    message->setPackageName("com.example.home");

    auto push = std::make_shared<KnPushActionSendMessage>();
    push->setId("sdm_1700000000000_42");
    push->setAppId("2882303761517000000");
    push->setPackageName("com.example.home");
    push->setTopic("home-alerts");
    push->setMessage(message);
    push->setNeedAck(true);
    push->setParams(KnPushStringMap{{"sound", "default"}, {"channel", "alerts"}});
    return push;
}

std::shared_ptr<KnPushActionContainer> sampleEnvelope(const Bytes& action) {
    auto meta = std::make_shared<PushMetaInfo>();
    meta->setId("sdm_1700000000000_42");
    meta->setMessageTs(1700000000123);
    meta->setTitle("Front door");
    meta->setDescription("Motion detected at the front door");
    meta->setNotifyType(1);
    meta->setExtra(KnPushStringMap{{"badge", "3"}, {"sound_url", "default"}, {"category", "alert"}});

    auto envelope = std::make_shared<KnPushActionContainer>();
    envelope->setAction(5);
    envelope->setEncryptAction(false);
    envelope->setIsRequest(false);
    envelope->setPushAction(action);
    envelope->setAppid("2882303761517000000");
    envelope->setPackageName("com.example.home");
    envelope->setMetaInfo(meta);
    return envelope;
}

struct Fixture {
    std::shared_ptr<KnPushActionSendMessage> push = samplePush();
    Bytes action = *push->encode();
    std::shared_ptr<KnPushActionContainer> envelope = sampleEnvelope(action);
    Bytes frame = *envelope->encode();
    knpushgen::KnPushActionSendMessage generatedPush;
    knpushgen::KnPushActionContainer generatedEnvelope;

    Fixture() {
        generatedEnvelope = readGenerated<knpushgen::KnPushActionContainer>(frame);
        generatedPush = readGenerated<knpushgen::KnPushActionSendMessage>(action);
    }

    // The generated side's decode, set up as ours is: a configuration and
    // limits sized to the input, the buffer observing the bytes.
    template <class T>
    static T readGenerated(const Bytes& bytes) {
        return readGenerated<T>(bytes.data(), bytes.size());
    }
    template <class T>
    static T readGenerated(const std::uint8_t* data, std::size_t size) {
        const int limit = static_cast<int>(size);
        auto config = std::make_shared<TConfiguration>(limit, limit, 16);
        auto buffer = std::make_shared<TMemoryBuffer>(const_cast<std::uint8_t*>(data),
                                                      static_cast<std::uint32_t>(size),
                                                      TMemoryBuffer::OBSERVE, config);
        TBinaryProtocolT<TMemoryBuffer> in(buffer, limit, limit, false, true);
        T value;
        value.read(&in);
        return value;
    }

    template <class T>
    static std::string writeGenerated(const T& value) {
        auto buffer = std::make_shared<TMemoryBuffer>();
        TBinaryProtocolT<TMemoryBuffer> out(buffer);
        value.write(&out);
        return buffer->getBufferAsString();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_DecodeOurs(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        KnPushActionContainer envelope;
        if (!envelope.decode(f.frame).ok()) state.SkipWithError("envelope");
        KnPushActionSendMessage push;
        if (!push.decode(*envelope.pushAction()).ok()) state.SkipWithError("action");
        benchmark::DoNotOptimize(push.message());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.frame.size()));
}
BENCHMARK(BM_DecodeOurs);

void BM_DecodeGenerated(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto envelope = Fixture::readGenerated<knpushgen::KnPushActionContainer>(f.frame);
        auto push = Fixture::readGenerated<knpushgen::KnPushActionSendMessage>(
            reinterpret_cast<const std::uint8_t*>(envelope.pushAction.data()), envelope.pushAction.size());
        benchmark::DoNotOptimize(push.message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.frame.size()));
}
BENCHMARK(BM_DecodeGenerated);

void BM_EncodeOurs(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto action = f.push->encode();
        f.envelope->setPushAction(std::move(*action));
        auto frame = f.envelope->encode();
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.frame.size()));
}
BENCHMARK(BM_EncodeOurs);

void BM_EncodeGenerated(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        f.generatedEnvelope.__set_pushAction(Fixture::writeGenerated(f.generatedPush));
        const std::string frame = Fixture::writeGenerated(f.generatedEnvelope);
        Bytes bytes(frame.begin(), frame.end());
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.frame.size()));
}
BENCHMARK(BM_EncodeGenerated);

// Prints each of our benchmarks' time over the generated code's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration && !medians_.count(name)) {
                times_[name] = run.GetAdjustedCPUTime();
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times_[name] = run.GetAdjustedCPUTime();
                medians_.insert(name);
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nratio of CPU time (ours / thrift-compiler's code; aim: at most 1.2):\n");
        for (const char* name : {"BM_Decode", "BM_Encode"}) {
            auto ours = times_.find(std::string(name) + "Ours");
            auto generated = times_.find(std::string(name) + "Generated");
            if (ours == times_.end() || generated == times_.end() || generated->second <= 0) continue;
            std::printf("  %-10s %.2f\n", name + 3, ours->second / generated->second);
        }
    }

private:
    std::map<std::string, double> times_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
