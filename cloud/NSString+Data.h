#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/Value.h"

// Hex texts of bytes.
namespace Data {

// Lower-case hexadecimal text, two digits per byte.
std::string hexStringFromData(std::span<const std::uint8_t> data);
// String::dataWithHexString of the text.
platform::Bytes hexStringToData(std::string_view text);

}  // namespace Data
