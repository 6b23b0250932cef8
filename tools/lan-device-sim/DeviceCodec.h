#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The device's side of the local packet format, written apart from the
// client's codec: a 32-byte header ("!1", total length, device id, stamp,
// 16-byte checksum or token field) and an AES-128-CBC body keyed from the
// token (key = MD5(token), iv = MD5(key ‖ token)), checksummed with MD5 over
// the packet with the token in the checksum field.
namespace lansim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kDevicePort = 54321;
inline constexpr std::size_t kHeaderSize = 32;

struct Header {
    std::uint16_t length = 0;
    std::uint64_t deviceId = 0;
    std::uint32_t stamp = 0;
    Bytes field;  // 16 bytes
};

Bytes md5(const Bytes& data);
std::string toHex(const Bytes& data);  // lower case
std::optional<Bytes> fromHex(std::string_view text);

// The header of a datagram of at least 32 bytes with the magic.
std::optional<Header> readHeader(const Bytes& packet);
// A bare 32-byte header (a hello or a hello reply).
Bytes helloPacket(std::uint64_t deviceId, std::uint32_t stamp, const Bytes& field);
// A command or reply packet carrying `plain`, encrypted and checksummed with
// the token.
Bytes sealedPacket(std::uint64_t deviceId, std::uint32_t stamp, const Bytes& token, const std::string& plain);
// The plaintext of a sealed packet, when its length, checksum and padding
// check with the token.
std::optional<std::string> openPacket(const Bytes& packet, const Bytes& token);

}  // namespace lansim
