// The raw floor under request coding and payload handling: digests, RC4,
// AES-CBC and Base64 over 1 KB and 64 KB buffers. Benchmarks of the coding
// layers above compare against these figures.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/Crypto.h"
#include "platform/Encoding.h"

namespace {

// Times raw digests, RC4, AES-CBC, Base64 and hex coding over buffers of generated bytes, giving
// the throughput that higher layers are held against. Each benchmark takes its buffer size from
// the registered argument, builds its inputs before the timed loop, and afterwards reports the
// bytes handled. The generated bytes depend only on the requested size, so runs see identical
// data.
platform::Bytes input(std::size_t size) {
    platform::Bytes data(size);
    // The cast keeps the low eight bits: k = 2 gives 269, stored as 13. As 131 is odd, the pattern
    // runs through all 256 byte values before repeating.
    for (std::size_t k = 0; k < size; ++k) data[k] = static_cast<std::uint8_t>(k * 131 + 7);
    return data;
}

// Call this after the timed loop, when the iteration count is final; size is the bytes one
// iteration consumed.
void setBytes(benchmark::State& state, std::size_t size) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void BM_Md5(benchmark::State& state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    // DoNotOptimize keeps the digest observable, so the compiler can't drop the call as unused
    // work.
    for (auto _ : state) benchmark::DoNotOptimize(platform::md5(data));
    setBytes(state, data.size());
}

void BM_Sha1(benchmark::State& state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(platform::sha1(data));
    setBytes(state, data.size());
}

void BM_Sha256(benchmark::State& state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(platform::sha256(data));
    setBytes(state, data.size());
}

void BM_HmacSha1(benchmark::State& state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    // 32 bytes is under SHA-1's 64-byte block, so HMAC pads this key rather than hashing it first.
    const auto key = input(32);
    for (auto _ : state) benchmark::DoNotOptimize(platform::hmacSha1(key, data));
    setBytes(state, data.size());
}

// Key schedule included: one fresh cipher per buffer, as a one-shot caller pays.
void BM_Rc4OneShot(benchmark::State& state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    const auto key = input(32);
    for (auto _ : state) benchmark::DoNotOptimize(platform::rc4(key, data));
    setBytes(state, data.size());
}

// The stream alone, in place, on a cipher already keyed.
void BM_Rc4Stream(benchmark::State& state) {
    auto data = input(static_cast<std::size_t>(state.range(0)));
    auto cipher = platform::Rc4::withKey(input(32));
    for (auto _ : state) {
        // Each pass encrypts the previous pass's output and continues the key stream, so data
        // can't be const here.
        cipher->apply(data);
        // Makes the in-place writes count as visible, since no result is returned to hold on to.
        benchmark::ClobberMemory();
    }
    setBytes(state, data.size());
}

void BM_AesCbc128Encrypt(benchmark::State& state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    // 16 bytes selects AES-128.
    const auto key = input(16);
    const auto iv = input(16);
    for (auto _ : state) benchmark::DoNotOptimize(platform::aesCbcEncrypt(key, iv, data));
    setBytes(state, data.size());
}

void BM_AesCbc128Decrypt(benchmark::State& state) {
    const auto key = input(16);
    const auto iv = input(16);
    const auto cipher = *platform::aesCbcEncrypt(key, iv, input(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(platform::aesCbcDecrypt(key, iv, cipher));
    // The rate counts ciphertext bytes, including any padding the encryption added.
    setBytes(state, cipher.size());
}

void BM_Base64Encode(benchmark::State& state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(platform::base64Encode(data));
    setBytes(state, data.size());
}

void BM_Base64DecodeStrict(benchmark::State& state) {
    const std::string text = platform::base64Encode(input(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(platform::base64Decode(text));
    // The rate is over Base64 characters, not decoded bytes: 1024 bytes become 1368 characters, so
    // it doesn't compare directly with the encoder's rate.
    setBytes(state, text.size());
}

void BM_Base64DecodeIgnoringJunk(benchmark::State& state) {
    // The text is plain encoder output, so this measures the tolerant decoder with nothing to
    // skip.
    const std::string text = platform::base64Encode(input(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(platform::base64DecodeIgnoringJunk(text));
    setBytes(state, text.size());
}

void BM_HexEncode(benchmark::State& state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(platform::hexEncode(data));
    setBytes(state, data.size());
}

// Expands to a chain of calls after the arrow, registering 1024 and 65536 as the values range(0)
// returns.
#define SIZES Arg(1 << 10)->Arg(64 << 10)

BENCHMARK(BM_Md5)->SIZES;
BENCHMARK(BM_Sha1)->SIZES;
BENCHMARK(BM_Sha256)->SIZES;
BENCHMARK(BM_HmacSha1)->SIZES;
BENCHMARK(BM_Rc4OneShot)->SIZES;
BENCHMARK(BM_Rc4Stream)->SIZES;
BENCHMARK(BM_AesCbc128Encrypt)->SIZES;
BENCHMARK(BM_AesCbc128Decrypt)->SIZES;
BENCHMARK(BM_Base64Encode)->SIZES;
BENCHMARK(BM_Base64DecodeStrict)->SIZES;
BENCHMARK(BM_Base64DecodeIgnoringJunk)->SIZES;
BENCHMARK(BM_HexEncode)->SIZES;

}  // namespace

// Defines main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
