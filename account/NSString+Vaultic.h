#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text-level AES forms of the account kit. The key is always a Base64 text.
//
// Fixed-IV form: Base64 of the AES-CBC/PKCS#7 cipher text of the text's UTF-8
// bytes under the built-in IV.
// Random-IV form: "1:" + URL-safe Base64 of a fresh 16-byte IV + ":" +
// Base64 of the cipher text.
//
// Every failure gives none: an undecodable key or one of the wrong length, a
// cipher text that does not decrypt, plain bytes that are not UTF-8, a
// random-IV text of the wrong shape, an IV that is not 16 bytes, or a version
// other than "1".
namespace Vaultic {

std::optional<std::string> AES128EncryptWithKey(std::string_view text, std::string_view key);
std::optional<std::string> AES128DecryptWithKey(std::string_view text, std::string_view key);
std::optional<std::string> AES128RandomIVEncryptWithKey(std::string_view text, std::string_view key);
std::optional<std::string> AES128RandomIVDecryptWithKey(std::string_view text, std::string_view key);

}  // namespace Vaultic
