#pragma once

#include <cstdint>
#include <optional>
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

// The one text form of a numeric address: IPv4 dotted, an IPv4-mapped IPv6
// address as its IPv4 text, IPv6 in its shortest form with its scope (zone)
// kept ("fe80::1%eth0"); none for text that is no numeric address (a host
// name).
std::optional<std::string> canonicalAddressText(const std::string& text);
// Whether two host texts name the same address: numeric ones compared as
// addresses (scope included), anything else as text.
bool isSameHost(const std::string& a, const std::string& b);

// Errors of the operating system, as the sockets report them.
struct PosixError {
    static constexpr const char* kDomain = "NSPOSIXErrorDomain";
    // The error for a system error code (its errno value as the code).
    static Error from(const std::error_code& code);
};

}  // namespace platform
