// Turns headers and JSON text into the device's binary packets and back, with numbers in
// big-endian order. Sealing encrypts the text, writes the real length, hashes the packet while the
// token still fills bytes 16 to 31, then puts the hash in the token's place. Opening puts the
// token back, compares hashes and decrypts only after they match. The functions share no state,
// and input that can't be read comes back as nullopt. The define has to stand before the Crypto++
// headers, which keep MD5 in their Weak namespace.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "lan-device-sim/DeviceCodec.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>

namespace lansim {

namespace {

void putU32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Has no bounds check: at + 3 must lie inside the buffer, which readHeader ensures by testing the
// size first. The bytes are widened before the shift because a byte of 0x80 or more shifted left
// by 24 would not fit a signed int.
std::uint32_t getU32(const Bytes& in, std::size_t at) {
    return std::uint32_t(in[at]) << 24 | std::uint32_t(in[at + 1]) << 16 | std::uint32_t(in[at + 2]) << 8 |
           std::uint32_t(in[at + 3]);
}

struct Keys {
    Bytes key;
    Bytes iv;
};

Keys keysOf(const Bytes& token) {
    Keys k;
    k.key = md5(token);
    Bytes joined = k.key;
    joined.insert(joined.end(), token.begin(), token.end());
    k.iv = md5(joined);
    return k;
}

}  // namespace

Bytes md5(const Bytes& data) {
    CryptoPP::Weak::MD5 hash;
    Bytes out(CryptoPP::Weak::MD5::DIGESTSIZE);
    hash.CalculateDigest(out.data(), data.data(), data.size());
    return out;
}

std::string toHex(const Bytes& data) {
    std::string out;
    CryptoPP::StringSource(data.data(), data.size(), true,
                           new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false));
    return out;
}

std::optional<Bytes> fromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    for (char c : text) {
        // HexDecoder skips characters that are not hexadecimal digits, so they are refused here.
        // Empty text passes and gives empty Bytes, not nullopt.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::string decoded;
    CryptoPP::StringSource(reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size(), true,
                           new CryptoPP::HexDecoder(new CryptoPP::StringSink(decoded)));
    return Bytes(decoded.begin(), decoded.end());
}

std::optional<Header> readHeader(const Bytes& packet) {
    if (packet.size() < kHeaderSize || packet[0] != '!' || packet[1] != '1') return std::nullopt;
    Header h;
    // Bytes 0x00 0x50 give 80. The value is not compared with the datagram's size here; openPacket
    // does that.
    h.length = static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
    h.deviceId = std::uint64_t(getU32(packet, 4)) << 32 | getU32(packet, 8);
    h.stamp = getU32(packet, 12);
    h.field.assign(packet.begin() + 16, packet.begin() + 32);
    return h;
}

Bytes helloPacket(std::uint64_t deviceId, std::uint32_t stamp, const Bytes& field) {
    Bytes out{'!', '1', 0x00, 0x20};
    putU32(out, static_cast<std::uint32_t>(deviceId >> 32));
    putU32(out, static_cast<std::uint32_t>(deviceId));
    putU32(out, stamp);
    out.insert(out.end(), field.begin(), field.end());
    // Keeps the packet at 32 bytes: a shorter field is filled up with zeros, a longer one is cut.
    out.resize(kHeaderSize, 0);
    return out;
}

Bytes sealedPacket(std::uint64_t deviceId, std::uint32_t stamp, const Bytes& token, const std::string& plain) {
    Keys k = keysOf(token);
    std::string cipher;
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc(k.key.data(), k.key.size(), k.iv.data());
    // The filter's default padding adds 1 to 16 bytes, so 20 bytes of text become 32 of cipher and
    // the total is 64, written as 0x00 0x40.
    CryptoPP::StringSource(plain, true, new CryptoPP::StreamTransformationFilter(enc, new CryptoPP::StringSink(cipher)));
    Bytes out = helloPacket(deviceId, stamp, token);
    const std::size_t total = kHeaderSize + cipher.size();
    out[2] = static_cast<std::uint8_t>(total >> 8);
    out[3] = static_cast<std::uint8_t>(total);
    out.insert(out.end(), cipher.begin(), cipher.end());
    Bytes sum = md5(out);
    std::copy(sum.begin(), sum.end(), out.begin() + 16);
    return out;
}

std::optional<std::string> openPacket(const Bytes& packet, const Bytes& token) {
    auto header = readHeader(packet);
    // A bare header has no body to open and is refused. The token must be exactly 16 bytes, since
    // a longer one would be copied over the start of the body below. Bytes after the stated length
    // are left out of the hash and the body.
    if (!header || header->length <= kHeaderSize || header->length > packet.size() || token.size() != 16) {
        return std::nullopt;
    }
    Bytes checked(packet.begin(), packet.begin() + header->length);
    std::copy(token.begin(), token.end(), checked.begin() + 16);
    if (md5(checked) != header->field) return std::nullopt;
    const std::size_t bodyLength = header->length - kHeaderSize;
    if (bodyLength % 16 != 0) return std::nullopt;
    Keys k = keysOf(token);
    // Padding that doesn't check makes the filter throw, which becomes nullopt.
    try {
        std::string plain;
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption dec(k.key.data(), k.key.size(), k.iv.data());
        CryptoPP::StringSource(checked.data() + kHeaderSize, bodyLength, true,
                               new CryptoPP::StreamTransformationFilter(dec, new CryptoPP::StringSink(plain)));
        return plain;
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    }
}

}  // namespace lansim
