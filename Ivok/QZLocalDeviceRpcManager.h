#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/QZBaseRequest.h"
#include "cloud/QZManagerBase.h"
#include "devices/QZLocalRpcChannel.h"
#include "platform/Value.h"

class IvokRpc;
class QZUdpResponseBase;

// The front end through which device objects drive a device on the local
// network: each call becomes a JSON-RPC exchange over UDP port 54321 (a
// hello first unless a fresh stamp of the device is known), the reply's JSON
// becomes the response's safeMessage, every result is posted under the
// manager's UI-update name with the user info object "QZUdpResponse", and the
// caller's finish block gets the response on the main thread.
//
// Failures arrive only as the response's code (-1 token mismatch, -3 no
// reply, -9 socket set-up failed, -2 an unreadable reply, or the socket
// layer's code). A manager released while a call runs posts nothing for it;
// the finish block still runs, with the reply parsed.
//
// It is the local network's command front end of the device classes
// (QZLocalRpcChannel).
class QZLocalDeviceRpcManager : public QZManagerBase, public QZLocalRpcChannel {
public:
    using FinishBlock = std::function<void(const std::shared_ptr<QZUdpResponseBase>&)>;

    // The notification's user-info object key.
    static constexpr const char* kResponseKey = "QZUdpResponse";

    static std::shared_ptr<QZLocalDeviceRpcManager> initWithManagerIdentify(std::string identify);
    explicit QZLocalDeviceRpcManager(std::string identify);
    ~QZLocalDeviceRpcManager() override;

    // A cloud RPC request sent on the local network: the device id is the
    // integer value of the request's `deviceId()` text and the body is the
    // "data" text of its envelope. `Request` is the device RPC request class
    // (a QZBaseRequest with a `deviceId()` text).
    template <typename Request>
    void startRPCWithIP(const std::string& ip, const std::string& token,
                        const std::shared_ptr<Request>& data, FinishBlock finish) {
        startCommand(ip, token, requestDeviceId(data), requestBody(data), std::move(finish));
    }
    // The same, sent at once with the given stamp (no hello).
    template <typename Request>
    void startRPCWithIP(const std::string& ip, const std::string& token, std::int32_t stamp,
                        const std::shared_ptr<Request>& data, FinishBlock finish) {
        startStampedCommand(ip, token, stamp, requestDeviceId(data), requestBody(data),
                            std::move(finish));
    }
    // The same without a token: a hello, then the command; result by
    // notification only.
    template <typename Request>
    void startRPCWithIP(const std::string& ip, const std::shared_ptr<Request>& data) {
        startTokenlessCommand(ip, requestDeviceId(data), requestBody(data));
    }
    // A payload dictionary sent as compact JSON text to the device whose id
    // is the integer value of `did`.
    void startRPCWithIP(const std::string& ip, const std::string& token, const std::string& did,
                        const platform::Value& payload, FinishBlock finish);
    // A hello that asks the device for its token; result by notification
    // only.
    void startGetTokenWithIP(const std::string& ip);

    // The result step: parses the reply's message into safeMessage and posts.
    void onRpcFinished(const std::shared_ptr<QZUdpResponseBase>& response, std::int64_t code);
    // Parses the reply's message, when there is one, into the response's
    // safeMessage (an empty one for a reply that is not a JSON object).
    static void parseReply(const std::shared_ptr<QZUdpResponseBase>& response);
    // Posts the response under the UI-update name.
    using QZManagerBase::disposeSucceedResponseAndNotifyUI;
    virtual void disposeSucceedResponseAndNotifyUI(const std::shared_ptr<QZUdpResponseBase>& response);
    // Posts a new response that carries only the code.
    void disposeFailedResponseAndNotifyUI(std::int64_t code) override;

    // The device classes' view (QZLocalRpcChannel): the calls above, with
    // each response read as a reply.
    void sendLocalRequest(const std::string& ip, const std::string& token,
                          const std::shared_ptr<QZDeviceRPCRequest>& request,
                          Finish finish) override;
    void sendLocalPayload(const std::string& ip, const std::string& token, const std::string& did,
                          const platform::Value& payload, Finish finish) override;
    void askLocalToken(const std::string& ip) override { startGetTokenWithIP(ip); }
    std::string resultNotificationName() const override { return notificationNameForUIUpdate(); }
    std::optional<Reply> replyOfNotification(
        const platform::Notification& notification) const override;
    // A response as the device classes read it (no response: no reply).
    static Reply replyOf(const std::shared_ptr<QZUdpResponseBase>& response);

    // The leading integer of a text as the platform reads it: leading blanks,
    // an optional sign and digits; 0 when there are none; clamped to 64 bits.
    static std::int64_t integerValueOfText(std::string_view text);

private:
    template <typename Request>
    static std::int64_t requestDeviceId(const std::shared_ptr<Request>& data) {
        if (!data) return 0;
        return integerValueOfText(std::optional<std::string>(data->deviceId()).value_or(""));
    }
    // The "data" text of the request's envelope ("" when there is none).
    static std::string requestBody(const std::shared_ptr<QZBaseRequest>& request);

    void startCommand(const std::string& ip, const std::string& token, std::int64_t deviceId,
                      const std::string& body, FinishBlock finish);
    void startStampedCommand(const std::string& ip, const std::string& token, std::int32_t stamp,
                             std::int64_t deviceId, const std::string& body, FinishBlock finish);
    void startTokenlessCommand(const std::string& ip, std::int64_t deviceId, const std::string& body);
    // The client's finish block of one call.
    std::function<void(const std::shared_ptr<QZUdpResponseBase>&, std::int64_t)> completion(
        FinishBlock finish);

    std::shared_ptr<IvokRpc> ivokRpc_;
};
