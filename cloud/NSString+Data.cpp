/*
 * Joins the two hex directions: writing goes to the platform encoder, reading to the String
 * namespace's parser.
 */
#include "cloud/NSString+Data.h"

#include "cloud/NSData+String.h"
#include "platform/Encoding.h"

namespace Data {

std::string hexStringFromData(std::span<const std::uint8_t> data) {
    return platform::hexEncode(data);
}

platform::Bytes hexStringToData(std::string_view text) { return String::dataWithHexString(text); }

}  // namespace Data
