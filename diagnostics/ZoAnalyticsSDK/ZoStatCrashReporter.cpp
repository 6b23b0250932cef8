/*
 * Switches crash capture on and starts uploads through the shared controller. With mode 0 the
 * record left by an earlier crash is handed to the uploader before the handlers are installed, and
 * the handlers go in whatever the mode.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoStatCrashReporter.h"

#include "diagnostics/ZoAnalyticsSDK/ZoACrashReportStore.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCrashController.h"

void ZoStatCrashReporter::enabledCrashReportWithMode(std::int32_t mode) {
    const auto& controller = ZoStatCrashController::shareSingletion();
    if (mode == kModeSyncUpload) {
        controller->enabledSyncUpload(true);
    } else if (mode == kModeUploadNow) {
        controller->uploadCrashReport();
    }
    controller->installExceptionHandler();
}

bool ZoStatCrashReporter::hasPendingCrashReport() { return ZoACrashReportStore::shareSingletion()->hasCrashFile(); }

void ZoStatCrashReporter::triggerUploadCrashReport() { ZoStatCrashController::shareSingletion()->uploadCrashReport(); }
