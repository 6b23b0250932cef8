#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

// One local packet's fields: the header's device id and stamp, the 16-byte
// field as the bytes of its 32-digit hexadecimal text (the device token in a
// hello reply, the checksum in a command reply), the body, and for a received
// packet the sender's address.
class IVOKMsg : public std::enable_shared_from_this<IVOKMsg> {
public:
    IVOKMsg() = default;
    IVOKMsg(std::int64_t deviceId, std::int32_t stamp, std::optional<platform::Bytes> token,
            std::optional<platform::Bytes> message)
        : deviceId_(deviceId), stamp_(stamp), token_(std::move(token)), message_(std::move(message)) {}

    std::int64_t deviceId() const { return deviceId_; }
    void setDeviceId(std::int64_t v) { deviceId_ = v; }

    std::int32_t stamp() const { return stamp_; }
    void setStamp(std::int32_t v) { stamp_ = v; }

    // Absent when empty. A device secret: never logged.
    const std::optional<platform::Bytes>& token() const { return token_; }
    void setToken(std::optional<platform::Bytes> v) { token_ = std::move(v); }

    // The body: the JSON text's UTF-8 bytes, or the decrypted reply; absent
    // when empty.
    const std::optional<platform::Bytes>& message() const { return message_; }
    void setMessage(std::optional<platform::Bytes> v) { message_ = std::move(v); }

    // Source address of a received packet; absent on packets to be sent.
    const std::optional<std::string>& senderIp() const { return senderIp_; }
    void setSenderIp(std::optional<std::string> v) { senderIp_ = std::move(v); }

    // The token bytes read as text ("" when absent).
    std::string tokenText() const;
    // The message bytes read as text, or none.
    std::optional<std::string> messageText() const;

    // Device id, stamp, sender and body length; the token never appears.
    std::string description() const;

private:
    std::int64_t deviceId_ = 0;
    std::int32_t stamp_ = 0;
    std::optional<platform::Bytes> token_;
    std::optional<platform::Bytes> message_;
    std::optional<std::string> senderIp_;
};
