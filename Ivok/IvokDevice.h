#pragma once

#include <optional>
#include <string>

// One device found on the local network: its device id text, name, model and
// first resolved address. Any field may be missing from what was announced.
class IvokDevice {
public:
    std::optional<std::string> dId;
    std::optional<std::string> name;
    std::optional<std::string> model;
    std::optional<std::string> ip;
};
