#pragma once

#include <string>
#include <string_view>

// MD5 texts of strings.
namespace MD5 {

// MD5 of the text's UTF-8 bytes as 32 upper-case hex digits (the empty text
// gives the digest of no bytes).
std::string qz_md5String(std::string_view text);

}  // namespace MD5
