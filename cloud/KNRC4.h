#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/Crypto.h"

// The RC4 stream cipher as published, keeping its place in the key stream
// between calls so that one stream runs on across several buffers.
class KNRC4 {
public:
    // The key schedule over `keyLength` bytes of `key`; none for a length
    // below 1 or no key.
    static std::optional<KNRC4> withKey(const std::uint8_t* key, std::int32_t keyLength);

    // The next key-stream byte.
    std::uint8_t output() { return rc4_.next(); }

    // Combines every byte of the buffer with the next key-stream byte, in
    // place; nothing happens for a length below 1.
    void encrypt(std::uint8_t* buffer, std::int32_t length);
    void encrypt(std::uint8_t* buffer, std::size_t offset, std::int32_t length) {
        if (buffer) encrypt(buffer + offset, length);
    }

private:
    explicit KNRC4(platform::Rc4 rc4) : rc4_(rc4) {}
    platform::Rc4 rc4_;
};
