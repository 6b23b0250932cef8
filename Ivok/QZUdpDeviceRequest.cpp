/*
 * Builds a device request's packet from its fields and judges whether a token text can serve as a
 * key.
 */
#include "Ivok/QZUdpDeviceRequest.h"

#include "Ivok/IVOKCrypt.h"
#include "Ivok/IVOKMsg.h"
#include "Ivok/IvokCodec.h"
#include "platform/Text.h"

namespace {

std::optional<platform::Bytes> bytesOf(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return platform::Bytes(text->begin(), text->end());
}

}  // namespace

std::optional<platform::Bytes> QZUdpDeviceRequest::getSendData() const {
    // The token goes in as its hexadecimal characters, not as decoded bytes; an absent token or
    // message stays absent rather than becoming empty.
    auto msg = std::make_shared<IVOKMsg>(deviceId_, stamp_, bytesOf(token_), bytesOf(message_));
    switch (encryptType()) {
    case kEncryptCommand:
        return IVOKCrypt::encryptWithIVOKMsg(msg);
    case kEncryptHello:
        return IVOKCrypt::hEncryptWithIVOKMsg(msg);
    default:
        return std::nullopt;
    }
}

bool QZUdpDeviceRequest::isUsableToken(const std::optional<std::string>& token) {
    // Two digits stand for one byte, so 16 bytes need 32 characters.
    if (!token || token->size() != 2 * ivok::kTokenSize) return false;
    if (platform::equalsIgnoringCase(*token, kHiddenToken)) return false;
    return ivok::dehex(*token).size() == ivok::kTokenSize;
}
