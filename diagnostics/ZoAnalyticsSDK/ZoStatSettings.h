#pragma once

#include <cstddef>
#include <string>

// The kit's settings, read from the information keys of the bundle that
// holds its code, each with its default when the key is missing or empty.
class ZoStatSettings {
  public:
    // The analytics server's host name (no scheme, no trailing slash).
    static constexpr const char* kServerHostKey = "ZoStatServerHost";
    static constexpr const char* kDefaultServerHost = "zostat.ombrik.com";
    // The folder of the event store inside the private temporary folder.
    static constexpr const char* kStoreFolderKey = "ZoStatStoreFolder";
    static constexpr const char* kDefaultStoreFolder = "com.ombrik.zostat";
    // Labels of the store's and the uploader's serial queues.
    static constexpr const char* kLocalPoolQueueKey = "ZoStatLocalPoolQueue";
    static constexpr const char* kDefaultLocalPoolQueue = "com.ombrik.zostat.localpool";
    static constexpr const char* kMakePoolQueueKey = "ZoStatMakePoolQueue";
    static constexpr const char* kDefaultMakePoolQueue = "com.ombrik.zostat.makepool";
    // Label of the crash-report upload's serial queue.
    static constexpr const char* kCrashReportQueueKey = "ZoStatCrashReportQueue";
    static constexpr const char* kDefaultCrashReportQueue = "com.ombrik.zostat.crashreport";
    // The keychain service under which the device identifier shared between
    // applications is kept.
    static constexpr const char* kDeviceIdentifierServiceKey = "ZoStatDeviceIdentifierService";
    static constexpr const char* kDefaultDeviceIdentifierService =
        "com.ombrik.shared.deviceidentifier";

    // How many statistics points and captured request records the store
    // keeps at most (a number, or its text); beyond it the oldest go first.
    static constexpr const char* kMaxStoredPointsKey = "ZoStatMaxStoredPoints";
    static constexpr std::size_t kDefaultMaxStoredPoints = 1000;
    static constexpr const char* kMaxStoredRequestsKey = "ZoStatMaxStoredRequests";
    static constexpr std::size_t kDefaultMaxStoredRequests = 200;

    static std::string serverHost();
    static std::size_t maxStoredPoints();
    static std::size_t maxStoredRequests();
    static std::string storeFolderName();
    static std::string localPoolQueueLabel();
    static std::string makePoolQueueLabel();
    static std::string crashReportQueueLabel();
    static std::string deviceIdentifierService();

    // The information key's value when it is a non-empty text, else `fallback`.
    static std::string infoString(const char* key, const char* fallback);
    // The information key's value when it is a positive whole number (or the
    // text of one), else `fallback`.
    static std::size_t infoCount(const char* key, std::size_t fallback);
};
