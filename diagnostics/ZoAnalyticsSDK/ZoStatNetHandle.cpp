#include "diagnostics/ZoAnalyticsSDK/ZoStatNetHandle.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string_view>

namespace {

// Letters, digits, hyphens, dots and underscores only: anything else (a
// slash, a colon, a query mark, a space, a NUL) cannot be part of a host
// name, so the lookup could only fail. Such a text is answered at once
// instead of being handed to the resolver.
bool looksLikeHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    for (unsigned char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> ZoStatNetHandle::getIPAddressByHostName(const std::string& url) {
    std::string_view host = url;
    if (host.starts_with("http://")) {
        host.remove_prefix(7);
    } else if (host.starts_with("https://")) {
        host.remove_prefix(8);
    }
    if (!looksLikeHostName(host)) return std::nullopt;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string name(host);
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;

    std::optional<std::string> result;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) result = std::string(text);
        break;
    }
    freeaddrinfo(found);
    return result;
}
