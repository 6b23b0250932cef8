// The hex and Base64 decoders. The first byte picks the options, the rest is
// the text. What the strict decoders accept is canonical, so encoding it
// again must give the same text back; the lenient decoders must agree with
// the strict one on every text the strict one accepts. The bytes are also
// encoded with line breaks and decoded back.

#include <algorithm>
#include <cctype>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/Encoding.h"

namespace {

using namespace platform;

void hexProperties(std::string_view text) {
    auto decoded = hexDecode(text);
    if (!decoded) return;
    fuzz::check(decoded->size() * 2 == text.size(), "hex gives one byte per two digits");
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    fuzz::check(hexEncode(*decoded) == lower, "hex round trip");
}

void base64Properties(std::string_view text, Base64Alphabet alphabet, bool requirePadding) {
    auto decoded = base64Decode(text, {alphabet, requirePadding});
    if (!decoded) return;
    const bool padded = !text.empty() && text.back() == '=';
    const bool wholeGroups = text.size() % 4 == 0;
    fuzz::check(!requirePadding || wholeGroups, "required padding fills the last group");
    // Unpadded text may still be whole groups; it then needs no padding.
    const bool padding = padded || wholeGroups;
    fuzz::check(base64Encode(*decoded, {alphabet, padding, 0}) == text, "Base64 round trip");

    if (padding) {
        fuzz::check(base64DecodeIgnoringJunk(text, alphabet) == *decoded,
                    "the junk-skipping decoder agrees on strict text");
    }
    if (alphabet == Base64Alphabet::Standard) {
        auto loose = base64DecodeIgnoringWhitespace(text);
        fuzz::check(loose.ok() && *loose == *decoded, "the blank-skipping decoder agrees on strict text");
    }
}

void encodeProperties(ByteView bytes, Base64Alphabet alphabet, std::size_t lineLength) {
    const std::string flat = base64Encode(bytes, {alphabet, true, 0});
    auto strict = base64Decode(flat, {alphabet, true});
    fuzz::check(strict.ok() && std::equal(strict->begin(), strict->end(), bytes.begin(), bytes.end()),
                "Base64 encodes and decodes back");
    const Bytes junk = base64DecodeIgnoringJunk(flat, alphabet);
    fuzz::check(std::equal(junk.begin(), junk.end(), bytes.begin(), bytes.end()),
                "the junk-skipping decoder reads encoded text");

    const std::string lines = base64Encode(bytes, {Base64Alphabet::Standard, true, lineLength});
    auto loose = base64DecodeIgnoringWhitespace(lines);
    fuzz::check(loose.ok() && std::equal(loose->begin(), loose->end(), bytes.begin(), bytes.end()),
                "text broken into lines decodes back");
    std::string joined = lines;
    std::erase(joined, '\n');
    fuzz::check(joined == base64Encode(bytes), "line breaks are all that lines add");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t options = data[0];
    const std::string_view text = fuzz::textOf(data + 1, size - 1);
    const auto alphabet = (options & 1) ? Base64Alphabet::UrlSafe : Base64Alphabet::Standard;
    const bool requirePadding = (options & 2) != 0;

    hexProperties(text);
    base64Properties(text, alphabet, requirePadding);
    // Decoding where the text is gives what decoding into a fresh block
    // does, for any bytes (the decoder never writes ahead of its reading).
    const auto lone = (options & 4) ? platform::Base64LoneSymbol::Dropped : platform::Base64LoneSymbol::GivesByte;
    Bytes inPlace(text.begin(), text.end());
    platform::base64DecodeIgnoringJunkInPlace(inPlace, alphabet, lone);
    fuzz::check(inPlace == base64DecodeIgnoringJunk(text, alphabet, lone), "decoding in place agrees");
    (void)base64DecodeIgnoringWhitespace(text);
    encodeProperties(ByteView(data + 1, size - 1), alphabet, options >> 2);
    return 0;
}
