#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/Value.h"

// MAC text (12 hex digits, any case on input, lower case on output) to its 6
// bytes in text order: 0, or -1 when a pointer is null or a character is not
// a hex digit (bytes converted before it stay written). The text may be
// shorter than 12 characters: it is never read past its terminating zero, and
// the missing digits count as absent.
int macStrToMacNum(const char* text, std::uint8_t* mac);
// 6 bytes to 12 lower-case hex digits and a terminating zero (13 characters):
// 0, or -1 when a pointer is null.
int macNumToStr(const std::uint8_t* mac, char* text);

// Stateless helpers for the phone's network situation.
class QZNetworkUtils {
public:
    // The first 6 bytes as 12 lower-case hex digits (missing bytes count as
    // 0); the empty text for no data.
    static std::string macStringFromData(const std::optional<platform::Bytes>& data);
    // 12 hex digits to 6 bytes; bytes that could not be converted stay 0.
    static platform::Bytes macDataFromString(std::string_view text);
    // Pads every one-digit group of a colon-separated BSSID with a "0".
    static std::optional<std::string> validateBSSID(const std::optional<std::string>& bssid);
};
