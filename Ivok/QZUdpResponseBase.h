#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "cloud/QZSafeDictionary.h"

class IVOKMsg;
class QZRequestBase;

// The base of an exchange's result: the request it answers.
class QZResponseBase : public std::enable_shared_from_this<QZResponseBase> {
public:
    virtual ~QZResponseBase() = default;

    const std::shared_ptr<QZRequestBase>& request() const { return request_; }
    void setRequest(std::shared_ptr<QZRequestBase> v) { request_ = std::move(v); }

private:
    std::shared_ptr<QZRequestBase> request_;
};

// The result of one local exchange.
class QZUdpResponseBase : public QZResponseBase {
public:
    // Failure codes of an exchange; any other non-zero value is the socket
    // layer's own error code.
    static constexpr std::int64_t kCodeSuccess = 0;
    static constexpr std::int64_t kCodeTokenMismatch = -1;
    // The device answered with a datagram that could not be read (a hello
    // without a readable header, a command reply whose checksum or body does
    // not check): the call fails rather than succeeding without a reply.
    static constexpr std::int64_t kCodeUnreadableReply = -2;
    static constexpr std::int64_t kCodeNoReply = -3;
    static constexpr std::int64_t kCodeSocketSetupFailed = -9;

    QZUdpResponseBase() = default;
    explicit QZUdpResponseBase(std::int64_t code) : code_(code) {}

    std::int64_t code() const { return code_; }
    void setCode(std::int64_t v) { code_ = v; }

    // The decoded reply, with its sender's address; absent on failures.
    const std::shared_ptr<IVOKMsg>& ivokMsg() const { return ivokMsg_; }
    void setIvokMsg(std::shared_ptr<IVOKMsg> v) { ivokMsg_ = std::move(v); }

    // The reply's JSON object; absent when the reply carried no message.
    const std::optional<QZSafeDictionary>& safeMessage() const { return safeMessage_; }
    void setSafeMessage(std::optional<QZSafeDictionary> v) { safeMessage_ = std::move(v); }

private:
    std::int64_t code_ = 0;
    std::shared_ptr<IVOKMsg> ivokMsg_;
    std::optional<QZSafeDictionary> safeMessage_;
};
