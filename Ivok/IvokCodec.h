#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// The byte-level codec of the local device protocol. Every datagram starts
// with a 32-byte header (all integers big-endian):
//
//   0  "!1" magic (0x21 0x31)
//   2  length of the whole packet, header included (u16)
//   4  device id, high then low 32 bits
//   12 stamp (u32)
//   16 16-byte field: the MD5 checksum of a command or reply, the token in a
//      hello
//   32 body: AES-128-CBC (PKCS#7) of the JSON text, keyed from the token
//
// Nothing here keeps state; every function is safe from any thread.
namespace ivok {

// Wire constants.
inline constexpr std::uint8_t kMagic0 = 0x21;
inline constexpr std::uint8_t kMagic1 = 0x31;
inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kTokenSize = 16;
inline constexpr std::size_t kMaxPacketSize = 0xFFFF;

using Bytes = platform::Bytes;

// The 16 raw bytes of the MD5 digest.
Bytes md5(const Bytes& data);

// Appends magic, length, device id halves, stamp and then `field` (every
// caller passes exactly 16 bytes).
void init_msg_head(Bytes& out, std::uint16_t length, std::uint64_t deviceId, std::uint32_t stamp,
                   const Bytes& field);

// Fills the outputs from a readable header (at least 32 bytes, the magic, a
// length field of at least 32) and leaves them untouched otherwise. The
// length field is not compared with the bytes received.
void parse_msg_head(const Bytes& packet, std::uint16_t& length, std::uint64_t& deviceId, std::uint32_t& stamp,
                    Bytes& field);

// The command packet for a 16-byte token; empty when the token is not 16
// bytes or the body would not fit the 16-bit length field.
Bytes encrypt(std::uint64_t deviceId, const Bytes& token, const Bytes& body, std::uint32_t stamp);

// The plaintext body of a reply, empty when the packet is rejected: 32 bytes
// or fewer, a wrong magic, a length field outside 33 to the bytes received,
// a checksum that does not match, a body that does not decrypt, or a token
// that is not 16 bytes. Bytes after the declared length are ignored.
Bytes decrypt(const Bytes& packet, const Bytes& token);

// Upper-case hexadecimal, two digits per byte.
std::string hex(const Bytes& data);
// Pairs of digits in either case; empty for anything that is not whole pairs
// of hexadecimal digits.
Bytes dehex(std::string_view text);

// CRC-8, polynomial 0xD5, most significant bit first, initial value 0xFF, no
// final inversion.
std::uint8_t crc8(const Bytes& data);

// The smart-config datagram payload of a message at a time (milliseconds
// since 1970), keyed from the 16-byte key base with the day's byte put in:
// crc ‖ day byte ‖ AES-128-CBC(length byte ‖ message). Empty when the key
// base is not 16 bytes.
Bytes smencrypt(const Bytes& message, std::int64_t timeMillis, const Bytes& keyBase);

}  // namespace ivok
