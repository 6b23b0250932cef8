#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The device's reading of the smart-config datagram plan, written apart from
// the phone's sender: the settings travel in the last two octets of the
// multicast groups 224.126.x.y (the datagrams themselves carry four fixed
// bytes). A pass is the length marker 224.126.0.(L + 1) followed by
// 224.126.(i + 1).(E[i]) for each byte i of the enciphered block E, with the
// marker repeated after the bytes whose index is a non-zero multiple of 10.
//
// E = crc ‖ day ‖ AES-128-CBC(len ‖ message), the key and IV made from a
// 16-byte key base whose byte (day mod 16) is replaced by the day byte:
// key = MD5(base'), iv = MD5(key ‖ base'); crc is a CRC-8 (polynomial 0xD5,
// initial 0xFF, most significant bit first) over day ‖ ciphertext.
namespace mcastrx {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kSmartConfigPort = 5007;

// One group address, split.
struct Group {
    int third = 0;
    int fourth = 0;
};

// "224.126.x.y" → its two last octets; none for any other address.
std::optional<Group> parseGroup(std::string_view address);
std::string groupText(int third, int fourth);

// The groups of one pass over E, in the order a sender sends them.
std::vector<std::string> passPlan(const Bytes& encrypted);

// One pass as received: the length its markers announce and the bytes its
// groups carry.
struct ReceivedPass {
    std::size_t length = 0;               // L, from the first marker
    Bytes bytes;                          // E, L bytes (0 where missing)
    std::vector<bool> present;            // which bytes came
    std::vector<std::string> groups;      // every group of the pass, in order
    bool complete() const;
};

// Cuts a sequence of groups into passes: a pass opens with a length marker
// that is followed by the group of byte 0 (224.126.1.y). Groups that are not
// 224.126.x.y are skipped; groups before the first pass are dropped.
std::vector<ReceivedPass> splitPasses(const std::vector<std::string>& groups);

std::uint8_t crc8(const Bytes& data);
std::optional<Bytes> md5(const Bytes& data);

// What a device learns from the message.
struct Settings {
    std::string ssid;
    std::string password;
    std::optional<std::int64_t> userId;   // when the message has a user-id element
    std::optional<std::string> country;   // when it has a country element
};

struct Decoded {
    int day = 0;                          // the day byte (days since 1970, mod 256)
    Bytes message;                        // the plain message
    Settings settings;
};

// Deciphers E with the key base (16 bytes) and reads the settings; none, with
// the reason in `error`, when the checksum, the cipher or the layout does not
// check.
std::optional<Decoded> decode(const Bytes& encrypted, const Bytes& keyBase, std::string* error = nullptr);

// Reads a plain message: SSID 0x00 password 0x00, six 0x00, 0x00, 0xFF, then
// the elements 0x10 0x06 + 4 bytes (user id bits 31-0), 0x12 0x06 + 4 bytes
// (bits 63-32) and 0x11 0x04 + the country's bytes (to the end).
std::optional<Settings> parseMessage(const Bytes& message, std::string* error = nullptr);

std::optional<Bytes> fromHex(std::string_view text);

}  // namespace mcastrx
