// Writes what the main application leaves for the widget: the hand-off record of a
// scenario account in the group's shared defaults, and the widget's settings that
// point its hosts at the simulator.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cloud-sim/Scenario.h"

namespace cloudsim {

struct HandoffOptions {
    std::filesystem::path root;        // the program's root folder
    std::string userId;                // "" for the scenario's first account
    int port = 8443;                   // the simulator's HTTPS port
    std::filesystem::path caCertFile;  // the simulator's authority
};

struct HandoffResult {
    std::string userId;
    std::filesystem::path groupDefaultsFile;
    std::filesystem::path bundleSettingsFile;
};

std::optional<HandoffResult> writeHandoff(const Scenario& scenario, const HandoffOptions& options,
                                          std::string* error);

}  // namespace cloudsim
