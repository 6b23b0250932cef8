#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// Byte-level coders of the account kit: AES-CBC with PKCS#7 padding under a
// given or the built-in initialisation vector, and the kit's own Base64 and
// URL-safe Base64 coders with their leniency rules.
namespace Vaultic {

using platform::Bytes;
using AESIV = std::array<std::uint8_t, 16>;

// The built-in initialisation vector: the bytes of the kit's IV setting (16
// ASCII characters). Used by every AES operation that is given no IV.
AESIV builtInIV();

// AES-CBC/PKCS#7; the key length (16, 24 or 32 bytes) selects AES-128, -192 or
// -256. None on any failure: a key of another length, bad padding.
std::optional<Bytes> encryptAESWithKey(const Bytes& data, const Bytes& key);
std::optional<Bytes> decryptAESWithKey(const Bytes& data, const Bytes& key);
std::optional<Bytes> encryptAESWithKey(const Bytes& data, const Bytes& key, const AESIV& iv);
std::optional<Bytes> decryptAESWithKey(const Bytes& data, const Bytes& key, const AESIV& iv);

// The kit's lenient Base64 decoder. Text that is not pure ASCII gives empty
// data; characters outside the standard alphabet are skipped (line breaks,
// blanks, "-" and "_" included); the first "=" finishes the pending group and
// ends decoding; a trailing group of 2 or 3 characters without "=" is dropped.
Bytes initWithBase64EncodedString(std::string_view text);
// URL-safe Base64: "_" and "-" become "/" and "+", "=" is added up to a
// multiple of four, then the decoder above.
Bytes initWithBase64UrlSafeEncodedString(std::string_view text);

// Standard Base64 with "=" padding and no line breaks.
std::string base64Encoding(const Bytes& data);
std::string base64Encoding(std::string_view bytes);
// With lineLength > 0 a "\n" follows each 4-character group that brings the
// current line to lineLength characters or more.
std::string base64EncodingWithLineLength(const Bytes& data, unsigned lineLength);
// base64Encoding with "/" → "_" and "+" → "-"; the padding stays.
std::string base64UrlSafeEncoding(const Bytes& data);

}  // namespace Vaultic
