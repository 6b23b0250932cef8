#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/Value.h"

namespace platform {

// Errors of the decoders below: domain kEncodingErrorDomain, codes below. The
// texts name the offending position, never the input itself.
inline constexpr const char* kEncodingErrorDomain = "platform.encoding";

enum class EncodingError : std::int64_t {
    InvalidCharacter = 1,  // a character outside the alphabet
    InvalidLength = 2,     // a length no whole number of units makes
    InvalidPadding = 3,    // "=" misplaced, missing, or non-zero bits left over
};

// ---------------------------------------------------------------------------
// Hexadecimal: two digits per byte, no separators.

enum class HexCase { Lower, Upper };

std::string hexEncode(ByteView data, HexCase letterCase = HexCase::Lower);
// Strict: an even number of digits, either case, nothing else (no blanks, no
// "0x"). The empty text is the empty data.
Result<Bytes> hexDecode(std::string_view text);

// ---------------------------------------------------------------------------
// Base64 (RFC 4648). The standard alphabet ends in "+" and "/", the URL-safe
// one in "-" and "_".

enum class Base64Alphabet { Standard, UrlSafe };

struct Base64EncodeOptions {
    Base64Alphabet alphabet = Base64Alphabet::Standard;
    // "=" up to a multiple of four characters.
    bool padding = true;
    // 0: one line. n > 0: after each four-character group, once the current
    // line holds n characters or more, a "\n" ends it; lines are therefore n
    // characters rounded up to a multiple of four, and a last line that
    // reaches n is followed by "\n" too.
    std::size_t lineLength = 0;
};

std::string base64Encode(ByteView data, const Base64EncodeOptions& options = {});
inline std::string base64Encode(std::string_view text, const Base64EncodeOptions& options = {}) {
    return base64Encode(bytesOf(text), options);
}
// URL-safe alphabet; padding kept unless asked otherwise.
inline std::string base64UrlEncode(ByteView data, bool padding = true) {
    return base64Encode(data, {Base64Alphabet::UrlSafe, padding, 0});
}

struct Base64DecodeOptions {
    Base64Alphabet alphabet = Base64Alphabet::Standard;
    // false also accepts text without its "=" padding (the usual URL-safe
    // form); padding that is there must still be right.
    bool requirePadding = true;
};

// Strict: only the alphabet's characters, "=" only as the one or two last
// characters of the last group, a length that whole groups make, and zero
// bits in what the last character holds beyond the data. No blanks or line
// breaks. The empty text is the empty data.
Result<Bytes> base64Decode(std::string_view text, const Base64DecodeOptions& options = {});
inline Result<Bytes> base64UrlDecode(std::string_view text) {
    return base64Decode(text, {Base64Alphabet::UrlSafe, false});
}

// What a lone symbol of an open group gives when "=" follows it.
enum class Base64LoneSymbol { GivesByte, Dropped };

// Forgiving decoding for texts from older peers, which never fails:
// - a text holding any byte outside ASCII decodes as empty data;
// - every character outside the alphabet other than "=" is skipped (blanks,
//   line breaks, the other alphabet's two symbols, anything);
// - each full group of four symbols gives three bytes;
// - the first "=" ends decoding (the rest is ignored): two or three symbols
//   of the open group give one or two more bytes; a lone symbol gives one
//   byte made of its six bits followed by two zero bits (GivesByte), or
//   nothing (Dropped);
// - at the end of a text without "=", symbols of an unfinished group are
//   dropped.
Bytes base64DecodeIgnoringJunk(std::string_view text,
                               Base64Alphabet alphabet = Base64Alphabet::Standard,
                               Base64LoneSymbol loneSymbol = Base64LoneSymbol::GivesByte);
// The same, decoding the text where it is: `text` ends up holding the bytes
// (a long reply is decoded without a second buffer beside it).
void base64DecodeIgnoringJunkInPlace(Bytes& text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                     Base64LoneSymbol loneSymbol = Base64LoneSymbol::GivesByte);

// Decoding that lets layout through but nothing else:
// - blank, tab, line feed, form feed and carriage return are skipped;
// - any other character outside the alphabet and "=" (any non-ASCII byte
//   too) is an error;
// - "=" is skipped and does not close a group (symbols after it continue the
//   same bit stream), except that an "=" while a group holds exactly one
//   symbol is an error (the rule "unless another = follows" comes to the
//   same, since the last "=" of such a run has none after it);
// - the result holds every complete byte (two symbols give one byte, three
//   two, four three).
Result<Bytes> base64DecodeIgnoringWhitespace(std::string_view text);

}  // namespace platform
