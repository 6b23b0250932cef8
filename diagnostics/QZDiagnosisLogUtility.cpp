/*
 * Works out where log files live and what time to stamp, passing the first failing step's error
 * back to the caller.
 */
#include "diagnostics/QZDiagnosisLogUtility.h"

#include "platform/Clock.h"
#include "platform/Dates.h"
#include "platform/Environment.h"
#include "platform/Files.h"

platform::Result<std::string> QZDiagnosisLogUtility::storagePathForFileTarget(std::string_view fileName) {
    // Checked before any folder is touched, so a refused name leaves nothing behind on disk.
    if (auto ok = platform::files::checkFileName(fileName); !ok) return ok.error();
    auto documents = platform::Environment::documentsDirectory();
    if (!documents) return documents.error();
    auto directory = platform::files::join(documents.value(), kLogDirectoryName);
    if (!directory) return directory.error();
    if (!platform::files::isDirectory(directory.value())) {
        if (auto ok = platform::files::ensureDirectory(directory.value()); !ok) return ok.error();
    }
    return platform::files::join(directory.value(), fileName);
}

std::string QZDiagnosisLogUtility::currentTimeString() {
    return platform::formatDate(platform::Date{platform::now()}, kTimeFormat, platform::TimeZone::local());
}

// The first cast drops the fraction, so 12.9 gives 12; the second narrows to 32 bits.
std::int32_t QZDiagnosisLogUtility::currentTimeStamp() {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(platform::now()));
}
