#pragma once

#include <cstdint>

// The switch of the crash capture: class operations only.
class ZoStatCrashReporter {
public:
    ZoStatCrashReporter() = delete;

    // Uploads a pending record at once.
    static constexpr std::int32_t kModeUploadNow = 0;
    // Uploads a pending record with every commit of the analytics kit.
    static constexpr std::int32_t kModeSyncUpload = 1;

    // Mode 1 turns synchronous upload on, mode 0 uploads a pending record now,
    // any other mode does neither; every mode then installs the handlers.
    static void enabledCrashReportWithMode(std::int32_t mode);
    // A crash record file exists.
    static bool hasPendingCrashReport();
    // Uploads a pending record now.
    static void triggerUploadCrashReport();
};
