// Writes what the main application leaves for the widget: the hand-off record of a
// scenario account under "passport" in the group's shared defaults, the device
// pictures in the group container, and the widget bundle's settings that point its
// hosts at the simulator.
//
// This is the one part of the tool that shares code with the system: the shared
// defaults are written with the platform's own defaults writer, so that the file
// is exactly what the widget reads.  It lives in its own library, apart from the
// protocol side of the simulator.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cloud-sim/Scenario.h"

namespace cloudsim {

// Information keys of the widget bundle that the writer sets.
namespace handoff_keys {
constexpr const char* kGroupIdentifier = "OmbrikAppGroupIdentifier";
constexpr const char* kAccountUrl = "ZoPassportAccountURL";
constexpr const char* kAccountCookieDomain = "ZoPassportCookieDomain";
constexpr const char* kIoTCloudHost = "OmbrikIoTCloudHost";
constexpr const char* kAccountServiceHost = "OmbrikAccountServiceHost";
constexpr const char* kAnalyticsHost = "ZoStatServerHost";
constexpr const char* kRouterApiBaseUrl = "OmbrikRouterApiBaseURL";
constexpr const char* kStoreStatHost = "OmbrikStoreStatHost";
constexpr const char* kRouterTokenDomain = "OmbrikRouterTokenDomain";
constexpr const char* kServiceTokenDomains = "ZoPassportServiceTokenDomains";
constexpr const char* kAccessKey = "OmbrikAccessKey";
constexpr const char* kCaFile = "OmbrikCAFile";
constexpr const char* kHostMap = "OmbrikHostMap";
constexpr const char* kAnalyticsAppId = "ZoSDKAppID";
constexpr const char* kAnalyticsAppKey = "ZoSDKAppKey";
}  // namespace handoff_keys

struct HandoffOptions {
    std::filesystem::path root;         // the program's root folder
    std::string userId;                 // "" for the scenario's first account
    int port = 8443;                    // the simulator's HTTPS port
    std::filesystem::path caCertFile;   // the simulator's authority
    std::string groupIdentifier = "group.example.ombrik";
    std::string bundleIdentifier = "ombrik.widget";
    std::filesystem::path bundlePath;   // "" for ROOT/bundles/<bundleIdentifier>
    double now = 0;                     // the record's server date; 0 for this clock
};

struct HandoffResult {
    std::string userId;
    std::filesystem::path groupDefaultsFile;
    std::filesystem::path groupContainer;
    std::filesystem::path bundleSettingsFile;
};

std::optional<HandoffResult> writeHandoff(const Scenario& scenario, const HandoffOptions& options,
                                          std::string* error);

}  // namespace cloudsim
