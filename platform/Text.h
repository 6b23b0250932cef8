#pragma once

#include <string>
#include <string_view>

namespace platform {

// ASCII case folding, for protocol texts (header and host names, schemes,
// identifiers). Bytes outside A-Z are left as they are.
std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);

}  // namespace platform
