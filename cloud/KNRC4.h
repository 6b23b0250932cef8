#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// The RC4 stream cipher as published: the key schedule and the output
// generator, with the state kept between calls so that one key stream runs on
// across several buffers.
class KNRC4 {
public:
    // The key schedule over `keyLength` bytes of `key`; none for a length
    // below 1 or no key.
    static std::optional<KNRC4> withKey(const std::uint8_t* key, std::int32_t keyLength);

    // The next key-stream byte.
    std::uint8_t output();

    // Combines every byte of the buffer with the next key-stream byte, in
    // place; nothing happens for a length below 1.
    void encrypt(std::uint8_t* buffer, std::int32_t length);
    void encrypt(std::uint8_t* buffer, std::size_t offset, std::int32_t length) {
        if (buffer) encrypt(buffer + offset, length);
    }

private:
    KNRC4() = default;

    std::uint32_t mI = 0;
    std::uint32_t mJ = 0;
    std::array<std::uint8_t, 256> mS{};
};
