#pragma once

#include <string>

namespace platform {

// A new random (version 4) UUID as upper-case text with hyphens,
// "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX", from the secure generator.
std::string randomUuidString();

}  // namespace platform
