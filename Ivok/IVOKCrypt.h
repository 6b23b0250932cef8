#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Value.h"

class IVOKMsg;

// Converts between a local packet's bytes and an IVOKMsg. Class methods
// only; no state.
class IVOKCrypt {
public:
    IVOKCrypt() = delete;

    // The setting that holds the smart-config key base (32 hexadecimal
    // digits) in the main bundle's information file.
    static constexpr const char* kSmartConfigKeyBaseSetting = "OmbrikSmartConfigKeyBase";

    // The command packet of a message with device id, stamp, token text and
    // body; none when the message is absent, its token text is not 16 bytes
    // of hexadecimal or the body does not fit a packet.
    static std::optional<platform::Bytes> encryptWithIVOKMsg(const std::shared_ptr<IVOKMsg>& msg);
    // A received command reply decoded with the token text's bytes: a new
    // message for every non-empty datagram, with the fields that could be
    // read (no message when the checksum or the body does not check).
    static std::shared_ptr<IVOKMsg> decryptWithData(const platform::Bytes& data,
                                                    const std::optional<platform::Bytes>& token);
    // The 32-byte hello; none when the message is absent or its token text is
    // not 16 bytes of hexadecimal.
    static std::optional<platform::Bytes> hEncryptWithIVOKMsg(const std::shared_ptr<IVOKMsg>& msg);
    // A hello reply: device id, stamp and the 16-byte field as 32 upper-case
    // digits. No checksum is tested; nothing after the header is read.
    static std::shared_ptr<IVOKMsg> hDecryptWithData(const platform::Bytes& data);
    // The smart-config payload of a message at a time (milliseconds since
    // 1970), keyed from the key-base setting; none when the message is empty
    // or the setting is missing or not 16 bytes.
    static std::optional<platform::Bytes> smartConfigEncryptWithMessage(const platform::Bytes& message,
                                                                        std::int64_t curTime);
    // The 16-byte key base of the smart-config cipher from its setting; none
    // when the setting is missing or is not 32 hexadecimal digits.
    static std::optional<platform::Bytes> smartConfigKeyBase();
};
