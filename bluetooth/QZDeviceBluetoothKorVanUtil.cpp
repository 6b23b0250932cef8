/*
 * Runs RC4 over byte buffers under two kinds of key. zos_encrypt checks its lengths and pointers
 * before it makes a cipher; zos_mix_1 and zos_mix_2 differ only in the selection table they hand
 * to mix, which assembles an 8-byte key and goes through zos_encrypt. encryptData instead takes a
 * whole token as the key. RC4 XORs the data with a keystream, so running the same call twice with
 * one key gives the input back.
 */
#include "bluetooth/QZDeviceBluetoothKorVanUtil.h"

#include <array>
#include <span>

#include "bluetooth/QZKorVanFirmwareSettings.h"
#include "platform/Crypto.h"

bool zos_encrypt(const std::uint8_t* input, std::int32_t inputLength, const std::uint8_t* key,
                 std::int32_t keyLength, std::uint8_t* output) {
    if (inputLength < 0 || keyLength <= 0 || !key) return false;
    if (inputLength > 0 && (!input || !output)) return false;
    auto cipher = platform::Rc4::withKey(platform::ByteView(key, static_cast<std::size_t>(keyLength)));
    if (!cipher) return false;
    const auto n = static_cast<std::size_t>(inputLength);
    // Zero bytes of input succeed without touching the output, which may then be null.
    if (n > 0) cipher.value().apply(platform::ByteView(input, n), std::span<std::uint8_t>(output, n));
    return true;
}

namespace {

constexpr std::size_t kMixLength = 12;

void mix(const korvan_firmware::Selection& selection, const std::uint8_t* input, const std::uint8_t* mac,
         const std::uint8_t* productId, std::uint8_t* output) {
    const std::array<std::uint8_t, 8> source = {mac[0], mac[1], mac[2], mac[3],
                                                mac[4], mac[5], productId[0], productId[1]};
    std::array<std::uint8_t, 8> key{};
    // Each selection entry is an index into source, so it must lie in 0 to 7: 0 to 5 pick a MAC
    // byte, 6 and 7 a product-id byte.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = source[selection[i]];
    // The key is 8 bytes, so the cipher cannot refuse it.
    (void)zos_encrypt(input, kMixLength, key.data(), static_cast<std::int32_t>(key.size()), output);
}

}  // namespace

void zos_mix_1(const std::uint8_t* input, const std::uint8_t* mac, const std::uint8_t* productId,
               std::uint8_t* output) {
    mix(korvan_firmware::kMix1Selection, input, mac, productId, output);
}

void zos_mix_2(const std::uint8_t* input, const std::uint8_t* mac, const std::uint8_t* productId,
               std::uint8_t* output) {
    mix(korvan_firmware::kMix2Selection, input, mac, productId, output);
}

platform::Bytes QZDeviceBluetoothKorVanUtil::encryptData(const std::optional<platform::Bytes>& data,
                                                         const std::optional<platform::Bytes>& token) {
    if (!data || data->empty() || !token || token->empty()) return {};
    auto out = platform::rc4(*token, *data);
    return out ? std::move(out.value()) : platform::Bytes{};
}
