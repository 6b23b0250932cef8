#pragma once

#include <optional>
#include <string>

// Reads the identifier that the shared device-identifier package (used by
// several applications on the phone) already holds: its dictionary in the
// standard user defaults, then the most common identifier of its 100
// redundancy pasteboard slots. Never writes anything.
class ZoPushSharedUDID {
  public:
    // The package's storage names and entries.
    static constexpr const char* kDefaultsKey = "SharedDeviceIdentifier";
    static constexpr const char* kIdentifierEntry = "identifier";
    static constexpr const char* kSlotPrefix = "shared.deviceidentifier.slot.";
    static constexpr const char* kSlotType = "shared.deviceidentifier";
    static constexpr int kSlotCount = 100;

    // The kept answer of an earlier call, else a fresh look-up, kept when it
    // found one.
    static std::optional<std::string> getExistValue();
    // The look-up itself, without the kept answer.
    static std::optional<std::string> lookUp();
};
