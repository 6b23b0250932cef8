/*
 * Splits an address into user, domain and resource, and joins them again without separators for
 * empty parts.
 */
#include "ZoPushSDK/xmpp/XMPPJID.h"

std::optional<XMPPJID> XMPPJID::jidWithString(std::string_view text) {
    std::string_view rest = text;
    std::string resource;
    // The slash is split off first because a resource may itself contain "@": "a@b/c@d" gives user
    // "a", domain "b", resource "c@d".
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        resource = std::string(rest.substr(slash + 1));
        rest = rest.substr(0, slash);
        if (resource.empty()) return std::nullopt;
    }
    std::string user;
    if (auto at = rest.find('@'); at != std::string_view::npos) {
        user = std::string(rest.substr(0, at));
        rest = rest.substr(at + 1);
        if (user.empty()) return std::nullopt;
    }
    if (rest.empty()) return std::nullopt;
    return XMPPJID(std::move(user), std::string(rest), std::move(resource));
}

std::string XMPPJID::bare() const {
    return user_.empty() ? domain_ : user_ + "@" + domain_;
}

std::string XMPPJID::full() const {
    return resource_.empty() ? bare() : bare() + "/" + resource_;
}
