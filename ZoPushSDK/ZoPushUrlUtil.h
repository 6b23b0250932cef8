#pragma once

#include <optional>
#include <string>
#include <string_view>

// Percent-encoding of query values: every character but ASCII letters,
// digits and "-", ".", "_", "~" is escaped as "%XX" of its UTF-8 bytes.
class ZoPushUrlUtil {
  public:
    static std::string urlEncode(std::string_view text);
    // None when an escape is malformed or the result is not UTF-8.
    static std::optional<std::string> urlDecode(std::string_view text);
};
