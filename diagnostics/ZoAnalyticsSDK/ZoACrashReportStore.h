#pragma once

#include <memory>
#include <string>

class ZoACrashMessage;

// The one pending crash record: a keyed archive named "zostat_crash.zo" in
// the bundle's private temporary folder. A new crash replaces it.
class ZoACrashReportStore {
public:
    static constexpr const char* kFileName = "zostat_crash.zo";

    static std::shared_ptr<ZoACrashReportStore> shareSingletion();

    // The crash file's path, worked out afresh on every call; the empty text
    // when the temporary folder cannot be made.
    std::string getPath() const;
    bool hasCrashFile() const;
    // Answers whether a file was removed.
    bool deleteCrashFile() const;
    // The record in the file; nullptr when the file is missing, unreadable or
    // holds anything but a crash record.
    std::shared_ptr<ZoACrashMessage> getCrashMessage() const;
};
