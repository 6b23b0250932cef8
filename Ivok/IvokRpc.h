#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Ivok/QZHandlerQueue.h"
#include "Ivok/QZUdpDeviceRequest.h"

class QZRpcTimestampCache;

// Sends a JSON-RPC text to a device at a known address on the home network,
// with a hello first when no fresh stamp of the device is known, and hands
// the outcome to a finish block (response, code) on the main thread.
//
// Codes: 0 the device answered; -1 the hello reply named another token (or,
// for the token request, the device hides its token), or the call has no
// usable token for a command (nothing is sent then); -2 the device's reply
// could not be read; otherwise the exchange's own failure code.
class IvokRpc : public QZRequestCallback, public std::enable_shared_from_this<IvokRpc> {
public:
    using FinishBlock = QZRequestBase::FinishBlock;

    // Request tags.
    static constexpr std::int64_t kTagCommand = 1;
    static constexpr std::int64_t kTagHelloThenCommand = 2;
    static constexpr std::int64_t kTagHelloThenTokenlessCommand = 3;
    static constexpr std::int64_t kTagGetToken = 4;

    IvokRpc();
    explicit IvokRpc(std::shared_ptr<QZRpcTimestampCache> cache);

    // The command at once, with the given stamp.
    void startRPCWithIP(const std::string& ip, std::int64_t deviceId, const std::string& body,
                        const std::string& token, std::int32_t stamp, FinishBlock finish);
    // The command at once with a remembered stamp, else a hello and then the
    // command.
    void startRPCWithIP(const std::string& ip, std::int64_t deviceId, const std::string& body,
                        const std::string& token, FinishBlock finish);
    // A hello and then the command.
    void startRPCWithIP(const std::string& ip, std::int64_t deviceId, const std::string& body,
                        FinishBlock finish);
    // A hello that asks the device for its token.
    void startGetTokenWithIP(const std::string& ip, FinishBlock finish);

    void handleRequestCallback(const std::shared_ptr<QZUdpResponseBase>& response) override;

    const std::shared_ptr<QZRpcTimestampCache>& tsCache() const { return tsCache_; }

private:
    std::shared_ptr<QZUdpDeviceRequest> newRequest(const std::string& ip, std::int64_t tag,
                                                   FinishBlock finish) const;
    std::shared_ptr<QZUdpDeviceRequest> newHello(const std::string& ip, std::int64_t tag,
                                                 FinishBlock finish) const;
    void send(const std::shared_ptr<QZUdpDeviceRequest>& request);
    // Ends a command call that has no usable token with -1, sending nothing.
    static void refuseWithoutToken(const std::shared_ptr<QZUdpDeviceRequest>& request);

    std::shared_ptr<QZRpcTimestampCache> tsCache_;
};
