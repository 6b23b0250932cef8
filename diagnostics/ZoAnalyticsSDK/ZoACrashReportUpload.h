#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/DispatchQueue.h"
#include "platform/Value.h"

namespace platform {
class DispatchQueue;
}
class ZoACrashMessage;
class ZoANetworkUtils;
class ZoACrashReportUpload;

// Told how an upload of a crash record ended.
class ZoACrashReportUploadDelegate {
public:
    virtual ~ZoACrashReportUploadDelegate() = default;
    // `state` is the transport's result code: 0 when the server accepted the
    // record, negative otherwise.
    virtual void crashReportDidFinish(ZoACrashReportUpload* upload, std::int32_t state) {}
};

// Posts crash records to the analytics server's "/zocrash", one at a time, on
// its own serial queue.
class ZoACrashReportUpload : public std::enable_shared_from_this<ZoACrashReportUpload> {
public:
    // The form's fields.
    static constexpr const char* kAppIDField = "app_id";
    static constexpr const char* kAppKeyField = "app_key";
    static constexpr const char* kDeviceUUIDField = "device_uuid";
    static constexpr const char* kDeviceOSField = "device_os";
    static constexpr const char* kDeviceModelField = "device_model";
    static constexpr const char* kAppVersionField = "app_version";
    static constexpr const char* kAppChannelField = "app_channel";
    static constexpr const char* kAppStartTimeField = "app_start_time";
    static constexpr const char* kAppCrashTimeField = "app_crash_time";
    static constexpr const char* kExceptionTypeField = "crash_exception_type";
    static constexpr const char* kExceptionDescField = "crash_exception_desc";
    static constexpr const char* kCallStackField = "crash_callstack";

    static std::shared_ptr<ZoACrashReportUpload> shareSingletion();

    // The serial queue of the uploads, made on first use and labelled with
    // the kit's crash-report queue label (a setting).
    std::shared_ptr<platform::DispatchQueue> getTaskQueue();
    // Waits until every upload queued so far has ended. The shared upload
    // runs it when the process exits.
    void waitForUploads();

    // Does nothing for a missing message. Otherwise keeps the delegate (the
    // last one given wins), reads the device identifier here and queues the
    // post; the delegate hears the result on the upload queue.
    void sendCrashReport(const std::shared_ptr<ZoACrashMessage>& message,
                         std::weak_ptr<ZoACrashReportUploadDelegate> delegate);

    // The form of a record: every value a text, a missing one left out, and
    // "device_uuid" left out when the identifier is empty.
    static platform::Value crashReportForm(const ZoACrashMessage& message, const std::string& deviceID);

    // Milliseconds of a time in seconds, as "%.0f" text.
    static std::string millisecondText(double seconds);

    // The transport of the posts: the kit's shared one unless another was
    // given (tests give one of their own; nullptr returns to the shared one).
    std::shared_ptr<ZoANetworkUtils> networkUtils();
    void setNetworkUtils(std::shared_ptr<ZoANetworkUtils> transport);

private:
    std::mutex mutex_;
    std::shared_ptr<ZoANetworkUtils> transport_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    platform::DispatchGroup uploads_;  // the uploads queued and not yet ended
    std::weak_ptr<ZoACrashReportUploadDelegate> delegate_;
};
