#pragma once

#include <optional>
#include <string>

// The IPv4 address lookup that fills a captured request's address.
class ZoStatNetHandle {
  public:
    // Drops a leading "http://" or "https://" and resolves the rest as an IPv4
    // host name on the calling thread (blocking). The first address as dotted
    // decimal text, or none. A rest that holds a path, a port or a query is no
    // host name and resolves to none.
    static std::optional<std::string> getIPAddressByHostName(const std::string& url);
};
