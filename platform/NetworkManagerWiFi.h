#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

// The Wi-Fi facts of the system's network manager
// ("org.freedesktop.NetworkManager" on the system D-Bus): its Wi-Fi
// interfaces and the network each is on (SSID and BSSID of the active access
// point). The facts are read when asked and kept until the manager signals a
// change; a change is also told to the observers (on the bus's thread; they
// should only hand the news on). Values of the wrong type read as absent.
namespace platform {

class NetworkManagerWiFi {
public:
    struct Network {
        std::optional<std::string> ssid;  // none when the SSID is not UTF-8 text
        Bytes ssidData;
        std::optional<std::string> bssid;
    };

    // The manager on the bus at `busAddress` (empty: the system bus) when it
    // runs there; none otherwise.
    static std::shared_ptr<NetworkManagerWiFi> connect(const std::string& busAddress = "");
    // The system's, looked up once; none without it (or with the variable
    // OMBRIK_NO_SYSTEM_SERVICES set).
    static std::shared_ptr<NetworkManagerWiFi> system();
    ~NetworkManagerWiFi();

    std::vector<std::string> wifiInterfaceNames();
    // The network of one Wi-Fi interface; none when it has none.
    std::optional<Network> currentNetwork(const std::string& interfaceName);

    // Tells each change until the answered token goes.
    std::shared_ptr<void> observeChanges(std::function<void()> changed);

    struct Impl;

private:
    explicit NetworkManagerWiFi(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
