/*
 * Makes a random UUID by setting the version and variant bits in 16 random bytes and hyphenating
 * their hex text.
 */
#include "platform/Uuid.h"

#include "platform/Crypto.h"
#include "platform/Encoding.h"

namespace platform {

std::string randomUuidString() {
    Bytes bytes = randomBytes(16);
    // The high half of byte 6 becomes 4; the top two bits of byte 8 become 10, so its first digit
    // is 8, 9, A or B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    const std::string hex = hexEncode(bytes, HexCase::Upper);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace platform
