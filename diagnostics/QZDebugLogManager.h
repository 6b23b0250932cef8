#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// A small in-memory debug log offered to the host application: entries are
// kept newest first, and every change is announced. Safe from any thread.
class QZDebugLogManager : public std::enable_shared_from_this<QZDebugLogManager> {
public:
    // Posted on the default centre with the manager as sender, no user info.
    static constexpr const char* kDebugLogChangedNotification = "QZNotificationDebugLogChanged";

    static std::shared_ptr<QZDebugLogManager> sharedInstance();

    // Puts "[date]text" and two line feeds before the entries so far, then
    // announces the change.
    void appendLog(std::string_view text);
    std::string debugLog() const;
    void clearLog();
    void notifyLogChanged();

private:
    mutable std::mutex mutex_;
    std::string debugLog_;
};
