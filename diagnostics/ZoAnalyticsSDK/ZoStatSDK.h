#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

// The public face of the analytics kit: class operations with which the
// host records page views and events, chooses an upload policy and reads the
// kit's device identifier. Every operation except getDeviceID, getSDKVersion
// and checkCategory creates the shared controller on first use. Safe from any
// thread.
class ZoStatSDK {
  public:
    ZoStatSDK() = delete;

    // The kit's reserved category prefix.
    static constexpr const char* kReservedCategoryPrefix = "zostat_";

    static void registerZoStat(const std::optional<std::string>& channel);
    // Policy 0 to 4 (see ZoStatSDKController); the interval, in minutes, is
    // the period of policy 3 and ignored for the others.
    static void setUploadPolicy(std::int32_t policy, std::int32_t interval);
    // Commits when the policy is 4 (manual); otherwise does nothing.
    static void triggerUploadManually();

    // A page view of the current session.
    static void recordPage(const std::string& page);
    static void recordPropertyEvent(const std::optional<std::string>& category,
                                    const std::string& key, const std::string& value);
    static void recordPropertyEvent(const std::optional<std::string>& category,
                                    const std::string& key, std::int64_t value);
    static void recordCalculateEvent(const std::optional<std::string>& category,
                                     const std::string& key, std::int64_t value,
                                     const platform::Value& dictionary = {});
    static void recordCountEvent(const std::optional<std::string>& category,
                                 const std::string& key, const platform::Value& dictionary = {});

    // No for a non-empty text beginning with the reserved prefix, else yes.
    static bool checkCategory(const std::optional<std::string>& category);

    // The kit's device identifier: the identifier shared between the maker's
    // applications, or the empty text when its store holds none. No failure,
    // and it starts nothing else of the kit.
    static std::string getDeviceID();
    static std::string getSDKVersion();
};
