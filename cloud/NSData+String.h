#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/Value.h"

// Bytes from and to hex texts.
namespace String {

// Data::hexStringFromData of the bytes.
std::string hexString(std::span<const std::uint8_t> data);

// The bytes written in a hex text: white space and line breaks are removed
// first, then each pair of characters from the start is read as a base-16
// number the way the C library's strtol reads it (a pair that does not start
// with a hex digit gives 0, a pair whose second character is not one gives the
// first digit) and its low 8 bits become the next byte. An odd last character
// is left out.
platform::Bytes dataWithHexString(std::string_view text);

}  // namespace String
