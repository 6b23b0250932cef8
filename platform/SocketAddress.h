#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "platform/Error.h"

namespace platform {

// A peer of a socket: address text ("127.0.0.1", "::1") and port.
struct SocketAddress {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Errors of the operating system, as the sockets report them.
struct PosixError {
    static constexpr const char* kDomain = "NSPOSIXErrorDomain";
    // The error for a system error code (its errno value as the code).
    static Error from(const std::error_code& code);
};

}  // namespace platform
