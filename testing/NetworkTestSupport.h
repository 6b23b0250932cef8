#pragma once

#include <cstdint>
#include <string>

namespace ombrik::test {

// A TCP port on the address that nothing listens on (it was free a moment ago).
std::uint16_t unusedTcpPort(const std::string& address = "127.0.0.1");

}  // namespace ombrik::test
