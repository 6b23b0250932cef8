// The IoT cloud's request coding beside the raw cryptographic work it rests
// on: SHA-256 for the per-request key, RC4 with 1024 dropped key-stream bytes,
// SHA-1 for the two signatures and Base64 for every coded text, run over the
// same bytes in the same process. The ratios printed at the end read
// "coding / raw work".

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "BenchRatio.h"

#include "cloud/QZBaseRequest.h"
#include "cloud/QZCodingService.h"
#include "cloud/QZNonce.h"
#include "cloud/QZSafeDictionary.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"

using platform::Bytes;
using platform::ByteView;
using platform::Value;

namespace {

constexpr const char* kRpcPath = "/home/rpc/123456789";

// A device RPC as the widget sends it.
class RpcRequest : public QZBaseRequest {
public:
    std::optional<std::string> api() const override { return std::string(kRpcPath); }
    Value jsonObject() const override {
        return *Value::fromJson(
            R"({"id": 1234, "method": "set_power", "params": ["on"], "did": "123456789"})");
    }
};

Bytes ssecurity() {
    Bytes s;
    for (int i = 0; i < 16; ++i) s.push_back(static_cast<std::uint8_t>(i * 13 + 1));
    return s;
}

// A device-list reply of 20 devices, as the cloud answers it.
std::string deviceListReply() {
    std::string list;
    for (int i = 0; i < 20; ++i) {
        if (i) list += ",";
        std::string n = std::to_string(i);
        list += R"({"did":"10000)" + n + R"(","token":"0123456789abcdef0123456789abcdef","longitude":"116.3)" + n +
                R"(","latitude":"39.9)" + n + R"(","name":"Living room lamp )" + n +
                R"(","pid":"0","localip":"192.168.1.)" + n +
                R"(","mac":"A1:B2:C3:D4:E5:)" + (i < 10 ? "0" + n : n) +
                R"(","ssid":"home-network","bssid":"A1:B2:C3:D4:E5:FF","parent_id":"","parent_model":"","show_mode":1,"model":"ombrik.light.lamp)" +
                n + R"(","adminFlag":1,"shareFlag":0,"permitLevel":16,"isOnline":true,"desc":"On","extra":{"isSetPincode":0,"fw_version":"1.2.3_0)" +
                n + R"("},"rssi":-50})";
    }
    return R"({"code":0,"message":"ok","result":{"list":[)" + list + R"(],"virtualModels":[]}})";
}

struct Fixture {
    Bytes rawSSecurity = ssecurity();
    QZNonce nonce{1'700'000'000.0};
    std::string security;
    platform::Dictionary envelope;
    // The envelope as the request serializer gets it.
    Value envelopeValue;
    platform::Dictionary coded;
    std::string replyJson = deviceListReply();
    std::string replyBody;
    // The texts the raw work hashes: what the signatures are taken over.
    std::string firstSignedText;
    std::string secondSignedText;

    Fixture() {
        security = QZCodingService::sessionSecurityWithNonce(nonce.rawNonce(), rawSSecurity);
        envelope = *RpcRequest().params();
        envelopeValue = Value(envelope);
        coded = *QZCodingService::encryptParam(envelope, kRpcPath, "POST", nonce, security);
        // The reply as the cloud codes it: a fresh stream of the same key.
        auto rc4 = *platform::Rc4::withKey(*platform::base64Decode(security));
        rc4.skip(1024);
        Bytes bytes(replyJson.begin(), replyJson.end());
        rc4.apply(bytes);
        replyBody = platform::base64Encode(ByteView(bytes));
        const std::string& data = *envelope.at("data").asString();
        firstSignedText = "POST&" + std::string(kRpcPath) + "&data=" + data + "&" + security;
        secondSignedText = "POST&" + std::string(kRpcPath) + "&data=" + *coded.at("data").asString() +
                           "&rc4_hash__=" + *coded.at("rc4_hash__").asString() + "&" + security;
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// The per-request key: SHA-256, Base64 out, Base64 back in, RC4 schedule and drop.
platform::Rc4 rawKey(const Fixture& f) {
    Bytes joined = f.rawSSecurity;
    joined.insert(joined.end(), f.nonce.rawNonce().begin(), f.nonce.rawNonce().end());
    std::string security = platform::base64Encode(platform::sha256(ByteView(joined)));
    auto rc4 = *platform::Rc4::withKey(platform::base64DecodeIgnoringJunk(security));
    rc4.skip(1024);
    return rc4;
}

void BM_EncodeRequest(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        std::string security =
            QZCodingService::sessionSecurityWithNonce(f.nonce.rawNonce(), f.rawSSecurity);
        auto coded = QZCodingService::encryptParam(f.envelopeValue, kRpcPath, "POST", f.nonce, security);
        benchmark::DoNotOptimize(coded);
    }
}
BENCHMARK(BM_EncodeRequest);

void BM_EncodeRequestRawCrypto(benchmark::State& state) {
    const Fixture& f = fixture();
    const std::string& data = *f.envelope.at("data").asString();
    for (auto _ : state) {
        auto rc4 = rawKey(f);
        std::string first = platform::base64Encode(platform::sha1(f.firstSignedText));
        Bytes dataBytes(data.begin(), data.end());
        rc4.apply(dataBytes);
        Bytes hashBytes(first.begin(), first.end());
        rc4.apply(hashBytes);
        std::string d = platform::base64Encode(ByteView(dataBytes));
        std::string h = platform::base64Encode(ByteView(hashBytes));
        std::string second = platform::base64Encode(platform::sha1(f.secondSignedText));
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(h);
        benchmark::DoNotOptimize(second);
    }
}
BENCHMARK(BM_EncodeRequestRawCrypto);

void BM_DecodeReply(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        std::string security =
            QZCodingService::sessionSecurityWithNonce(f.nonce.rawNonce(), f.rawSSecurity);
        auto plain =
            QZCodingService::decryptResponseData(platform::bytesOf(f.replyBody), &f.nonce, security);
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.replyBody.size()));
}
BENCHMARK(BM_DecodeReply);

void BM_DecodeReplyRawCrypto(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        auto rc4 = rawKey(f);
        Bytes bytes = platform::base64DecodeIgnoringJunk(f.replyBody);
        rc4.apply(bytes);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.replyBody.size()));
}
BENCHMARK(BM_DecodeReplyRawCrypto);

// For reference: the reply read on into a typed dictionary, JSON included.
void BM_DecodeReplyToSafeDictionary(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        std::string security =
            QZCodingService::sessionSecurityWithNonce(f.nonce.rawNonce(), f.rawSSecurity);
        auto plain =
            QZCodingService::decryptResponseData(platform::bytesOf(f.replyBody), &f.nonce, security);
        auto json = Value::fromJson(std::string_view(reinterpret_cast<const char*>(plain->data()),
                                                     plain->size()));
        auto* dict = json->asDictionary();
        QZSafeDictionary reply = QZSafeDictionary::safeDict(std::move(*dict));
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_DecodeReplyToSafeDictionary);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // CPU time of the coding over its raw cryptographic work's.
    benchratio::Reporter reporter;
    reporter.pair("request encoding / its raw cryptographic work", "BM_EncodeRequest", "BM_EncodeRequestRawCrypto",
                  1.3, true);
    reporter.pair("reply decoding / its raw cryptographic work", "BM_DecodeReply", "BM_DecodeReplyRawCrypto", 0,
                  true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
