#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/QZBaseRequest.h"
#include "cloud/QZBaseResponse.h"
#include "cloud/QZManagerBase.h"

namespace platform {
class ObservationToken;
class Timer;
struct Notification;
}  // namespace platform
class QZDevice;
class QZLocalRpcChannel;

// Bind ("/home/binddevice") and unbind ("/home/unbind").
class QZDeviceBindRequest : public QZBaseRequest {
public:
    static constexpr const char* kBindApi = "/home/binddevice";
    static constexpr const char* kUnbindApi = "/home/unbind";
    std::optional<std::string> api() const override { return std::string(isBind ? kBindApi : kUnbindApi); }
    platform::Value jsonObject() const override;
    bool isBind = true;
    std::int64_t pid = 0;
    std::optional<std::string> did, token, verifyCode;
};

// "ret" of the result: 1 bound (or unbound); 0 when absent.
class QZDeviceBindResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZDeviceBindResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    std::int64_t ret = 0;
};

// Binds one device to the signed-in account and unbinds it. The token comes
// from the stored tokens or from the device on the local network; then the
// polling bind asks the cloud once a second, at most 30 times, or the bind
// without check sends one "modDevice" information update. Outcomes are codes
// (completion block and UI-update notification):
//   polling bind: 1 bound, -3 timed out, -4 cancelled;
//   token not obtained: completion -7, notification -6;
//   bind without check: 0 (reply code not 0), -1, 1 or the command's result,
//   or the error's code.
// Main thread only.
class QZDeviceBindManager : public QZManagerBase {
public:
    static constexpr const char* kRpcManagerIdentify = "ombrik.localdevicerpcmanager.getoken";
    static constexpr std::int64_t kMaxPollTicks = 30;
    static constexpr double kPollInterval = 1.0;
    static constexpr std::int64_t kMaxTokenRetries = 8;
    static constexpr std::int64_t kCodeBound = 1;
    static constexpr std::int64_t kCodeTimedOut = -3;
    static constexpr std::int64_t kCodeCancelled = -4;
    static constexpr std::int64_t kCodeTokenFailedNotice = -6;
    static constexpr std::int64_t kCodeTokenFailed = -7;
    static constexpr std::uint64_t kDeviceTypeWithoutToken = 4;

    using CodeBlock = std::function<void(std::int64_t)>;

    static std::shared_ptr<QZDeviceBindManager> initWithManagerIdentify(std::string identify);
    explicit QZDeviceBindManager(std::string identify);
    ~QZDeviceBindManager() override;

    void bindWithProcess(CodeBlock process, CodeBlock complete);
    void bindWithoutCheckWithComplete(CodeBlock complete);
    void cancelBind();
    void unbindDevice(const std::shared_ptr<QZDevice>& device, CodeBlock complete);
    void singleBindRequest();

    void pollBindRequest();
    std::shared_ptr<QZDeviceBindRequest> packageBindRequest() const;
    std::shared_ptr<QZBaseRequest> packageWithoutCheckBindRequest() const;
    void sendWithoutCheckBindRequest();
    void sendUnbindRequest();
    std::shared_ptr<QZDeviceBindRequest> packageUnbindRequest() const;
    void onGetTokenFinished(const platform::Notification& notification);
    void disposeSucceedResponseAndNotifyUI(const QZSafeDictionary& reply) override;

    std::shared_ptr<QZDevice> device() const { return device_.lock(); }
    void setDevice(const std::shared_ptr<QZDevice>& device) { device_ = device; }

    std::int64_t getTokenTimes() const { return getTokenTimes_; }
    std::int64_t bindDeviceTimes() const { return bindDeviceTimes_; }
    bool isBindDeviceFilished() const { return isBindDeviceFilished_; }
    bool isBindAbortByUser() const { return isBindAbortByUser_; }
    bool isNeedUserCheck() const { return isNeedUserCheck_; }
    const std::shared_ptr<QZLocalRpcChannel>& rpcManager() const { return rpcManager_; }

private:
    void start();
    void tokenStep();
    void bindStep();
    void notifyUI(std::int64_t code);
    void reportLocation();
    // Sends `request` as the manager's request under way; each answer reaches
    // its handler only while the manager lives.
    void sendManaged(const std::shared_ptr<QZBaseRequest>& request,
                     std::function<void(QZDeviceBindManager&, const QZSafeDictionary&)> onReply,
                     std::function<void(QZDeviceBindManager&, const platform::Error&)> onError);

    std::shared_ptr<QZLocalRpcChannel> rpcManager_;
    std::shared_ptr<platform::ObservationToken> tokenObservation_;
    std::shared_ptr<platform::Timer> tickTimer_;
    std::int64_t getTokenTimes_ = 0;
    std::int64_t bindDeviceTimes_ = 0;
    bool isBindDeviceFilished_ = false;
    bool isBindAbortByUser_ = false;
    bool isNeedUserCheck_ = false;
    bool tokenStepRunning_ = false;
    CodeBlock processBlock_;
    CodeBlock completeBlock_;
    std::weak_ptr<QZDevice> device_;
};
