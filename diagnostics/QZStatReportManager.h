#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/QZSafeDictionary.h"
#include "cloud/QZStatEventSink.h"
#include "platform/Error.h"
#include "platform/Value.h"

class QZBaseRequest;
namespace platform {
class DispatchQueue;
class Timer;
}  // namespace platform

// The usage-statistics manager: turns usage events of the widget and the
// core into JSON records, keeps them in memory on a serial queue and uploads
// them in batches to the IoT cloud when its timer fires or the queue reaches
// the length the server chose. The server's reply sets the timer period and
// the batch size. Page views and the upload interval also go to the
// analytics kit. Every operation may be called from any thread.
class QZStatReportManager : public QZStatEventSink, public std::enable_shared_from_this<QZStatReportManager> {
public:
    using Success = std::function<void(const QZSafeDictionary& reply)>;
    using Failure = std::function<void(const platform::Error& error)>;
    // Sends one statistics request; exactly one of the blocks is called later,
    // on the main queue.
    using StatSender = std::function<void(const std::shared_ptr<QZBaseRequest>& request,
                                          Success success, Failure failure)>;

    static constexpr double kDefaultUploadInterval = 600;
    static constexpr std::int64_t kDefaultUploadMaxCount = 10;
    static constexpr double kShortestReplyInterval = 60;
    static constexpr std::int64_t kLargestReplyMaxCount = 60;
    static constexpr std::int32_t kAnalyticsUploadPolicy = 3;
    static constexpr const char* kDefaultAppID = "ombrik";
    static constexpr const char* kZoStatChannel = "AppStore";

    // Settings (information keys of the main bundle) and their defaults: the
    // two user-defaults keys of the stored policy and the record queue's label.
    static constexpr const char* kIntervalDefaultsKeySetting = "QZStatUploadIntervalDefaultsKey";
    static constexpr const char* kDefaultIntervalDefaultsKey = "QZStatReportUploadInterval";
    static constexpr const char* kMaxCountDefaultsKeySetting = "QZStatUploadMaxCountDefaultsKey";
    static constexpr const char* kDefaultMaxCountDefaultsKey = "QZStatReportUploadMaxCount";
    static constexpr const char* kRecordQueueSetting = "QZStatRecordQueue";
    static constexpr const char* kDefaultRecordQueue = "com.ombrik.statreport";

    // Record layout.
    static constexpr const char* kEventKind = "event";
    static constexpr const char* kTimingKind = "time";

    // The current core context's manager, made on first use; it sends
    // through the context's network engine.
    static std::shared_ptr<QZStatReportManager> shareInstance();

    // A manager, initialised: the stored policy loaded, the timer scheduled
    // on the calling thread's run loop and fired once, the application's
    // notifications observed. Sends through `sender` (the shared engine's
    // statistics send when null).
    static std::shared_ptr<QZStatReportManager> create(StatSender sender = nullptr);
    ~QZStatReportManager();

    static std::string intervalDefaultsKey();
    static std::string maxCountDefaultsKey();

    // Life cycle and upload.
    platform::Value readLogFromFile() const { return platform::Value::list(); }
    void loadUploadPolicyFromLocalStorage();
    void saveUploadPolicyToLocalStorage();
    void applicationDidEnterBackground();
    void applicationWillEnterForeground();
    void scheduleReportTimer();
    void statReportFired();
    void stopReportTimer();
    void fireReportTimer();
    void uploadStatReport();
    void appendStatReportRecord(platform::Value record);
    void registerZoStat();

    // Generic entry points: nothing is queued without a type, a value or a
    // signed-in user id.
    void appendEventStatType(const std::optional<std::string>& type, const platform::Value& value,
                             const platform::Value& extra) override;
    void appendEventStatType(const std::optional<std::string>& type, const platform::Value& value,
                             const platform::Value& extra, const std::optional<std::string>& appid);
    void appendSpeedoStatType(const std::optional<std::string>& type, std::int64_t milliSec,
                              const platform::Value& extra);
    void appendSpeedoStatType(const std::optional<std::string>& type, std::int64_t milliSec,
                              const platform::Value& extra, const std::optional<std::string>& appid);

    // Named operations.
    void statPageStart(const std::optional<std::string>& page, const std::optional<std::string>& referer,
                       double pageStartTime, const platform::Value& extraValue);
    void statPageEnd(const std::optional<std::string>& page, double pageStartTime,
                     const platform::Value& extraValue);
    void statUserClickEvent(const std::optional<std::string>& event, const std::optional<std::string>& value);
    void statNoDevicePageWithArticleId(const std::string& articleId, bool isInnerClick);
    void statLocalRpcOfDid(const std::optional<std::string>& did, bool isSucceed);
    void statAppLaunchDAU();
    void statEnterForegroundDAU();
    void statEnterBackground();
    void statQuickConnectTime(std::int64_t milliSec, std::uint64_t count);
    void statGetMyDeviceListTime(std::int64_t milliSec);

    double uploadInterval() const { return uploadInterval_.load(); }
    std::int64_t uploadMaxCount() const { return uploadMaxCount_.load(); }
    double becomeActiveTime() const { return becomeActiveTime_.load(); }
    // Whether the upload timer runs, and its period (0 when stopped).
    bool hasReportTimer() const;
    double reportTimerPeriod() const;

    // Copies taken on the record queue (waits for it).
    platform::Value statReportRecords() const;
    platform::Value statReportSending() const;
    const std::shared_ptr<platform::DispatchQueue>& recordQueue() const { return recordQueue_; }

    // The record of an event or a timing, as the upload carries it.
    static platform::Value eventRecord(const std::string& uid, double now, const std::string& type,
                                       const platform::Value& value, const platform::Value& extra,
                                       const std::string& appid);
    static platform::Value timingRecord(const std::string& uid, double now, const std::string& type,
                                        std::int64_t milliSec, const platform::Value& extra);

private:
    explicit QZStatReportManager(StatSender sender);
    void init();
    void handleReply(const QZSafeDictionary& reply, const platform::Value& batch);
    void requeue(const platform::Value& batch);
    static std::optional<std::string> currentUserId();

    StatSender sender_;
    std::shared_ptr<platform::DispatchQueue> recordQueue_;
    std::atomic<double> uploadInterval_{kDefaultUploadInterval};
    std::atomic<std::int64_t> uploadMaxCount_{kDefaultUploadMaxCount};
    std::atomic<double> becomeActiveTime_{0};

    mutable std::mutex timerMutex_;
    std::shared_ptr<platform::Timer> statReportTimer_;

    // Touched only on the record queue.
    platform::Value statReportRecords_ = platform::Value::list();
    platform::Value statReportSending_ = platform::Value::list();
};
