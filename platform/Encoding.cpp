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
    const std::size_t whole = data.size() / 3;
    const std::size_t rest = data.size() % 3;
    const std::size_t lastGroup = rest == 0 ? 0 : (options.padding ? 4 : rest + 1);
    const std::size_t chars = whole * 4 + lastGroup;

    if (options.lineLength == 0) {
        // One line: the size is known, so the text is written in place.
        std::string out(chars, '\0');
        char* o = out.data();
        const std::uint8_t* in = data.data();
        for (std::size_t g = 0; g < whole; ++g, in += 3, o += 4) {
            const std::uint32_t v = static_cast<std::uint32_t>(in[0]) << 16 |
                                    static_cast<std::uint32_t>(in[1]) << 8 | in[2];
            o[0] = symbols[v >> 18 & 63];
            o[1] = symbols[v >> 12 & 63];
            o[2] = symbols[v >> 6 & 63];
            o[3] = symbols[v & 63];
        }
        if (rest > 0) {
            std::uint32_t v = static_cast<std::uint32_t>(in[0]) << 16;
            if (rest == 2) v |= static_cast<std::uint32_t>(in[1]) << 8;
            *o++ = symbols[v >> 18 & 63];
            *o++ = symbols[v >> 12 & 63];
            if (rest == 2) *o++ = symbols[v >> 6 & 63];
            if (options.padding) {
                *o++ = '=';
                if (rest == 1) *o++ = '=';
            }
        }
        return out;
    }

    // Broken into lines: encode once, then copy group by group with the breaks.
    const std::string flat = base64Encode(data, {options.alphabet, options.padding, 0});
    std::string out;
    out.reserve(chars + chars / 4 + 1);  // at most one break per group
    std::size_t onLine = 0;
    for (std::size_t k = 0; k < flat.size(); k += 4) {
        const std::size_t n = std::min<std::size_t>(4, flat.size() - k);
        out.append(flat, k, n);
        onLine += n;
        if (onLine >= options.lineLength) {
            out.push_back('\n');
            onLine = 0;
        }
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

    const auto refuse = [&](std::size_t k) -> Error {
        if (text[k] == '=') {
            return encodingError(EncodingError::InvalidPadding,
                                 "base64: \"=\" before the end at offset " + std::to_string(k));
        }
        return badCharacter("base64", k);
    };

    // The output size follows from the input: three bytes per whole group,
    // one or two for the last partial one.
    const std::size_t whole = dataLength / 4;
    Bytes out(whole * 3 + (tail == 0 ? 0 : tail - 1));
    std::uint8_t* o = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t g = 0; g < whole; ++g, in += 4, o += 3) {
        const int a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
        if ((a | b | c | d) < 0) {
            for (std::size_t k = 0; k < 4; ++k) {
                if (table[in[k]] == kNotASymbol) return refuse(g * 4 + k);
            }
        }
        const std::uint32_t v = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                                static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    if (tail > 0) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < tail; ++k) {
            const int x = table[in[k]];
            if (x == kNotASymbol) return refuse(whole * 4 + k);
            v |= static_cast<std::uint32_t>(x) << (18 - 6 * k);
        }
        o[0] = static_cast<std::uint8_t>(v >> 16);
        if (tail == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
        // The bits of the last symbol beyond the data must be zero.
        const std::uint32_t spare = tail == 2 ? (v & 0xFFFF) : (v & 0xFF);
        if (spare != 0) {
            return encodingError(EncodingError::InvalidPadding, "base64: non-zero bits after the data");
        }
    }
    return out;
}

namespace {

// Decodes `size` bytes at `in` into `o` (room for size / 4 * 3 + 1 bytes),
// answering the number of bytes written. Each byte is written only after
// every character it comes from was read, and never beyond them, so `o` may
// be `in` itself.
std::size_t decodeIgnoringJunk(const unsigned char* in, std::size_t size, std::uint8_t* o,
                               Base64Alphabet alphabet, Base64LoneSymbol loneSymbol) {
    const DecodeTable& table = tableFor(alphabet);
    for (std::size_t k = 0; k < size; ++k) {
        if (in[k] >= 0x80) return 0;
    }
    std::uint8_t* const start = o;
    std::array<int, 4> group{};
    std::size_t pending = 0;
    std::size_t k = 0;
    while (k < size) {
        // The common case: four symbols in a row at a group boundary.
        if (pending == 0 && k + 4 <= size) {
            const int a = table[in[k]], b = table[in[k + 1]], c = table[in[k + 2]], d = table[in[k + 3]];
            if ((a | b | c | d) >= 0) {
                *o++ = static_cast<std::uint8_t>(a << 2 | b >> 4);
                *o++ = static_cast<std::uint8_t>((b & 0x0F) << 4 | c >> 2);
                *o++ = static_cast<std::uint8_t>((c & 0x03) << 6 | d);
                k += 4;
                continue;
            }
        }
        const unsigned char ch = in[k++];
        if (ch == '=') {
            // The open group ends here, and so does the text.
            if (pending >= 2 || (pending == 1 && loneSymbol == Base64LoneSymbol::GivesByte)) {
                *o++ = static_cast<std::uint8_t>(group[0] << 2 | group[1] >> 4);
            }
            if (pending >= 3) *o++ = static_cast<std::uint8_t>((group[1] & 0x0F) << 4 | group[2] >> 2);
            break;
        }
        const int v = table[ch];
        if (v == kNotASymbol) continue;
        group[pending++] = v;
        if (pending == 4) {
            *o++ = static_cast<std::uint8_t>(group[0] << 2 | group[1] >> 4);
            *o++ = static_cast<std::uint8_t>((group[1] & 0x0F) << 4 | group[2] >> 2);
            *o++ = static_cast<std::uint8_t>((group[2] & 0x03) << 6 | group[3]);
            pending = 0;
            group = {};
        }
    }
    return static_cast<std::size_t>(o - start);
}

}  // namespace

Bytes base64DecodeIgnoringJunk(std::string_view text, Base64Alphabet alphabet, Base64LoneSymbol loneSymbol) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // Never more than three bytes per four characters, plus one for a lone
    // symbol before "=".
    Bytes out(text.size() / 4 * 3 + 1);
    out.resize(decodeIgnoringJunk(in, text.size(), out.data(), alphabet, loneSymbol));
    return out;
}

void base64DecodeIgnoringJunkInPlace(Bytes& text, Base64Alphabet alphabet, Base64LoneSymbol loneSymbol) {
    // The bytes come out no longer than the text (a lone symbol's byte comes
    // from that symbol and the "=" after it).
    text.resize(decodeIgnoringJunk(text.data(), text.size(), text.data(), alphabet, loneSymbol));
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
