#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/NetworkFacts.h"
#include "platform/Value.h"

// MAC text (12 hex digits, any case on input, lower case on output) to its 6
// bytes in text order: 0, or -1 when a pointer is null or a character is not
// a hex digit (bytes converted before it stay written). The text may be
// shorter than 12 characters: it is never read past its terminating zero, and
// the missing digits count as absent.
int macStrToMacNum(const char* text, std::uint8_t* mac);
// 6 bytes to 12 lower-case hex digits and a terminating zero (13 characters):
// 0, or -1 when a pointer is null.
int macNumToStr(const std::uint8_t* mac, char* text);

// Stateless helpers for the phone's network situation: the current Wi-Fi
// network, the phone's and the default gateway's addresses, socket-address
// bytes and MAC conversions, and the alert that sends the user to the Wi-Fi
// settings. Every look-up may be called from any thread.
class QZNetworkUtils : public std::enable_shared_from_this<QZNetworkUtils> {
public:
    // Address families of socket-address bytes (the phone's numbering).
    static constexpr int kFamilyIPv4 = 2;
    static constexpr int kFamilyIPv6 = 30;
    // The tag of the Wi-Fi settings alert.
    static constexpr std::int64_t kWiFiSettingsAlertTag = 121;
    // What the phone's address is when it has none.
    static constexpr const char* kNoAddress = "0.0.0.0";
    // The link to the system's own settings page.
    static constexpr const char* kSettingsURL = "app-settings:";

    // An alert as the platform shows it.
    struct Alert {
        std::string title;
        std::string message;
        // The cancel button first.
        std::vector<std::string> buttons;
        std::int64_t tag = 0;
        // Whether the shared instance is told which button was tapped.
        bool hasDelegate = false;
    };
    // Shows an alert (on the main thread). The default presenter writes the
    // alert to the log; the host program or a test installs its own.
    using AlertPresenter = std::function<void(const Alert&)>;

    static std::shared_ptr<QZNetworkUtils> shareInstance();

    // The current Wi-Fi network's information: the first Wi-Fi interface
    // whose current network has entries, else the last one read; none
    // without Wi-Fi.
    static std::optional<platform::Dictionary> fetchSSIDInfo();
    static std::optional<std::string> fetchSSID();
    // Through validateBSSID.
    static std::optional<std::string> fetchBSSID();
    // Pads every one-digit group of a colon-separated BSSID with a "0".
    static std::optional<std::string> validateBSSID(const std::optional<std::string>& bssid);

    // The machine's host name with ".local"; none when it cannot be read.
    std::optional<std::string> hostname() const;
    // Shows the alert that sends the user to the Wi-Fi settings.
    void openSystemSettingPage();
    // Opens the system's settings when button 1 of the Wi-Fi settings alert
    // was tapped; nothing otherwise.
    void alertView(const Alert& alert, std::int64_t buttonIndex);
    void setAlertPresenter(AlertPresenter presenter);

    // The first 6 bytes as 12 lower-case hex digits (missing bytes count as
    // 0); the empty text for no data.
    static std::string macStringFromData(const std::optional<platform::Bytes>& data);
    // 12 hex digits to 6 bytes; bytes that could not be converted stay 0.
    static platform::Bytes macDataFromString(std::string_view text);

    // The phone's address: with preferIPv4 only the Wi-Fi IPv4 address
    // ("en0/ipv4"), else the first of the tunnel, Wi-Fi and cellular IPv6 and
    // then IPv4 addresses; "0.0.0.0" when none. Reports "get_device_ip".
    static std::string getDeviceIP(bool preferIPv4);
    // The choice of getDeviceIP from an interface address table; none when
    // no candidate is present.
    static std::optional<std::string> deviceIPFromAddresses(
        const std::optional<platform::Dictionary>& addresses, bool preferIPv4);
    // "<interface>/ipv4" and "<interface>/ipv6" to the address text of each
    // interface that is up (the last address of a family wins); none when
    // there is no address or the list cannot be read.
    static std::optional<platform::Dictionary> getDeviceIPes();

    // getGatewayIP(true).
    static std::optional<std::string> getGatewayIP();
    // The default gateway of the preferred family, else of the other one.
    // Reports "get_gateway_ip".
    static std::optional<std::string> getGatewayIP(bool preferIPv4);
    // The IPv4 default gateway from the kernel's routing table.
    static std::optional<std::string> getGatewayIPAddress();
    // The first IPv6 gateway from the kernel's routing table.
    static std::optional<std::string> getGatewayIPV6Address();
    // Walks a routing-table dump (the kernel's route messages, as a netlink
    // route dump returns them) for a gateway. IPv4: the first route of the
    // main table to 0.0.0.0/0 with an IPv4 gateway. IPv6: the first route of
    // the main table with an IPv6 gateway, whatever its destination. Every
    // length is checked against the buffer; a malformed message ends the
    // walk.
    static std::optional<std::string> gatewayFromRouteDump(std::span<const std::uint8_t> dump,
                                                           bool ipv6);

    // Numeric host text of a socket address; empty when it cannot be
    // formatted.
    static std::string hostFromSockaddr4(const sockaddr_in& address);
    static std::string hostFromSockaddr6(const sockaddr_in6& address);
    // The port in host byte order.
    static std::uint16_t portFromSockaddr4(const sockaddr_in& address);
    static std::uint16_t portFromSockaddr6(const sockaddr_in6& address);

    // Decodes socket-address bytes (byte 0 length, byte 1 family 2 or 30,
    // bytes 2-3 the port in network order, the IPv4 address at 4 or the IPv6
    // address at 8): IPv4 needs 16 bytes, IPv6 28. On failure host is none,
    // port and family 0 and the answer is NO. Each out argument may be null.
    static bool getHost(std::optional<std::string>* host, std::uint16_t* port, int* family,
                        const platform::Bytes& address);
    static bool getHost(std::optional<std::string>* host, std::uint16_t* port,
                        const platform::Bytes& address);
    static std::optional<std::string> hostFromAddress(const platform::Bytes& address);
    static std::uint16_t portFromAddress(const platform::Bytes& address);
    static int familyFromAddress(const platform::Bytes& address);
    static bool isIPv4Address(const platform::Bytes& address);
    static bool isIPv6Address(const platform::Bytes& address);

private:
    std::mutex mutex_;
    AlertPresenter presenter_;
};
