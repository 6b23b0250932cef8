/*
 * Wraps the platform's RC4 state behind pointer and 32-bit length arguments, turning away null
 * pointers and lengths below 1 before they are converted to unsigned sizes.
 */
#include "cloud/KNRC4.h"

std::optional<KNRC4> KNRC4::withKey(const std::uint8_t* key, std::int32_t keyLength) {
    if (!key || keyLength < 1) return std::nullopt;
    auto rc4 = platform::Rc4::withKey(
        platform::ByteView(key, static_cast<std::size_t>(keyLength)));
    if (!rc4) return std::nullopt;
    return KNRC4(*rc4);
}

void KNRC4::encrypt(std::uint8_t* buffer, std::int32_t length) {
    if (!buffer || length < 1) return;
    rc4_.apply(std::span<std::uint8_t>(buffer, static_cast<std::size_t>(length)));
}
