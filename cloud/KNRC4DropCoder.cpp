/*
 * Codes bytes and Base64 text with an RC4 stream whose start has been thrown away. Both directions
 * are the same XOR, so two coders with the same key must process the same amounts in the same
 * order to stay in step.
 */
#include "cloud/KNRC4DropCoder.h"

#include <array>

#include "platform/Encoding.h"

namespace {

// The stream over a buffer of any size, in runs the cipher's length type holds.
void combine(KNRC4& rc4, std::uint8_t* data, std::size_t length) {
    // 2^30 fits a signed 32-bit length. Cutting a buffer into runs does not alter the result,
    // because the cipher continues where the last run stopped.
    constexpr std::size_t kRun = 1u << 30;
    while (length > 0) {
        std::size_t n = length < kRun ? length : kRun;
        rc4.encrypt(data, static_cast<std::int32_t>(n));
        data += n;
        length -= n;
    }
}

}  // namespace

std::optional<KNRC4DropCoder> KNRC4DropCoder::withKey(const std::uint8_t* key, std::size_t length) {
    if (!key || length != kKeyLength) return std::nullopt;
    auto rc4 = KNRC4::withKey(key, static_cast<std::int32_t>(length));
    if (!rc4) return std::nullopt;
    std::array<std::uint8_t, kDropLength> dropBytes{};
    // Encrypting 1024 zero bytes only serves to move the stream forward; the output is dropped.
    rc4->encrypt(dropBytes.data(), static_cast<std::int32_t>(dropBytes.size()));
    return KNRC4DropCoder(*rc4);
}

std::optional<KNRC4DropCoder> KNRC4DropCoder::withKey(std::string_view base64Key) {
    platform::Bytes key = platform::base64DecodeIgnoringJunk(base64Key);
    return withKey(key.data(), key.size());
}

std::uint8_t* KNRC4DropCoder::encrypt(std::uint8_t* data, std::int32_t length) {
    mRC4Instance.encrypt(data, length);
    return data;
}

std::string KNRC4DropCoder::encrypt(std::string_view text) {
    platform::Bytes bytes(text.begin(), text.end());
    combine(mRC4Instance, bytes.data(), bytes.size());
    return platform::base64Encode(platform::ByteView(bytes));
}

platform::Bytes KNRC4DropCoder::decryptData(std::string_view base64Text) {
    platform::Bytes bytes = platform::base64DecodeIgnoringJunk(base64Text);
    combine(mRC4Instance, bytes.data(), bytes.size());
    return bytes;
}

void KNRC4DropCoder::decryptDataInPlace(platform::Bytes& data) {
    platform::base64DecodeIgnoringJunkInPlace(data);
    combine(mRC4Instance, data.data(), data.size());
}

std::optional<std::string> KNRC4DropCoder::decrypt(std::string_view base64Text) {
    platform::Bytes bytes = decryptData(base64Text);
    // The stream has already moved past these bytes, so a refused text still uses up its part of
    // the key stream.
    for (auto b : bytes) {
        if (b > 0x7F) return std::nullopt;
    }
    return std::string(bytes.begin(), bytes.end());
}
