#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/ZoAnalyticsSDK/ZoAPointLocalModel.h"
#include "diagnostics/ZoAnalyticsSDK/ZoAPointUpload.h"
#include "platform/Value.h"

class ZoAPointStore;
namespace platform {
class UrlProtocol;
}
namespace platform {
class Timer;
}

// The host's filter for captured request URLs.
class ZoAAnalyticsNetworkDelegate {
  public:
    virtual ~ZoAAnalyticsNetworkDelegate() = default;
    // The URL under which a captured request is recorded; an answer that is
    // not a non-empty text drops the request. By default the URL itself.
    virtual std::optional<std::string> zostatAnalyticsNetwork(const std::string& url) {
        return url;
    }
};

// The analytics kit's controller: keeps the session, checks the basic facts
// once per application version, turns recorded events into points of the
// local store, decides when the uploader posts, clears the store after a
// successful post and runs the sampled upload of captured requests under the
// limits the server sets.
class ZoStatSDKController : public ZoAMakePackagePoolDelegate,
                            public std::enable_shared_from_this<ZoStatSDKController> {
  public:
    // Upload policies.
    static constexpr std::int32_t kPolicyOnStart = 0;
    static constexpr std::int32_t kPolicyOnRecord = 1;
    static constexpr std::int32_t kPolicyOnRecordWithWiFi = 2;
    static constexpr std::int32_t kPolicyPeriodic = 3;
    static constexpr std::int32_t kPolicyManual = 4;

    // Preferences of the kit.
    static constexpr const char* kAppVersionKey = "ZOSTAT_SDK_C_APP_VERSION";
    static constexpr const char* kNetworkBanTimeKey = "ZOSTAT_SDK_C_STAT_NETWORK_BAN_TIME";
    static constexpr const char* kNetworkSampleKey = "ZOSTAT_SDK_C_STAT_NETWORK_SAMPLE";
    static constexpr const char* kNetworkDelayKey = "ZOSTAT_SDK_C_STAT_NETWORK_DELAY";
    static constexpr const char* kNetworkUploadTimeKey = "ZOSTAT_SDK_C_STAT_NETWORK_UPLOAD_TIME";

    // Fields of the request-list reply.
    static constexpr const char* kReplySampleRate = "sample_rate";
    static constexpr const char* kReplyDelay = "delay";
    static constexpr const char* kReplyBanTime = "ban_time";

    // Posted after every upload result while the kit is not in its
    // distribution mode, with the reply as user info.
    static constexpr const char* kDebugNotification = "zostat_sdk_debug";

    static constexpr const char* kSessionName = "session";
    static constexpr const char* kSessionEnvKey = "env";

    // Timer facts.
    static constexpr double kTimerLeewaySeconds = 10;
    static constexpr std::int64_t kMinNetworkDelayMs = 61000;
    static constexpr std::int64_t kMaxNetworkDelayMs = 604800999;
    static constexpr double kDefaultNetworkPeriodSeconds = 300;
    // At most one request-list upload without records per this span.
    static constexpr double kEmptyNetUploadSpacing = 86400;
    // Sample values are in ten-thousandths.
    static constexpr std::int32_t kSampleScale = 10000;

    // The current context's controller, made on first use (thread-safe) on
    // the context's store and uploader.
    static std::shared_ptr<ZoStatSDKController> shareZoStatSDKSingletion();

    // A controller working on `store` and `uploader` (the shared ones when
    // null), already initialised: it observes the application's notifications,
    // has policy 0, has asked the store to load and has started a session.
    static std::shared_ptr<ZoStatSDKController> create(std::shared_ptr<ZoAPointStore> store = nullptr,
                                                       std::shared_ptr<ZoAPointUpload> uploader = nullptr);
    ~ZoStatSDKController() override;

    const std::shared_ptr<ZoAPointStore>& objLocalPoint() const { return objLocalPoint_; }
    const std::shared_ptr<ZoAPointUpload>& objMakePackage() const { return objMakePackage_; }

    void registerNotifyCenter();
    void doAppWillEnterForeground();
    void doAppDidEnterBackground();

    void setSendType(std::int32_t type);
    std::int32_t getSendType() const;
    // Keeps the whole seconds.
    void setSendInterval(double seconds);
    std::int32_t getSendInterval() const;
    void setChannel(std::optional<std::string> channel);
    double getSessionValue() const;

    // Records one point; answers whether it did (not for an empty key). A
    // point with upload flag 1 then asks the policy for an upload.
    bool setPointWithKey(const std::string& key, ZoAPointLocalModel::Object value,
                         const std::optional<std::string>& category, std::int32_t type,
                         std::int32_t upload, const platform::Value& param = {});
    double setBeginTimeWithKey(const std::string& name);
    bool setEndTimeWithKey(const std::string& name, std::int32_t type, std::int32_t upload);
    bool setNetworkWithURL(const std::string& url, double start, double time,
                           std::int64_t stateCode, const std::string& desc);

    // The switch of the request capture: on, it registers ZoAURLIntercept
    // with the platform's HTTP clients, which then report every HTTP(S)
    // request to this controller; off, it unregisters it. The delegate is
    // kept either way.
    void enableAnalyticsNetwork(bool enabled, std::weak_ptr<ZoAAnalyticsNetworkDelegate> delegate);
    bool isAnalyticsNetworkEnabled() const;
    std::shared_ptr<ZoAAnalyticsNetworkDelegate> iNetworkDelegate() const;
    void setINetworkDelegate(std::weak_ptr<ZoAAnalyticsNetworkDelegate> delegate);

    void commit();
    void checkAndCommit();
    void commitNetRequestList();
    // Records the basic facts when the application version is new; answers
    // whether it recorded (and committed).
    bool analyticsBasePoint();
    void sendPointTask();
    void sendNetRequestTask();
    void clean() {}

    void sendPointDidFinish(ZoAPointUpload& uploader, std::int32_t state,
                            const platform::Value& content,
                            const std::vector<ZoAPointLocalModel>& points) override;
    void sendNetRequestDidFinish(ZoAPointUpload& uploader, std::int32_t state,
                                 const platform::Value& content,
                                 const std::vector<ZoANetRequestModel>& records) override;

    // The period of the request-list timer for a stored delay in
    // milliseconds: 61 s to 7 days, else 300 s.
    static double networkPeriodForDelay(std::int64_t delayMs);
    // Whether a request-list commit goes ahead for a stored sample value and
    // a draw from 0 to 9999.
    static bool sampleAdmits(std::int32_t sample, std::int32_t draw);

    // Whether the point timer and the request-list timer are running, and
    // their periods (0 when not running).
    bool hasPointTimer() const;
    bool hasNetRequestTimer() const;
    double pointTimerPeriod() const;
    double netRequestTimerPeriod() const;

    // Test builds only: the draw of the sample check (0 to 9999).
    void setSampleDrawForTesting(std::function<std::int32_t()> draw);

  private:
    ZoStatSDKController(std::shared_ptr<ZoAPointStore> store,
                        std::shared_ptr<ZoAPointUpload> uploader);
    void init();
    void cancelTimers();
    bool recordBasicFact(const std::string& key, const std::string& value);
    void postDebugNotification(const platform::Value& content);

    std::shared_ptr<ZoAPointStore> objLocalPoint_;
    std::shared_ptr<ZoAPointUpload> objMakePackage_;

    mutable std::mutex mutex_;
    std::int32_t nSendType_ = 0;
    std::int32_t nSendInterval_ = 0;
    double nSession_ = 0;
    bool networkEnabled_ = false;
    std::shared_ptr<platform::UrlProtocol> captureProtocol_;
    std::weak_ptr<ZoAAnalyticsNetworkDelegate> iNetworkDelegate_;
    std::shared_ptr<platform::Timer> pointTimer_;
    std::shared_ptr<platform::Timer> netRequestTimer_;
    std::function<std::int32_t()> sampleDraw_;
};
