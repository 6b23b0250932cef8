#include "diagnostics/ZoAnalyticsSDK/ZoStatNetHandle.h"

#include <string_view>

#include "platform/NetworkFacts.h"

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

    return platform::net::resolveIPv4(std::string(host));
}
