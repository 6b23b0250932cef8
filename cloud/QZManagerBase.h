#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <functional>

#include "cloud/QZSafeDictionary.h"
#include "platform/Error.h"
#include "platform/SequenceChecker.h"

namespace platform {
struct Notification;
class HttpTask;
}  // namespace platform

class QZBaseRequest;
class QZRequestHandle;

// The base of the request managers: an identify string, the request built
// last, the handle of the running request, and two notification names made
// from the identify string and the manager's address. A subclass builds its
// request in packageRequest(); the base sends it through the network engine
// and the outcome reaches observers as a notification on the default centre.
//
// Managers are made with std::make_shared and used on the main thread (checked
// in debug builds).
class QZManagerBase : public std::enable_shared_from_this<QZManagerBase> {
public:
    // The user-info key of a failure's result code.
    static constexpr const char* kResponseCodeKey = "QZNotificationKey_ResponseCode";

    // Keeps the identify string and observes the manager's network name.
    explicit QZManagerBase(std::string managerIdentify);
    // Cancels a kept request and stops observing.
    virtual ~QZManagerBase();
    QZManagerBase(const QZManagerBase&) = delete;
    QZManagerBase& operator=(const QZManagerBase&) = delete;

    const std::string& getManagerIdentify() const { return managerIdentify_; }
    const std::string& managerIdentify() const { return managerIdentify_; }
    void setManagerIdentify(std::string identify) { managerIdentify_ = std::move(identify); }

    // Cancels the kept request, builds a new one with packageRequest() and
    // sends it; success goes to disposeSucceedResponseAndNotifyUI, failure to
    // disposeFailedResponseAndNotifyUI with the error's code.
    void sendRequest();
    // Cancels the kept request, if any, and forgets it: it is not sent if it
    // has not gone out yet, and its reply never reaches the manager.
    void cancelRequest();

    // "<identify>_NetWork_<address>" and "<identify>_UI_<address>", made anew
    // at each call.
    std::string notificationNameForNetWork() const;
    std::string notificationNameForUIUpdate() const;

    virtual void processNetWorkNotification(const platform::Notification& notification) {}
    // Posts the UI name, no sender, {"QZNotificationKey_ResponseCode": code}.
    virtual void disposeFailedResponseAndNotifyUI(std::int64_t code);
    virtual void disposeSucceedResponseAndNotifyUI(const QZSafeDictionary& reply) {}

    std::int64_t responseResult() const { return responseResult_; }
    const std::shared_ptr<QZBaseRequest>& baseRequest() const { return baseRequest_; }
    void setBaseRequest(std::shared_ptr<QZBaseRequest> request) { baseRequest_ = std::move(request); }
    const std::shared_ptr<QZRequestHandle>& requestOperation() const { return requestOperation_; }
    void setRequestOperation(std::shared_ptr<QZRequestHandle> handle) { requestOperation_ = std::move(handle); }

    // "0x" and the lower-case hexadecimal digits of an address.
    static std::string pointerText(const void* pointer);

protected:
    // The request to send; none here.
    virtual std::shared_ptr<QZBaseRequest> packageRequest() { return nullptr; }

    // The reply is the block's own, as the network engine hands it over.
    using Success = std::function<void(QZSafeDictionary reply)>;
    using Failure = std::function<void(const platform::Error& error)>;
    // Sends one of the manager's signed requests and answers its handle;
    // through the current core context's network engine unless a manager
    // sends otherwise.
    virtual std::shared_ptr<QZRequestHandle> sendSignedRequest(const std::shared_ptr<QZBaseRequest>& request,
                                                               Success success, Failure failure);
    // Debug builds: stops when the manager is used off the sequence it was
    // first used on.
    void checkSequence() const { OMBRIK_DCHECK_SEQUENCE(sequence_, managerIdentify_.c_str()); }

    void registerNotification();
    void registerNetworkNotification();
    void unregisterNetworkNotification();

    // Result slot for subclasses; the base never sets it.
    std::int64_t responseResult_ = 0;

private:
    std::string managerIdentify_;
    std::shared_ptr<QZBaseRequest> baseRequest_;
    std::shared_ptr<QZRequestHandle> requestOperation_;
    platform::SequenceChecker sequence_;
};
