/*
 * Finds, checks, deletes and reads back the one crash file in the temporary directory, working out
 * its path afresh on every call.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoACrashReportStore.h"
#include "platform/Context.h"

#include "diagnostics/ZoAnalyticsSDK/ZoACrashMessage.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/KeyedArchiver.h"

std::shared_ptr<ZoACrashReportStore> ZoACrashReportStore::shareSingletion() {
    return platform::Context::current()->instance<ZoACrashReportStore>();
}

std::string ZoACrashReportStore::getPath() const {
    const auto folder = platform::Environment::temporaryDirectory();
    // An empty path means there is no usable location, and the methods below test for it before
    // touching any file.
    if (!folder || folder->empty()) return {};
    auto path = platform::files::join(*folder, kFileName);
    return path ? *path : std::string();
}

bool ZoACrashReportStore::hasCrashFile() const {
    const std::string path = getPath();
    // A directory of that name does not count.
    return !path.empty() && platform::files::exists(path) && !platform::files::isDirectory(path);
}

bool ZoACrashReportStore::deleteCrashFile() const {
    const std::string path = getPath();
    return !path.empty() && platform::files::removeFile(path).ok();
}

std::shared_ptr<ZoACrashMessage> ZoACrashReportStore::getCrashMessage() const {
    const std::string path = getPath();
    if (path.empty()) return nullptr;
    // Must precede the read, as decoding needs the registered classes; repeated calls do nothing
    // more.
    ZoACrashMessage::registerArchiveClasses();
    const auto root = platform::KeyedUnarchiver::unarchiveObjectWithFile(path);
    if (!root) return nullptr;
    return platform::KeyedUnarchiver::decodeObjectOfClass<ZoACrashMessage>(*root);
}
