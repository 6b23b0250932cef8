#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

class QZUdpResponseBase;

// The base of a request handed to the local exchange queue.
class QZRequestBase : public std::enable_shared_from_this<QZRequestBase> {
public:
    // The requester's completion (response, code); the queue never calls it,
    // the requester's callback object does.
    using FinishBlock = std::function<void(const std::shared_ptr<QZUdpResponseBase>&, std::int64_t)>;

    virtual ~QZRequestBase() = default;

    // The class name the handler queue looks its handler up by.
    virtual const char* className() const { return "QZRequestBase"; }

    // 0 low, 1 normal, 2 high.
    std::int32_t priority() const { return priority_; }
    void setPriority(std::int32_t v) { priority_ = v; }

    const FinishBlock& finishBlock() const { return finishBlock_; }
    void setFinishBlock(FinishBlock v) { finishBlock_ = std::move(v); }

    // Carried for subclasses; nothing sets or reads them.
    bool isAllowDuplication() const { return isAllowDuplication_; }
    void setIsAllowDuplication(bool v) { isAllowDuplication_ = v; }
    std::uint64_t retryCount() const { return retryCount_; }
    void setRetryCount(std::uint64_t v) { retryCount_ = v; }
    std::uint64_t maxRetryCount() const { return maxRetryCount_; }
    void setMaxRetryCount(std::uint64_t v) { maxRetryCount_ = v; }

private:
    std::int32_t priority_ = 2;
    FinishBlock finishBlock_;
    bool isAllowDuplication_ = false;
    std::uint64_t retryCount_ = 0;
    std::uint64_t maxRetryCount_ = 0;
};

// What one datagram exchange needs: destination, time-out, the requester's
// tag and how the packet is coded.
class QZUdpRequestBase : public QZRequestBase {
public:
    // The local protocol's port.
    static constexpr std::uint16_t kDevicePort = 54321;
    // encryptType values.
    static constexpr std::uint64_t kEncryptCommand = 0;
    static constexpr std::uint64_t kEncryptHello = 1;

    const char* className() const override { return "QZUdpRequestBase"; }

    const std::optional<platform::Bytes>& data() const { return data_; }
    void setData(std::optional<platform::Bytes> v) { data_ = std::move(v); }
    const std::string& host() const { return host_; }
    void setHost(std::string v) { host_ = std::move(v); }
    std::uint16_t port() const { return port_; }
    void setPort(std::uint16_t v) { port_ = v; }
    // Negative: the send never times out.
    double timeout() const { return timeout_; }
    void setTimeout(double v) { timeout_ = v; }
    std::int64_t tag() const { return tag_; }
    void setTag(std::int64_t v) { tag_ = v; }
    bool isEnableBroadcast() const { return isEnableBroadcast_; }
    void setIsEnableBroadcast(bool v) { isEnableBroadcast_ = v; }
    bool isBeginReceiving() const { return isBeginReceiving_; }
    void setIsBeginReceiving(bool v) { isBeginReceiving_ = v; }
    // Read by the engine; has no effect.
    bool isJoinMultiGroup() const { return isJoinMultiGroup_; }
    void setIsJoinMultiGroup(bool v) { isJoinMultiGroup_ = v; }
    std::uint64_t encryptType() const { return encryptType_; }
    void setEncryptType(std::uint64_t v) { encryptType_ = v; }
    bool isRpc() const { return isRpc_; }
    void setIsRpc(bool v) { isRpc_ = v; }

    // The datagram to send: `data` here.
    virtual std::optional<platform::Bytes> getSendData() const { return data_; }
    // The token the reply is decoded with: none here.
    virtual std::optional<std::string> getToken() const { return std::nullopt; }

private:
    std::optional<platform::Bytes> data_;
    std::string host_;
    std::uint16_t port_ = 0;
    double timeout_ = -1.0;
    std::int64_t tag_ = 0;
    bool isEnableBroadcast_ = false;
    bool isBeginReceiving_ = false;
    bool isJoinMultiGroup_ = false;
    std::uint64_t encryptType_ = kEncryptCommand;
    bool isRpc_ = false;
};

// A request to one device: the header's fields, the body, and the backups
// that let a hello's reply turn into the command it was sent for.
class QZUdpDeviceRequest : public QZUdpRequestBase {
public:
    // The token marker of a hello: 16 bytes of 0xFF, a hidden or missing
    // token.
    static constexpr const char* kHiddenToken = "ffffffffffffffffffffffffffffffff";

    const char* className() const override { return "QZUdpDeviceRequest"; }

    std::int64_t deviceId() const { return deviceId_; }
    void setDeviceId(std::int64_t v) { deviceId_ = v; }
    std::int32_t stamp() const { return stamp_; }
    void setStamp(std::int32_t v) { stamp_ = v; }
    // 32 hexadecimal digits; a device secret.
    const std::optional<std::string>& token() const { return token_; }
    void setToken(std::optional<std::string> v) { token_ = std::move(v); }
    const std::optional<std::string>& message() const { return message_; }
    void setMessage(std::optional<std::string> v) { message_ = std::move(v); }

    const std::optional<std::string>& hostBackup() const { return hostBackup_; }
    void setHostBackup(std::optional<std::string> v) { hostBackup_ = std::move(v); }
    std::int64_t deviceIdBackup() const { return deviceIdBackup_; }
    void setDeviceIdBackup(std::int64_t v) { deviceIdBackup_ = v; }
    const std::optional<std::string>& tokenBackup() const { return tokenBackup_; }
    void setTokenBackup(std::optional<std::string> v) { tokenBackup_ = std::move(v); }
    const std::optional<std::string>& messageBodyBackup() const { return messageBodyBackup_; }
    void setMessageBodyBackup(std::optional<std::string> v) { messageBodyBackup_ = std::move(v); }

    const std::optional<std::string>& messageBackup() const { return messageBackup_; }
    void setMessageBackup(std::optional<std::string> v) { messageBackup_ = std::move(v); }

    // The packet: encryptType 0 a command, 1 a hello, anything else none (as
    // also for a token that is not 16 bytes of hexadecimal).
    std::optional<platform::Bytes> getSendData() const override;
    std::optional<std::string> getToken() const override { return token_; }

    // Whether a token text is a usable key: 32 hexadecimal digits that are not
    // the hidden-token marker.
    static bool isUsableToken(const std::optional<std::string>& token);

private:
    std::int64_t deviceId_ = 0;
    std::int32_t stamp_ = 0;
    std::optional<std::string> token_;
    std::optional<std::string> message_;
    std::optional<std::string> hostBackup_;
    std::int64_t deviceIdBackup_ = 0;
    std::optional<std::string> tokenBackup_;
    std::optional<std::string> messageBodyBackup_;
    std::optional<std::string> messageBackup_;
};
