// The push channel's message coding: a delivered-push envelope holding a
// KnPushActionSendMessage with its PushMessage, decoded (envelope, then the
// action it carries) and encoded (action, then envelope), by our structs and
// by thrift-compiler's code for the same IDL, on the same protocol and buffer
// type. The generated side is used as lean as it goes: its buffers and
// protocols made once and reused, the frame read in place and written into
// reused memory. Each benchmark runs the two in turn, a batch each per
// iteration; the figures printed at the end read "ours / generated".

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "BenchRatio.h"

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

    // The generated code's decode of one struct, for the fixture.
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

};

Fixture& fixture() {
    static Fixture f;
    return f;
}

constexpr int kBatch = 64;

// The generated code's decode of the envelope and the action it carries,
// into fresh structs, through one buffer and protocol reused for both.
class LeanGeneratedReader {
public:
    LeanGeneratedReader()
        : buffer_(std::make_shared<TMemoryBuffer>(
              nullptr, 0, TMemoryBuffer::OBSERVE, std::make_shared<TConfiguration>(1 << 20, 1 << 20, 16))),
          in_(buffer_, 1 << 20, 1 << 20, false, true) {}

    knpushgen::KnPushActionSendMessage decode(const Bytes& frame) {
        knpushgen::KnPushActionContainer envelope;
        read(envelope, frame.data(), frame.size());
        knpushgen::KnPushActionSendMessage push;
        read(push, reinterpret_cast<const std::uint8_t*>(envelope.pushAction.data()), envelope.pushAction.size());
        return push;
    }

private:
    template <class T>
    void read(T& value, const std::uint8_t* data, std::size_t size) {
        buffer_->resetBuffer(const_cast<std::uint8_t*>(data), static_cast<std::uint32_t>(size));
        value.read(&in_);
        buffer_->readEnd();  // the end of the message: its size no longer counts
    }
    std::shared_ptr<TMemoryBuffer> buffer_;
    TBinaryProtocolT<TMemoryBuffer> in_;
};

// The generated code's encode: the action into one reused buffer, copied into
// the envelope's field, the envelope into another; the frame is read where it
// was written.
class LeanGeneratedWriter {
public:
    std::pair<const std::uint8_t*, std::size_t> encode(const knpushgen::KnPushActionSendMessage& push,
                                                       knpushgen::KnPushActionContainer& envelope) {
        actionBuffer_->resetBuffer();
        push.write(&actionOut_);
        std::uint8_t* data = nullptr;
        std::uint32_t size = 0;
        actionBuffer_->getBuffer(&data, &size);
        envelope.pushAction.assign(reinterpret_cast<const char*>(data), size);
        envelope.__isset.pushAction = true;
        frameBuffer_->resetBuffer();
        envelope.write(&frameOut_);
        frameBuffer_->getBuffer(&data, &size);
        return {data, size};
    }

private:
    std::shared_ptr<TMemoryBuffer> actionBuffer_ = std::make_shared<TMemoryBuffer>();
    std::shared_ptr<TMemoryBuffer> frameBuffer_ = std::make_shared<TMemoryBuffer>();
    TBinaryProtocolT<TMemoryBuffer> actionOut_{actionBuffer_};
    TBinaryProtocolT<TMemoryBuffer> frameOut_{frameBuffer_};
};

void BM_Decode(benchmark::State& state) {
    auto& f = fixture();
    LeanGeneratedReader generated;
    benchratio::Interleaved timer;
    for (auto _ : state) {
        timer.ours([&] {
            for (int k = 0; k < kBatch; ++k) {
                KnPushActionContainer envelope;
                if (!envelope.decode(f.frame).ok()) state.SkipWithError("envelope");
                KnPushActionSendMessage push;
                if (!push.decode(*envelope.pushAction()).ok()) state.SkipWithError("action");
                benchmark::DoNotOptimize(push.message());
            }
        });
        timer.floor([&] {
            for (int k = 0; k < kBatch; ++k) {
                auto push = generated.decode(f.frame);
                benchmark::DoNotOptimize(push.message);
            }
        });
    }
    timer.report(state, kBatch);
}
BENCHMARK(BM_Decode);

void BM_Encode(benchmark::State& state) {
    auto& f = fixture();
    LeanGeneratedWriter generated;
    benchratio::Interleaved timer;
    for (auto _ : state) {
        timer.ours([&] {
            for (int k = 0; k < kBatch; ++k) {
                auto action = f.push->encode();
                f.envelope->setPushAction(std::move(*action));
                auto frame = f.envelope->encode();
                benchmark::DoNotOptimize(frame);
            }
        });
        timer.floor([&] {
            for (int k = 0; k < kBatch; ++k) {
                auto frame = generated.encode(f.generatedPush, f.generatedEnvelope);
                benchmark::DoNotOptimize(frame);
            }
        });
    }
    timer.report(state, kBatch);
}
BENCHMARK(BM_Encode);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchratio::Reporter reporter;
    reporter.interleaved("BM_Decode", "push envelope and action decode, ours / lean generated code", 1.2);
    reporter.interleaved("BM_Encode", "push action and envelope encode, ours / lean generated code", 1.2);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
