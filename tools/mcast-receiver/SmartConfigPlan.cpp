#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "mcast-receiver/SmartConfigPlan.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>

#include <array>
#include <charconv>

namespace mcastrx {

namespace {

constexpr std::size_t kKeySize = 16;

bool fail(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return false;
}

std::optional<int> octet(std::string_view text) {
    int value = -1;
    if (text.empty() || text.size() > 3) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 255) return std::nullopt;
    return value;
}

bool isMarker(const Group& g) { return g.third == 0; }

}  // namespace

std::optional<Group> parseGroup(std::string_view address) {
    constexpr std::string_view prefix = "224.126.";
    if (address.substr(0, prefix.size()) != prefix) return std::nullopt;
    address.remove_prefix(prefix.size());
    const auto dot = address.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto third = octet(address.substr(0, dot));
    auto fourth = octet(address.substr(dot + 1));
    if (!third || !fourth) return std::nullopt;
    return Group{*third, *fourth};
}

std::string groupText(int third, int fourth) {
    return "224.126." + std::to_string(third) + "." + std::to_string(fourth);
}

std::vector<std::string> passPlan(const Bytes& encrypted) {
    std::vector<std::string> plan;
    const std::string marker = groupText(0, static_cast<int>(encrypted.size() + 1));
    plan.push_back(marker);
    for (std::size_t i = 0; i < encrypted.size(); ++i) {
        plan.push_back(groupText(static_cast<int>(i + 1), encrypted[i]));
        if (i > 0 && i % 10 == 0) plan.push_back(marker);
    }
    return plan;
}

bool ReceivedPass::complete() const {
    if (length == 0 || present.size() != length) return false;
    for (bool p : present)
        if (!p) return false;
    return true;
}

std::vector<ReceivedPass> splitPasses(const std::vector<std::string>& groups) {
    std::vector<Group> parsed;
    std::vector<std::string> texts;
    for (const auto& g : groups) {
        if (auto p = parseGroup(g)) {
            parsed.push_back(*p);
            texts.push_back(g);
        }
    }
    std::vector<ReceivedPass> passes;
    for (std::size_t k = 0; k < parsed.size(); ++k) {
        const Group& g = parsed[k];
        const bool opens = isMarker(g) && k + 1 < parsed.size() && parsed[k + 1].third == 1;
        if (opens) {
            ReceivedPass pass;
            // The marker is L + 1; a marker of 0 announces nothing.
            pass.length = g.fourth > 0 ? static_cast<std::size_t>(g.fourth - 1) : 0;
            pass.bytes.assign(pass.length, 0);
            pass.present.assign(pass.length, false);
            passes.push_back(std::move(pass));
        }
        if (passes.empty()) continue;
        ReceivedPass& pass = passes.back();
        pass.groups.push_back(texts[k]);
        if (!isMarker(g)) {
            const auto index = static_cast<std::size_t>(g.third - 1);
            if (index < pass.length) {
                pass.bytes[index] = static_cast<std::uint8_t>(g.fourth);
                pass.present[index] = true;
            }
        }
    }
    return passes;
}

std::uint8_t crc8(const Bytes& data) {
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) {
            auto c = static_cast<std::uint8_t>(i);
            for (int bit = 0; bit < 8; ++bit)
                c = static_cast<std::uint8_t>((c & 0x80) ? (c << 1) ^ 0xD5 : (c << 1));
            t[static_cast<std::size_t>(i)] = c;
        }
        return t;
    }();
    std::uint8_t crc = 0xFF;
    for (auto b : data) crc = table[crc ^ b];
    return crc;
}

std::optional<Bytes> md5(const Bytes& data) {
    CryptoPP::Weak::MD5 hash;
    Bytes out(CryptoPP::Weak::MD5::DIGESTSIZE);
    hash.CalculateDigest(out.data(), data.data(), data.size());
    return out;
}

std::optional<Settings> parseMessage(const Bytes& m, std::string* error) {
    Settings s;
    std::size_t at = 0;
    auto field = [&](std::string& into, const char* what) {
        std::size_t end = at;
        while (end < m.size() && m[end] != 0x00) ++end;
        if (end == m.size()) return fail(error, std::string("no separator after the ") + what);
        into.assign(m.begin() + static_cast<std::ptrdiff_t>(at), m.begin() + static_cast<std::ptrdiff_t>(end));
        at = end + 1;
        return true;
    };
    if (!field(s.ssid, "SSID") || !field(s.password, "password")) return std::nullopt;
    if (m.size() < at + 8) {
        fail(error, "the message ends inside the zero block");
        return std::nullopt;
    }
    for (std::size_t i = 0; i < 7; ++i) {
        if (m[at + i] != 0x00) {
            fail(error, "the zero block and its separator are not all 0x00");
            return std::nullopt;
        }
    }
    if (m[at + 7] != 0xFF) {
        fail(error, "no 0xFF marker after the zero block");
        return std::nullopt;
    }
    at += 8;
    std::optional<std::uint64_t> low, high;
    while (at < m.size()) {
        if (m.size() - at < 2) {
            fail(error, "an element is cut short");
            return std::nullopt;
        }
        const std::uint8_t tag = m[at], size = m[at + 1];
        if (tag == 0x11 && size == 0x04) {
            // The last element: the country runs to the end.
            s.country = std::string(m.begin() + static_cast<std::ptrdiff_t>(at + 2), m.end());
            at = m.size();
            continue;
        }
        if ((tag != 0x10 && tag != 0x12) || size != 0x06) {
            fail(error, "unknown element " + std::to_string(tag) + "/" + std::to_string(size));
            return std::nullopt;
        }
        if (m.size() - at < 6) {
            fail(error, "a user-id element is cut short");
            return std::nullopt;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 2; i < 6; ++i) v = v << 8 | m[at + i];
        (tag == 0x10 ? low : high) = v;
        at += 6;
    }
    if (high && !low) {
        fail(error, "high user-id bits without the low ones");
        return std::nullopt;
    }
    if (low) s.userId = static_cast<std::int64_t>(high.value_or(0) << 32 | *low);
    return s;
}

std::optional<Decoded> decode(const Bytes& e, const Bytes& keyBase, std::string* error) {
    if (keyBase.size() != kKeySize) {
        fail(error, "the key base is not 16 bytes");
        return std::nullopt;
    }
    if (e.size() < 2 + 16 || (e.size() - 2) % 16 != 0) {
        fail(error, "the block is not 2 bytes and whole cipher blocks (" + std::to_string(e.size()) + " bytes)");
        return std::nullopt;
    }
    const Bytes checked(e.begin() + 1, e.end());
    if (crc8(checked) != e[0]) {
        fail(error, "checksum mismatch");
        return std::nullopt;
    }
    Decoded out;
    out.day = e[1];
    Bytes base = keyBase;
    base[static_cast<std::size_t>(out.day % 16)] = static_cast<std::uint8_t>(out.day);
    Bytes key = *md5(base);
    Bytes joined = key;
    joined.insert(joined.end(), base.begin(), base.end());
    Bytes iv = *md5(joined);
    std::string plain;
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(key.data(), key.size(), iv.data());
        CryptoPP::StringSource(e.data() + 2, e.size() - 2, true,
                               new CryptoPP::StreamTransformationFilter(
                                   cipher, new CryptoPP::StringSink(plain),
                                   CryptoPP::StreamTransformationFilter::PKCS_PADDING));
    } catch (const CryptoPP::Exception&) {
        fail(error, "the cipher text does not decrypt with this key base");
        return std::nullopt;
    }
    if (plain.empty()) {
        fail(error, "an empty plain text");
        return std::nullopt;
    }
    const std::size_t n = plain.size() - 1;
    if (static_cast<std::uint8_t>(plain[0]) != static_cast<std::uint8_t>((n + 1) % 256)) {
        fail(error, "the length byte does not match the message");
        return std::nullopt;
    }
    out.message.assign(plain.begin() + 1, plain.end());
    auto settings = parseMessage(out.message, error);
    if (!settings) return std::nullopt;
    out.settings = std::move(*settings);
    return out;
}

std::optional<Bytes> fromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace mcastrx
