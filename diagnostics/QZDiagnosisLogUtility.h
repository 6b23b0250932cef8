#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Error.h"

// Paths and times of the diagnosis log.
class QZDiagnosisLogUtility {
public:
    // The folder of the log files inside the documents folder.
    static constexpr const char* kLogDirectoryName = "QZLog";
    static constexpr const char* kTimeFormat = "yyyy-MM-dd HH:mm:ss";

    // The path of the named file in "QZLog" of the current bundle's documents
    // folder; the folder (0700) and any missing parents are made first. A
    // name that is not a plain file name is refused.
    [[nodiscard]] static platform::Result<std::string> storagePathForFileTarget(std::string_view fileName);
    // The local time now as "yyyy-MM-dd HH:mm:ss".
    static std::string currentTimeString();
    // Whole seconds since 1970 now.
    static std::int32_t currentTimeStamp();
};
