/*
 * Parses numeric address text so that different spellings of one address give the same text and
 * compare equal, and wraps system error codes as Error values. Both public address functions go
 * through parsedAddress and so share its rule for mapped addresses.
 */
#include "platform/SocketAddress.h"

#include <asio/ip/address.hpp>

namespace platform {

namespace {

std::optional<asio::ip::address> parsedAddress(const std::string& text) {
    std::error_code ec;
    auto address = asio::ip::make_address(text, ec);
    if (ec) return std::nullopt;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
    return address;
}

}  // namespace

std::optional<std::string> canonicalAddressText(const std::string& text) {
    auto address = parsedAddress(text);
    if (!address) return std::nullopt;
    return address->to_string();
}

bool isSameHost(const std::string& a, const std::string& b) {
    // This is how host names match; past this line a name parses to nothing and the answer is
    // false.
    if (a == b) return true;
    auto left = parsedAddress(a);
    auto right = parsedAddress(b);
    return left && right && *left == *right;
}

Error PosixError::from(const std::error_code& code) {
    Value info = Value::dictionary();
    info.set(Error::kLocalizedDescriptionKey, code.message());
    return Error(kDomain, code.value(), std::move(info));
}

}  // namespace platform
