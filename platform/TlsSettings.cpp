/*
 * Keeps one mutex-guarded set of choices: the path of a CA file and a map from host names to
 * loopback addresses. Storing, erasing and looking up a host all lower-case it first, so they meet
 * on the same key whatever case the caller used. A snapshot copies the whole state under the lock,
 * and its own look-up then needs no lock.
 */
#include "platform/TlsSettings.h"

#include <arpa/inet.h>

#include <cctype>

#include "platform/Text.h"

namespace platform {

namespace {

bool isHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

const std::shared_ptr<TlsSettings>& TlsSettings::shared() {
    // Allocated once and never freed, so code still running while the process exits can go on
    // using it.
    static const std::shared_ptr<TlsSettings>& settings = *new std::shared_ptr<TlsSettings>(std::make_shared<TlsSettings>());
    return settings;
}

std::string TlsSettings::caFile() const {
    std::lock_guard lock(mutex_);
    return state_.caFile;
}

void TlsSettings::setCaFile(std::string path) {
    std::lock_guard lock(mutex_);
    state_.caFile = std::move(path);
}

bool TlsSettings::mapHost(std::string_view host, std::string_view loopbackAddress) {
    if (!isHostName(host) || !isLoopbackAddress(loopbackAddress)) return false;
    std::lock_guard lock(mutex_);
    state_.hostMap[asciiLower(host)] = std::string(loopbackAddress);
    return true;
}

void TlsSettings::unmapHost(std::string_view host) {
    std::lock_guard lock(mutex_);
    state_.hostMap.erase(asciiLower(host));
}

void TlsSettings::clearHostMap() {
    std::lock_guard lock(mutex_);
    state_.hostMap.clear();
}

std::optional<std::string> TlsSettings::addressForHost(std::string_view host) const {
    std::lock_guard lock(mutex_);
    return state_.addressForHost(host);
}

void TlsSettings::reset() {
    std::lock_guard lock(mutex_);
    state_ = Snapshot{};
}

TlsSettings::Snapshot TlsSettings::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<std::string> TlsSettings::Snapshot::addressForHost(std::string_view host) const {
    auto it = hostMap.find(asciiLower(host));
    if (it == hostMap.end()) return std::nullopt;
    return it->second;
}

bool TlsSettings::isLoopbackAddress(std::string_view address) {
    // inet_pton needs a terminated string, which a string_view doesn't promise.
    std::string text(address);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        // In host order the first byte is on top: 0x7F shifted down by 24 bits is 127, so the
        // whole block passes, not one address alone.
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

}  // namespace platform
