#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

// Help texts of the connect screens: what a device's indicator light does
// in each connect status, and a small FAQ. Texts are looked up by key in the
// main bundle's default strings table at each call, the empty text when the
// table has none.
class QZDeviceLightManager {
public:
    // Connect statuses.
    static constexpr std::int64_t kConnected = 0;
    static constexpr std::int64_t kConnecting = 1;
    static constexpr std::int64_t kBroadcastProvisioning = 2;
    static constexpr std::int64_t kAccessPointProvisioning = 3;
    // Firmware version type of new firmware.
    static constexpr std::int64_t kFirmwareNew = 1;
    // Light types.
    static constexpr std::int64_t kLightOneColour = 0;
    static constexpr std::int64_t kLightBlueYellow = 1;

    // FAQ keys.
    static constexpr const char* kFaqCheck = "check";
    static constexpr const char* kFaqAction = "action";
    static constexpr const char* kFaqHighlightText = "highlightext";

    // The light's text, or none for a combination outside the table.
    static std::optional<std::string> getLightStatusOfConnectStatus(std::int64_t connectStatus,
                                                                    std::int64_t firmwareVersionType,
                                                                    std::int64_t lightType);
    // {"check": {question: answer}, "action": {question: answer},
    // "highlightext": [texts]} with the entries that apply; none for a
    // combination outside the table.
    static std::optional<platform::Value> getDeviceConnectFaqOfConnectStatus(
        std::int64_t connectStatus, std::int64_t firmwareVersionType);
};
