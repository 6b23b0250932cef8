#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/ZoAnalyticsSDK/ZoANetRequestModel.h"
#include "diagnostics/ZoAnalyticsSDK/ZoAPointLocalModel.h"
#include "diagnostics/ZoAnalyticsSDK/ZoASMJNetPackage.h"
#include "diagnostics/ZoAnalyticsSDK/ZoASendMessageJsonBase.h"
#include "platform/Value.h"

namespace platform {
class DispatchQueue;
}
class ZoANetworkUtils;
class ZoAPointUpload;

// What the uploader reports. Both run on the uploader's queue; the state and
// the reply are the transport's (0 success, negative failure). Each report
// also carries what the upload was given, so that the receiver clears exactly
// what was delivered (or hands it back to the store after a failure).
class ZoAMakePackagePoolDelegate {
  public:
    virtual ~ZoAMakePackagePoolDelegate() = default;
    virtual void sendPointDidFinish(ZoAPointUpload& uploader, std::int32_t state,
                                    const platform::Value& content,
                                    const std::vector<ZoAPointLocalModel>& points) {}
    virtual void sendNetRequestDidFinish(ZoAPointUpload& uploader, std::int32_t state,
                                         const platform::Value& content,
                                         const std::vector<ZoANetRequestModel>& records) {}
};

// Turns the store's points into day-bucketed packages and posts them, and
// posts the captured request records; one upload at a time on its own queue.
class ZoAPointUpload : public std::enable_shared_from_this<ZoAPointUpload> {
  public:
    static constexpr std::int64_t kSecondsPerDay = 86400;

    static std::shared_ptr<ZoAPointUpload> shareSingletion();

    // An uploader posting through `transport` (the shared transport when
    // null), packaging on a serial queue labelled `queueLabel`.
    explicit ZoAPointUpload(std::shared_ptr<ZoANetworkUtils> transport = nullptr,
                            std::string queueLabel = {});

    const std::shared_ptr<platform::DispatchQueue>& getTaskQueue() const { return taskQueue_; }

    // Nothing at all for an empty list. Otherwise stores the delegate, reads
    // the device identifier here and queues the statistics upload.
    void sendPoint(std::vector<ZoAPointLocalModel> points,
                   std::weak_ptr<ZoAMakePackagePoolDelegate> delegate);
    // Stores the delegate, reads the device identifier here and queues the
    // request-list upload, also for an empty list.
    void sendNetRequest(std::vector<ZoANetRequestModel> records,
                        std::weak_ptr<ZoAMakePackagePoolDelegate> delegate);

    // One package per non-empty day bucket, measured from the current time.
    static std::shared_ptr<ZoASMJRoot> parse(const std::vector<ZoAPointLocalModel>& points);
    // The package of one bucket, or null for no points.
    static std::shared_ptr<ZoASMJPackage> parseToOneStat(
        const std::vector<ZoAPointLocalModel>& points);
    // MD5 (upper-case hex) of every key followed by its value's text, in
    // ascending key order; none unless a non-empty dictionary.
    static std::optional<std::string> hashWithDictionary(const platform::Value& dictionary);
    // The request-list package, or null for no records.
    static std::shared_ptr<ZoASMJNetPackage> parseNetRequest(
        const std::vector<ZoANetRequestModel>& records);

    // The forms posted, from the rendering of the root (or of the request
    // package) and the identity of the application.
    static platform::Value statForm(const ZoASMJRoot& root, const std::string& deviceID);
    static platform::Value netRequestForm(const ZoASMJNetPackage& package,
                                          const std::string& deviceID);

  private:
    std::shared_ptr<ZoAMakePackagePoolDelegate> delegate() const;
    void setDelegate(std::weak_ptr<ZoAMakePackagePoolDelegate> delegate);

    std::shared_ptr<ZoANetworkUtils> transport_;
    std::shared_ptr<platform::DispatchQueue> taskQueue_;
    mutable std::mutex mutex_;
    std::weak_ptr<ZoAMakePackagePoolDelegate> iDelegate_;
};
