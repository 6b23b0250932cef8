#include "cloud/NSString+Data.h"

#include "cloud/NSData+String.h"

namespace Data {

std::string hexStringFromData(std::span<const std::uint8_t> data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(data.size() * 2, '0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
    return out;
}

platform::Bytes hexStringToData(std::string_view text) { return String::dataWithHexString(text); }

}  // namespace Data
