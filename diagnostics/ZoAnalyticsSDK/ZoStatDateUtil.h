#pragma once

#include <optional>
#include <string>

#include "platform/Value.h"

// UTC time stamps as text: "yyyy-MM-ddTHH:mm:ssZ".
class ZoStatDateUtil {
  public:
    static constexpr const char* kPattern = "yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'";
    static constexpr const char* kLocale = "zh-Hans";

    static std::string stringFromDate(platform::Date date);
    // None when the value is not a date.
    static std::optional<std::string> stringFromDate(const platform::Value& date);
    // The text of a time in seconds since 1970.
    static std::string stringFromTTL(double secondsSince1970);
};
