// The local-network packet reader: header, checksum and body decryption of a
// datagram, the hello-reply reader, and the reply's JSON as the device RPC
// manager reads it. Every datagram is decoded with a fixed token; a body that
// passes the checksum must be exactly what the writer makes of its plaintext
// with the same header fields.

#include <cstdint>
#include <memory>

#include "Ivok/IVOKCrypt.h"
#include "Ivok/IVOKMsg.h"
#include "Ivok/IvokCodec.h"
#include "Ivok/QZLocalDeviceRpcManager.h"
#include "Ivok/QZUdpResponseBase.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string tokenText = "00112233445566778899aabbccddeeff";
    static const platform::Bytes token = ivok::dehex(tokenText);
    const platform::Bytes packet(data, data + size);

    std::uint16_t length = 0;
    std::uint64_t deviceId = 0;
    std::uint32_t stamp = 0;
    platform::Bytes field;
    ivok::parse_msg_head(packet, length, deviceId, stamp, field);
    fuzz::check(length == 0 || (length >= 32 && field.size() == 16), "a readable header has its field");

    platform::Bytes plain = ivok::decrypt(packet, token);
    if (!plain.empty()) {
        fuzz::check(length > 32 && length <= size, "an accepted packet's length lies inside the datagram");
        platform::Bytes again = ivok::encrypt(deviceId, token, plain, stamp);
        fuzz::check(again == platform::Bytes(packet.begin(), packet.begin() + length),
                    "an accepted packet is what the writer makes of its plaintext");
    }

    auto hello = IVOKCrypt::hDecryptWithData(packet);
    auto reply = IVOKCrypt::decryptWithData(packet, platform::Bytes(tokenText.begin(), tokenText.end()));
    if (size == 0) {
        fuzz::check(!hello && !reply, "no message without bytes");
        return 0;
    }
    fuzz::check(hello && reply, "every datagram gives a message");
    fuzz::check(reply->message().has_value() == !plain.empty(), "the reply's message is the accepted body");

    auto response = std::make_shared<QZUdpResponseBase>(0);
    response->setIvokMsg(reply);
    QZLocalDeviceRpcManager::parseReply(response);
    fuzz::check(response->safeMessage().has_value() == reply->message().has_value(), "a body is always parsed");
    return 0;
}
