#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"
#include "testing/NetworkNamespace.h"

namespace ombrik::test {

// A private mDNS network for one test: a network namespace of its own with a
// veth pair (10.77.0.1 and 10.77.0.2, and their IPv6 link-local addresses;
// the daemon announces both families), a D-Bus daemon on a socket in a
// temporary folder and the mDNS daemon inside the namespace, reachable from
// this process through that bus. Services are published with the mDNS
// daemon's publishing tool and withdrawn by ending it. Everything is torn
// down with the object. Needs root and the Debian packages avahi-daemon,
// avahi-utils, dbus and iproute2.
class MdnsNetwork {
public:
    // None, with the reason in `whyNot`, where it can't be made here.
    static std::unique_ptr<MdnsNetwork> create(std::string* whyNot);
    ~MdnsNetwork();
    MdnsNetwork(const MdnsNetwork&) = delete;
    MdnsNetwork& operator=(const MdnsNetwork&) = delete;

    // "unix:path=..." of the bus the mDNS daemon is on.
    const std::string& busAddress() const { return busAddress_; }

    // Publishes a service ("_ivok._udp" and the like) with TXT entries
    // "key=value"; answers an id for withdraw(), or -1 on failure.
    int publish(const std::string& name, const std::string& type, int port,
                const std::vector<std::string>& txt = {});
    void withdraw(int id);

private:
    MdnsNetwork() = default;
    bool start(std::string* whyNot);
    ChildProcess::Options onBus() const;

    std::unique_ptr<NetworkNamespace> namespace_;
    std::string folder_;
    std::string busAddress_;
    std::vector<std::unique_ptr<ChildProcess>> daemons_;
    std::vector<std::unique_ptr<ChildProcess>> publishers_;
};

}  // namespace ombrik::test
