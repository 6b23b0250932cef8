#include "platform/Encoding.h"

#include <array>
#include <string>
#include <utility>

namespace platform {

namespace {

Error encodingError(EncodingError code, std::string description) {
    Value info;
    info[Error::kLocalizedDescriptionKey] = std::move(description);
    return Error(kEncodingErrorDomain, static_cast<std::int64_t>(code), std::move(info));
}

Error badCharacter(const char* what, std::size_t position) {
    return encodingError(EncodingError::InvalidCharacter,
                         std::string(what) + ": invalid character at offset " + std::to_string(position));
}

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kStandardSymbols[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeSymbols[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::int8_t kNotASymbol = -1;

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable makeDecodeTable(const char* symbols) {
    DecodeTable table{};
    for (auto& v : table) v = kNotASymbol;
    for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(symbols[k])] = static_cast<std::int8_t>(k);
    return table;
}

constexpr DecodeTable kStandardTable = makeDecodeTable(kStandardSymbols);
constexpr DecodeTable kUrlSafeTable = makeDecodeTable(kUrlSafeSymbols);

const DecodeTable& tableFor(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::UrlSafe ? kUrlSafeTable : kStandardTable;
}

// Collects 6-bit values and hands out each byte as it completes.
class BitStream {
public:
    explicit BitStream(Bytes& out) : out_(out) {}
    void push(int value) {
        bits_ = (bits_ << 6) | static_cast<std::uint32_t>(value);
        count_ += 6;
        if (count_ >= 8) {
            count_ -= 8;
            out_.push_back(static_cast<std::uint8_t>(bits_ >> count_));
            bits_ &= (1u << count_) - 1;
        }
    }
    std::uint32_t leftoverBits() const { return bits_; }

private:
    Bytes& out_;
    std::uint32_t bits_ = 0;
    int count_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Hexadecimal

std::string hexEncode(ByteView data, HexCase letterCase) {
    const char* digits = letterCase == HexCase::Upper ? kUpperDigits : kLowerDigits;
    std::string out(data.size() * 2, '\0');
    for (std::size_t k = 0; k < data.size(); ++k) {
        out[2 * k] = digits[data[k] >> 4];
        out[2 * k + 1] = digits[data[k] & 0x0F];
    }
    return out;
}

Result<Bytes> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return encodingError(EncodingError::InvalidLength, "hex: odd number of digits");
    }
    Bytes out(text.size() / 2);
    for (std::size_t k = 0; k < out.size(); ++k) {
        const int hi = hexValue(static_cast<unsigned char>(text[2 * k]));
        if (hi < 0) return badCharacter("hex", 2 * k);
        const int lo = hexValue(static_cast<unsigned char>(text[2 * k + 1]));
        if (lo < 0) return badCharacter("hex", 2 * k + 1);
        out[k] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Base64

std::string base64Encode(ByteView data, const Base64EncodeOptions& options) {
    const char* symbols =
        options.alphabet == Base64Alphabet::UrlSafe ? kUrlSafeSymbols : kStandardSymbols;
    const std::size_t groups = (data.size() + 2) / 3;
    std::string out;
    std::size_t size = groups * 4;
    if (options.lineLength > 0) size += size / 4;  // at most one break per group
    out.reserve(size);

    std::size_t onLine = 0;
    const auto endGroup = [&](std::size_t written) {
        if (options.lineLength == 0) return;
        onLine += written;
        if (onLine >= options.lineLength) {
            out.push_back('\n');
            onLine = 0;
        }
    };

    std::size_t k = 0;
    for (; k + 3 <= data.size(); k += 3) {
        const std::uint32_t v = static_cast<std::uint32_t>(data[k]) << 16 |
                                static_cast<std::uint32_t>(data[k + 1]) << 8 | data[k + 2];
        out.push_back(symbols[v >> 18 & 63]);
        out.push_back(symbols[v >> 12 & 63]);
        out.push_back(symbols[v >> 6 & 63]);
        out.push_back(symbols[v & 63]);
        endGroup(4);
    }
    const std::size_t rest = data.size() - k;
    if (rest > 0) {
        std::uint32_t v = static_cast<std::uint32_t>(data[k]) << 16;
        if (rest == 2) v |= static_cast<std::uint32_t>(data[k + 1]) << 8;
        out.push_back(symbols[v >> 18 & 63]);
        out.push_back(symbols[v >> 12 & 63]);
        std::size_t written = 2;
        if (rest == 2) {
            out.push_back(symbols[v >> 6 & 63]);
            ++written;
        }
        if (options.padding) {
            while (written < 4) {
                out.push_back('=');
                ++written;
            }
        }
        endGroup(written);
    }
    return out;
}

Result<Bytes> base64Decode(std::string_view text, const Base64DecodeOptions& options) {
    const DecodeTable& table = tableFor(options.alphabet);

    // Where the data ends: up to two "=" may close the text.
    std::size_t dataLength = text.size();
    std::size_t padCount = 0;
    while (padCount < 2 && dataLength > 0 && text[dataLength - 1] == '=') {
        --dataLength;
        ++padCount;
    }
    if (padCount > 0 || options.requirePadding) {
        if (text.size() % 4 != 0) {
            return encodingError(EncodingError::InvalidLength,
                                 "base64: length is not a multiple of four");
        }
    }
    // One symbol alone can't hold a byte; with padding, the symbols and the
    // "=" must fill the last group exactly.
    const std::size_t tail = dataLength % 4;
    if (tail == 1) {
        return encodingError(EncodingError::InvalidLength, "base64: a lone symbol in the last group");
    }
    if (padCount > 0 && tail + padCount != 4) {
        return encodingError(EncodingError::InvalidPadding, "base64: wrong amount of padding");
    }

    Bytes out;
    out.reserve(dataLength / 4 * 3 + 2);
    BitStream stream(out);
    for (std::size_t k = 0; k < dataLength; ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        const int v = table[c];
        if (v == kNotASymbol) {
            if (c == '=') {
                return encodingError(EncodingError::InvalidPadding,
                                     "base64: \"=\" before the end at offset " + std::to_string(k));
            }
            return badCharacter("base64", k);
        }
        stream.push(v);
    }
    if (stream.leftoverBits() != 0) {
        return encodingError(EncodingError::InvalidPadding, "base64: non-zero bits after the data");
    }
    return out;
}

Bytes base64DecodeIgnoringJunk(std::string_view text, Base64Alphabet alphabet) {
    const DecodeTable& table = tableFor(alphabet);
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return {};
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 1);
    std::array<int, 4> group{};
    std::size_t pending = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '=') {
            // The open group ends here, and so does the text.
            if (pending >= 1) out.push_back(static_cast<std::uint8_t>(group[0] << 2 | group[1] >> 4));
            if (pending >= 3) out.push_back(static_cast<std::uint8_t>((group[1] & 0x0F) << 4 | group[2] >> 2));
            return out;
        }
        const int v = table[c];
        if (v == kNotASymbol) continue;
        group[pending++] = v;
        if (pending == 4) {
            out.push_back(static_cast<std::uint8_t>(group[0] << 2 | group[1] >> 4));
            out.push_back(static_cast<std::uint8_t>((group[1] & 0x0F) << 4 | group[2] >> 2));
            out.push_back(static_cast<std::uint8_t>((group[2] & 0x03) << 6 | group[3]));
            pending = 0;
            group = {};
        }
    }
    return out;
}

Result<Bytes> base64DecodeIgnoringWhitespace(std::string_view text) {
    const DecodeTable& table = kStandardTable;
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    BitStream stream(out);
    std::size_t symbols = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        switch (c) {
            case ' ':
            case '\t':
            case '\n':
            case '\f':
            case '\r':
                continue;
            case '=':
                // An "=" may follow a group's first symbol only if another "="
                // follows it, and that one then faces the same rule: a run of
                // "=" after a lone symbol always fails at its last "=".
                if (symbols % 4 == 1) {
                    return encodingError(EncodingError::InvalidPadding,
                                         "base64: \"=\" after a lone symbol at offset " + std::to_string(k));
                }
                continue;
            default:
                break;
        }
        const int v = table[c];
        if (v == kNotASymbol) return badCharacter("base64", k);
        stream.push(v);
        ++symbols;
    }
    return out;
}

}  // namespace platform
