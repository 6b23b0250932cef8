// The debug description of a session. The pass token, the service token and
// the session security are never written: only whether each is set.

#include <cstdio>

#include "account/KNPassport.h"

namespace {

constexpr const char* kNone = "(null)";
constexpr const char* kMasked = "<set>";

std::string shown(const std::optional<std::string>& text) { return text ? *text : kNone; }
std::string masked(const std::optional<std::string>& text) { return text ? kMasked : kNone; }

}  // namespace

std::string KNPassport::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    std::lock_guard lock(mutex_);
    std::string out = "passport:";
    out += address;
    out += ",\n";
    out += " userId:" + shown(userId_) + ",\n";
    out += " sid:" + shown(sid_) + ",\n";
    out += " deviceId:" + shown(deviceId_) + ",\n";
    out += " passToken:" + masked(passToken_) + ",\n";
    out += " serviceToken:" + masked(serviceToken_) + ",\n";
    out += " sSecurity:" + masked(sSecurity_) + ",\n";
    out += " ";
    return out;
}
