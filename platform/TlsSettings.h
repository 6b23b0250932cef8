#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// How TLS peers are verified, and which host names stand for a loopback
// address. Peers are always verified (chain and host name); the only choice
// is the trust anchors: the system store, or the CA file named here.
//
// A host name can be mapped to a loopback address so that tests reach a
// local server under the real host name (and its cookie domain):
// mapHost("iot.test", "127.0.0.1") makes every client connect to 127.0.0.1
// when it is asked for iot.test, while TLS and cookies still see iot.test.
class TlsSettings {
public:
    TlsSettings() = default;

    // The settings every client uses unless it is given its own.
    static const std::shared_ptr<TlsSettings>& shared();

    // A PEM file of trust anchors; empty means the system store.
    std::string caFile() const;
    void setCaFile(std::string path);

    // Answers false, changing nothing, when the address is not a loopback
    // address (127.0.0.0/8 or ::1) or the host is not a plain host name.
    bool mapHost(std::string_view host, std::string_view loopbackAddress);
    void unmapHost(std::string_view host);
    void clearHostMap();
    // The mapped address of a host (matched without regard to case).
    std::optional<std::string> addressForHost(std::string_view host) const;

    // Restores the system store and an empty host map.
    void reset();

    // A consistent copy, taken once per request.
    struct Snapshot {
        std::string caFile;
        std::map<std::string, std::string> hostMap;
        std::optional<std::string> addressForHost(std::string_view host) const;
    };
    Snapshot snapshot() const;

    static bool isLoopbackAddress(std::string_view address);

private:
    mutable std::mutex mutex_;
    Snapshot state_;
};

}  // namespace platform
