/*
 * Builds dated entries, puts each at the front of one string and posts a notification after every
 * append or clear. The mutex guards the string alone.
 */
#include "diagnostics/QZDebugLogManager.h"

#include "platform/Clock.h"
#include "platform/Context.h"
#include "platform/Dates.h"
#include "platform/NotificationCenter.h"

namespace {

// A date as the platform describes one: UTC, with its offset.
constexpr const char* kDateDescriptionFormat = "yyyy-MM-dd HH:mm:ss Z";

}  // namespace

std::shared_ptr<QZDebugLogManager> QZDebugLogManager::sharedInstance() {
    return platform::Context::current()->instance<QZDebugLogManager>();
}

void QZDebugLogManager::appendLog(std::string_view text) {
    std::string entry = "[" +
                        platform::formatDate(platform::Date{platform::now()}, kDateDescriptionFormat,
                                             platform::TimeZone::utc()) +
                        "]";
    entry.append(text);
    entry += "\n\n";
    {
        // The lock ends before the notification is posted, since an observer may call debugLog(),
        // which takes the same non-recursive mutex. Appending "a" and then "b" leaves b's entry
        // first.
        std::lock_guard lock(mutex_);
        debugLog_.insert(0, entry);
    }
    notifyLogChanged();
}

std::string QZDebugLogManager::debugLog() const {
    std::lock_guard lock(mutex_);
    return debugLog_;
}

void QZDebugLogManager::clearLog() {
    {
        std::lock_guard lock(mutex_);
        debugLog_.clear();
    }
    notifyLogChanged();
}

void QZDebugLogManager::notifyLogChanged() {
    platform::NotificationCenter::defaultCenter().post(kDebugLogChangedNotification, this);
}
