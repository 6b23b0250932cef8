/*
 * Builds, checks and opens the protocol's packets and the smart-config payload. encrypt and
 * decrypt mirror each other: both derive key and IV from the token, and both hash the packet while
 * the token sits in bytes 16 to 31, the place where the checksum travels. smencrypt uses the same
 * derivation on a key base changed by the day and puts a CRC-8 in front of its result. Functions
 * that return bytes answer refused input with an empty result, so callers test for that.
 */
#include "Ivok/IvokCodec.h"

#include <array>

#include "platform/Crypto.h"
#include "platform/Encoding.h"

namespace ivok {

namespace {

void appendU32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The caller must have checked that four bytes exist at this offset. Each byte is widened to 32
// unsigned bits first, because shifting a promoted int left by 24 could reach the sign bit.
std::uint32_t readU32(const Bytes& in, std::size_t at) {
    return (std::uint32_t(in[at]) << 24) | (std::uint32_t(in[at + 1]) << 16) | (std::uint32_t(in[at + 2]) << 8) |
           std::uint32_t(in[at + 3]);
}

std::uint16_t readU16(const Bytes& in, std::size_t at) {
    return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}

bool hasMagic(const Bytes& packet) {
    return packet.size() >= 2 && packet[0] == kMagic0 && packet[1] == kMagic1;
}

// key = MD5(secret), iv = MD5(key ‖ secret).
struct KeyAndIv {
    Bytes key;
    Bytes iv;
};

// Both digests are 16 bytes, the size of an AES-128 key and of its block. The same secret gives
// the same pair, so a receiver needs only the secret to rebuild them.
KeyAndIv deriveKey(const Bytes& secret) {
    KeyAndIv out;
    out.key = md5(secret);
    Bytes joined = out.key;
    joined.insert(joined.end(), secret.begin(), secret.end());
    out.iv = md5(joined);
    return out;
}

// Entry i is the CRC of the single byte i from a zero start. For i = 1, seven shifts give 0x80,
// and the eighth drops the top bit and applies the polynomial, so entry 1 is 0xD5.
constexpr std::array<std::uint8_t, 256> makeCrc8Table() {
    std::array<std::uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        std::uint8_t crc = static_cast<std::uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0xD5) : static_cast<std::uint8_t>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr auto kCrc8Table = makeCrc8Table();

}  // namespace

Bytes md5(const Bytes& data) { return platform::toBytes(platform::md5(platform::ByteView(data))); }

void init_msg_head(Bytes& out, std::uint16_t length, std::uint64_t deviceId, std::uint32_t stamp,
                   const Bytes& field) {
    out.push_back(kMagic0);
    out.push_back(kMagic1);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    appendU32(out, static_cast<std::uint32_t>(deviceId >> 32));
    appendU32(out, static_cast<std::uint32_t>(deviceId));
    appendU32(out, stamp);
    out.insert(out.end(), field.begin(), field.end());
}

void parse_msg_head(const Bytes& packet, std::uint16_t& length, std::uint64_t& deviceId, std::uint32_t& stamp,
                    Bytes& field) {
    if (packet.size() < kHeaderSize || !hasMagic(packet)) return;
    // Held in a local until it passes the check, so that a refused header leaves the caller's
    // length untouched.
    std::uint16_t declared = readU16(packet, 2);
    if (declared < kHeaderSize) return;
    length = declared;
    deviceId = (std::uint64_t(readU32(packet, 4)) << 32) | readU32(packet, 8);
    stamp = readU32(packet, 12);
    field.assign(packet.begin() + 16, packet.begin() + 32);
}

Bytes encrypt(std::uint64_t deviceId, const Bytes& token, const Bytes& body, std::uint32_t stamp) {
    if (token.size() != kTokenSize) return {};
    // Refused before anything is encrypted: the ciphertext is the next
    // multiple of 16 above the body, and the whole packet must fit the
    // 16-bit length field.
    const std::size_t cipherLength = (body.size() / 16 + 1) * 16;
    if (kHeaderSize + cipherLength > kMaxPacketSize) return {};
    auto keys = deriveKey(token);
    auto cipher = platform::aesCbcEncrypt(keys.key, keys.iv, body);
    if (!cipher.ok()) return {};
    Bytes packet;
    packet.reserve(kHeaderSize + cipher.value().size());
    init_msg_head(packet, static_cast<std::uint16_t>(kHeaderSize + cipher.value().size()), deviceId, stamp, token);
    packet.insert(packet.end(), cipher.value().begin(), cipher.value().end());
    // At this point the field still holds the token, so the digest depends on it. The digest then
    // replaces the token, which therefore does not travel in the packet.
    Bytes checksum = md5(packet);
    std::copy(checksum.begin(), checksum.end(), packet.begin() + 16);
    return packet;
}

Bytes decrypt(const Bytes& packet, const Bytes& token) {
    if (token.size() != kTokenSize) return {};
    if (packet.size() <= kHeaderSize || !hasMagic(packet)) return {};
    const std::size_t declared = readU16(packet, 2);
    if (declared <= kHeaderSize || declared > packet.size()) return {};
    // A copy cut at the declared length keeps trailing bytes out of the checksum and leaves the
    // caller's packet unchanged.
    Bytes checked(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(declared));
    // The received checksum is set aside before the token overwrites it; this rebuilds the bytes
    // that encrypt hashed.
    Bytes kept(checked.begin() + 16, checked.begin() + 32);
    std::copy(token.begin(), token.end(), checked.begin() + 16);
    // Tested before decryption, so a packet altered on the way or made with another token ends
    // here.
    if (md5(checked) != kept) return {};
    auto keys = deriveKey(token);
    auto plain = platform::aesCbcDecrypt(keys.key, keys.iv,
                                         platform::ByteView(checked.data() + kHeaderSize, declared - kHeaderSize));
    if (!plain.ok()) return {};
    return std::move(plain).value();
}

std::string hex(const Bytes& data) { return platform::hexEncode(data, platform::HexCase::Upper); }

Bytes dehex(std::string_view text) {
    auto decoded = platform::hexDecode(text);
    return decoded.ok() ? std::move(decoded).value() : Bytes();
}

std::uint8_t crc8(const Bytes& data) {
    std::uint8_t crc = 0xFF;
    for (std::uint8_t byte : data) crc = kCrc8Table[crc ^ byte];
    return crc;
}

Bytes smencrypt(const Bytes& message, std::int64_t timeMillis, const Bytes& keyBase) {
    if (keyBase.size() != kTokenSize) return {};
    const std::int64_t day = timeMillis / 86'400'000;
    Bytes base = keyBase;
    // The day number's remainders, taken as non-negative even for times before 1970.
    const auto dayByte = static_cast<std::uint8_t>(static_cast<std::uint64_t>(day) & 0xFF);
    // The day picks both the position and the value. On day 20 the byte is 0x14 and replaces the
    // key base's byte 4, since 20 & 0x0F is 4.
    base[static_cast<std::size_t>(static_cast<std::uint64_t>(day) & 0x0F)] = dayByte;
    auto keys = deriveKey(base);
    Bytes plain;
    plain.reserve(message.size() + 1);
    // The length byte counts itself: a 40-byte message gives 41.
    plain.push_back(static_cast<std::uint8_t>((message.size() + 1) & 0xFF));
    plain.insert(plain.end(), message.begin(), message.end());
    auto cipher = platform::aesCbcEncrypt(keys.key, keys.iv, plain);
    if (!cipher.ok()) return {};
    Bytes tail;
    tail.reserve(cipher.value().size() + 1);
    // The day byte goes out unencrypted. Its low four bits are also the position used above, so a
    // receiver with the key base can derive the same key from it.
    tail.push_back(dayByte);
    tail.insert(tail.end(), cipher.value().begin(), cipher.value().end());
    Bytes out;
    out.reserve(tail.size() + 1);
    // The CRC covers the day byte and the ciphertext. A 40-byte message becomes 41 bytes of
    // plaintext, 48 of ciphertext and 50 in all.
    out.push_back(crc8(tail));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace ivok
