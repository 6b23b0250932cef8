#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/KNRC4.h"
#include "platform/Value.h"

// RC4 keyed with 32 bytes, with the first 1024 key-stream bytes discarded.
// One coder keeps its place in the stream: values coded one after another
// with it use consecutive parts of the key stream.
class KNRC4DropCoder {
public:
    static constexpr std::size_t kKeyLength = 32;
    static constexpr std::size_t kDropLength = 1024;

    // None unless the key is exactly 32 bytes.
    static std::optional<KNRC4DropCoder> withKey(const std::uint8_t* key, std::size_t length);
    // The key as Base64 text (characters outside the alphabet are skipped);
    // none unless it decodes to exactly 32 bytes.
    static std::optional<KNRC4DropCoder> withKey(std::string_view base64Key);

    // Combine the buffer with the stream, in place, and answer it.
    std::uint8_t* encrypt(std::uint8_t* data, std::int32_t length);
    std::uint8_t* decrypt(std::uint8_t* data, std::int32_t length) { return encrypt(data, length); }

    // The text's bytes combined with the stream, as Base64 text (padded, one
    // line).
    std::string encrypt(std::string_view text);
    // The Base64 text decoded (characters outside the alphabet skipped)
    // and combined with the stream.
    platform::Bytes decryptData(std::string_view base64Text);
    // The same for Base64 text held in `data`, decoded and combined where it
    // is: `data` ends up holding the bytes.
    void decryptDataInPlace(platform::Bytes& data);
    // decryptData read as ASCII text; none when a byte is not ASCII.
    std::optional<std::string> decrypt(std::string_view base64Text);

private:
    explicit KNRC4DropCoder(KNRC4 rc4) : mRC4Instance(rc4) {}
    KNRC4 mRC4Instance;
};
