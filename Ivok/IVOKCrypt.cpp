/*
 * Converts between IVOKMsg objects, whose token is hexadecimal text, and the raw bytes the ivok
 * codec works on. On the way out the token text is decoded to 16 bytes and goes to the codec with
 * the id, stamp and body. On the way in the header is read first and the body decrypted
 * separately, so a reply whose body is refused still yields a message with its header fields. The
 * smart-config path uses no IVOKMsg: it takes a key base from the main bundle and a time from the
 * caller. Nothing is kept between calls.
 */
#include "Ivok/IVOKCrypt.h"

#include <algorithm>
#include <string>

#include "Ivok/IVOKMsg.h"
#include "Ivok/IvokCodec.h"
#include "platform/Bundle.h"

namespace {

std::string textOf(const platform::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The header's device id, stamp and field, when readable.
struct Header {
    bool readable = false;
    std::uint64_t deviceId = 0;
    std::uint32_t stamp = 0;
    platform::Bytes field;
};

Header readHeader(const platform::Bytes& data) {
    Header h;
    std::uint16_t length = 0;
    ivok::parse_msg_head(data, length, h.deviceId, h.stamp, h.field);
    // parse_msg_head stores a length of at least 32 or leaves it alone, so a length still at 0
    // means the header was refused.
    h.readable = length != 0;
    return h;
}

std::shared_ptr<IVOKMsg> messageFromHeader(const Header& h) {
    auto msg = std::make_shared<IVOKMsg>();
    if (!h.readable) return msg;
    if (h.deviceId != 0) msg->setDeviceId(static_cast<std::int64_t>(h.deviceId));
    if (h.stamp != 0) msg->setStamp(static_cast<std::int32_t>(h.stamp));
    // Bytes 0x0A 0xFF become the text "0AFF". The encrypt methods run dehex on the token, so a
    // message built here can be passed to them as it is.
    std::string hexField = ivok::hex(h.field);
    msg->setToken(platform::Bytes(hexField.begin(), hexField.end()));
    return msg;
}

}  // namespace

std::optional<platform::Bytes> IVOKCrypt::encryptWithIVOKMsg(const std::shared_ptr<IVOKMsg>& msg) {
    if (!msg || !msg->token() || !msg->message() || msg->message()->empty()) return std::nullopt;
    platform::Bytes token = ivok::dehex(textOf(*msg->token()));
    // dehex gives an empty result for malformed text, so this one test catches bad digits as well
    // as a wrong length.
    if (token.size() != ivok::kTokenSize) return std::nullopt;
    // The body is the message's text up to its first zero byte.
    const auto& message = *msg->message();
    platform::Bytes body(message.begin(), std::find(message.begin(), message.end(), std::uint8_t{0}));
    platform::Bytes packet = ivok::encrypt(static_cast<std::uint64_t>(msg->deviceId()), token, body,
                                           static_cast<std::uint32_t>(msg->stamp()));
    if (packet.empty()) return std::nullopt;
    return packet;
}

std::shared_ptr<IVOKMsg> IVOKCrypt::decryptWithData(const platform::Bytes& data,
                                                    const std::optional<platform::Bytes>& token) {
    if (data.empty()) return nullptr;
    Header h = readHeader(data);
    auto msg = messageFromHeader(h);
    // Without a token the key is empty, which decrypt refuses; the message then carries header
    // fields only.
    platform::Bytes key = token ? ivok::dehex(textOf(*token)) : platform::Bytes();
    platform::Bytes plain = ivok::decrypt(data, key);
    if (!plain.empty()) msg->setMessage(std::move(plain));
    return msg;
}

std::optional<platform::Bytes> IVOKCrypt::hEncryptWithIVOKMsg(const std::shared_ptr<IVOKMsg>& msg) {
    if (!msg || !msg->token()) return std::nullopt;
    platform::Bytes token = ivok::dehex(textOf(*msg->token()));
    if (token.size() != ivok::kTokenSize) return std::nullopt;
    platform::Bytes packet;
    packet.reserve(ivok::kHeaderSize);
    // A hello has no body, so its length is the header size alone, and the field carries the token
    // itself instead of a checksum.
    ivok::init_msg_head(packet, static_cast<std::uint16_t>(ivok::kHeaderSize),
                        static_cast<std::uint64_t>(msg->deviceId()), static_cast<std::uint32_t>(msg->stamp()), token);
    return packet;
}

std::shared_ptr<IVOKMsg> IVOKCrypt::hDecryptWithData(const platform::Bytes& data) {
    if (data.empty()) return nullptr;
    return messageFromHeader(readHeader(data));
}

std::optional<platform::Bytes> IVOKCrypt::smartConfigEncryptWithMessage(const platform::Bytes& message,
                                                                        std::int64_t curTime) {
    if (message.empty()) return std::nullopt;
    auto keyBase = smartConfigKeyBase();
    if (!keyBase) return std::nullopt;
    platform::Bytes out = ivok::smencrypt(message, curTime, *keyBase);
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<platform::Bytes> IVOKCrypt::smartConfigKeyBase() {
    auto bundle = platform::Bundle::mainBundle();
    if (!bundle) return std::nullopt;
    platform::Bytes keyBase = ivok::dehex(bundle->stringForInfoKey(kSmartConfigKeyBaseSetting));
    if (keyBase.size() != 16) return std::nullopt;
    return keyBase;
}
