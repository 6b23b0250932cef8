#pragma once

#include <optional>
#include <string>
#include <string_view>

// An XMPP address: user@domain/resource, user and resource optional.
class XMPPJID {
public:
    XMPPJID() = default;
    XMPPJID(std::string user, std::string domain, std::string resource = {})
        : user_(std::move(user)), domain_(std::move(domain)), resource_(std::move(resource)) {}

    // None for an empty text, an empty domain or an empty part around "@" or "/".
    static std::optional<XMPPJID> jidWithString(std::string_view text);

    const std::string& user() const { return user_; }
    const std::string& domain() const { return domain_; }
    const std::string& resource() const { return resource_; }
    std::string bare() const;
    std::string full() const;

    friend bool operator==(const XMPPJID&, const XMPPJID&) = default;

private:
    std::string user_;
    std::string domain_;
    std::string resource_;
};
