/*
 * Builds the stanzas a push server sends and reads the frames a client sends back. On the way out
 * a Thrift struct is encoded and set as the action of an envelope, and the encoded envelope goes
 * through RC4 and Base64 into a message stanza; reading takes the same steps backwards. The key of
 * a frame depends on the stanza id, so the id that seals a frame must be the one written on its
 * stanza. Between calls only the per-thread Thrift reader, the last decoded user security and the
 * stanza counter are kept.
 */
#include "push-sim/stream/PushFrames.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "knpush_types.h"
#include "push-sim/stream/SimXml.h"

namespace pushsim {

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

template <class T>
std::string encode(const T& value) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol protocol(buffer);
    value.write(&protocol);
    return buffer->getBufferAsString();
}

template <class T>
bool decode(const std::string& bytes, T& value) {
    // One reader per thread, pointed at each frame's bytes in turn (it reads
    // them in place).
    struct Reader {
        std::shared_ptr<TMemoryBuffer> buffer = std::make_shared<TMemoryBuffer>();
        TBinaryProtocol protocol{buffer};
    };
    thread_local Reader reader;
    try {
        // OBSERVE makes the buffer read the caller's bytes without owning them, so they must stay
        // alive and unchanged until the read is over. The reset also drops what a failed read left
        // over from the frame before.
        reader.buffer->resetBuffer(reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())),
                                   static_cast<std::uint32_t>(bytes.size()), TMemoryBuffer::OBSERVE);
        // No string or container in a frame can be longer than the frame: in a 40-byte frame, a
        // string that claims 1000 bytes is turned down before memory is set aside for it.
        reader.protocol.setStringSizeLimit(static_cast<std::int32_t>(bytes.size()));
        reader.protocol.setContainerSizeLimit(static_cast<std::int32_t>(bytes.size()));
        value.read(&reader.protocol);
        return true;
    } catch (...) {
        // Thrift reports truncated or malformed input by throwing. The value may be half filled by
        // then, so callers use it only after true.
        return false;
    }
}

std::string aesCbc(const std::string& key, const std::string& plain) {
    // AES-128-CBC, PKCS#7, the kit's default IV (its setting's default).
    const unsigned char iv[16] = {'0', '1', '0', '2', '0', '3', '0', '4', '0', '5', '0', '6', '0', '7', '0', '8'};
    // Padding adds 1 to 16 bytes, so 32 spare bytes are enough. For 20 bytes of input the update
    // writes 16 (n), the final call pads the other 4 to 16 (m), and the string is cut to 32.
    std::string out(plain.size() + 32, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

// Id and domain land in quoted attributes and are escaped. The frame goes in as it is, since
// Base64 text holds no character that XML reserves.
std::string stanza(const std::string& stanzaId, const std::string& domain, const std::string& frame) {
    return "<message chid='5' id='" + xmlEscape(stanzaId) + "' from='" + xmlEscape(domain) + "'><s>" + frame +
           "</s></message>";
}

std::string seal(const knpushgen::KnPushActionContainer& envelope, const std::string& userSecurity, char separator,
                 const std::string& stanzaId) {
    return PushFrames::base64(PushFrames::rc4(PushFrames::frameKey(userSecurity, separator, stanzaId), encode(envelope)));
}

}  // namespace

std::string PushFrames::base64(const std::string& bytes) {
    // EVP_EncodeBlock ends its output with a NUL, hence the extra byte that the resize drops. For
    // 5 bytes, 4 * (7 / 3) + 1 = 9 are allocated and 8 characters kept.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> PushFrames::unbase64(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded bytes, so each trailing '=' takes one off: "QQ=="
    // gives n = 3, which becomes 1, the byte "A".
    std::size_t length = static_cast<std::size_t>(n);
    if (!text.empty() && text.back() == '=') --length;
    if (text.size() > 1 && text[text.size() - 2] == '=') --length;
    out.resize(length);
    return out;
}

// RC4 is its own inverse: the same call with the same key encrypts and decrypts. An empty key
// gives the data back unchanged, and that check must come before the key schedule, which reads
// key[0].
std::string PushFrames::rc4(const std::string& key, const std::string& data) {
    unsigned char s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
    if (key.empty()) return data;
    for (std::size_t i = 0, j = 0, k = 0; i < 256; ++i) {
        j = (j + s[i] + static_cast<unsigned char>(key[k])) & 0xff;
        std::swap(s[i], s[j]);
        if (++k == key.size()) k = 0;
    }
    std::string out(data.size(), '\0');
    for (std::size_t k = 0, i = 0, j = 0; k < data.size(); ++k) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        std::swap(s[i], s[j]);
        out[k] = static_cast<char>(static_cast<unsigned char>(data[k]) ^ s[(s[i] + s[j]) & 0xff]);
    }
    return out;
}

std::string PushFrames::frameKey(const std::string& userSecurity, char separator, const std::string& stanzaId) {
    // A connection reads frame after frame under the same user security:
    // its decoding is kept for the next.
    thread_local std::string lastText;
    thread_local std::string lastDecoded;
    if (userSecurity != lastText || lastText.empty()) {
        lastDecoded = unbase64(userSecurity).value_or("");
        lastText = userSecurity;
    }
    // With "QUI=" as the user security, ':' as the separator and "7" as the stanza id, the key is
    // "AB:7".
    std::string key;
    key.reserve(lastDecoded.size() + 1 + stanzaId.size());
    key += lastDecoded;
    key += separator;
    key += stanzaId;
    return key;
}

std::string PushFrames::freshStanzaId() {
    // The counter is shared by all threads and keeps ids apart within one millisecond: at clock
    // value 1000 the first two are Simp1000-1 and Simp1000-2.
    static std::atomic<std::uint64_t> counter{0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return "Simp" + std::to_string(ms) + "-" + std::to_string(++counter);
}

std::string PushFrames::pushStanza(const PushSpec& push, const std::string& userSecurity, char separator,
                                   const std::string& domain, const std::string& regSecret) {
    knpushgen::PushMessage message;
    message.__set_id(push.messageId);
    message.__set_createAt(push.createAt);
    // The generated setters also mark a field as present, so a field is set only when the spec has
    // a value for it. A payload that is present but empty is still set.
    if (push.payload) message.__set_payload(*push.payload);
    knpushgen::KnPushActionSendMessage send;
    send.__set_id(push.messageId);
    if (!push.withoutMessage) send.__set_message(message);
    if (push.topic) send.__set_topic(*push.topic);
    if (push.aliasName) send.__set_aliasName(*push.aliasName);
    knpushgen::PushMetaInfo meta;
    meta.__set_id(push.messageId);
    if (push.description) meta.__set_description(*push.description);
    if (!push.extra.empty()) meta.__set_extra(push.extra);
    knpushgen::KnPushActionContainer envelope;
    envelope.__set_action(5);
    envelope.__set_isRequest(true);
    // The length 7 is given because the literal contains a zero byte, at which a plain C string
    // would end. Only the action is garbled; the envelope around it stays readable.
    std::string action = push.garbleAction ? std::string("\x0b\x00\x03\x7f\xff\xff\xff", 7) : encode(send);
    // AES covers just the action and comes before the sealing, so metaInfo passes through the RC4
    // layer alone.
    if (push.encryptAction) {
        envelope.__set_encryptAction(true);
        action = aesCbc(unbase64(regSecret).value_or(""), action);
    }
    envelope.__set_pushAction(action);
    envelope.__set_metaInfo(meta);
    const std::string stanzaId = push.stanzaId.empty() ? freshStanzaId() : push.stanzaId;
    return stanza(stanzaId, domain, seal(envelope, userSecurity, separator, stanzaId));
}

std::string PushFrames::registrationResultStanza(const std::string& stanzaId, std::int64_t errorCode,
                                                 const std::string& regId, const std::string& regSecret,
                                                 const std::string& userSecurity, char separator,
                                                 const std::string& domain) {
    // The stanzaId argument becomes the id inside the result. The stanza itself gets a fresh id,
    // and the frame is keyed with that one.
    knpushgen::KnPushActionRegistrationResult result;
    result.__set_id(stanzaId);
    result.__set_errorCode(errorCode);
    if (!regId.empty()) result.__set_regId(regId);
    if (!regSecret.empty()) result.__set_regSecret(regSecret);
    knpushgen::KnPushActionContainer envelope;
    envelope.__set_action(1);
    envelope.__set_isRequest(false);
    envelope.__set_pushAction(encode(result));
    const std::string id = freshStanzaId();
    return stanza(id, domain, seal(envelope, userSecurity, separator, id));
}

ClientAction PushFrames::readClientFrame(const std::string& stanzaId, const std::string& frame,
                                         const std::string& userSecurity, char separator) {
    // Fields are filled as far as the reading gets, and decoded turns true only at the end. A bad
    // envelope leaves action at 0; a good envelope around an unreadable action keeps action and
    // appId, with decoded false.
    ClientAction out;
    out.stanzaId = stanzaId;
    auto sealed = unbase64(frame);
    if (!sealed) return out;
    knpushgen::KnPushActionContainer envelope;
    if (!decode(rc4(frameKey(userSecurity, separator, stanzaId), *sealed), envelope)) return out;
    out.action = envelope.action;
    out.appId = envelope.appid;
    switch (envelope.action) {
        case 1: {
            knpushgen::KnPushActionRegistration registration;
            if (!decode(envelope.pushAction, registration)) return out;
            out.id = registration.id;
            out.token = registration.token;
            out.deviceId = registration.deviceId;
            break;
        }
        case 6: {
            knpushgen::KnPushActionAckMessage ack;
            if (!decode(envelope.pushAction, ack)) return out;
            out.id = ack.id;
            // An absent field reads as its default value, so only __isset tells an ack without an
            // id from one whose id is empty.
            out.hasId = ack.__isset.id;
            out.hasMessageTs = ack.__isset.messageTs;
            out.messageTs = ack.messageTs;
            break;
        }
        case 9: {
            knpushgen::KnPushActionNotification notification;
            if (!decode(envelope.pushAction, notification)) return out;
            out.id = notification.id;
            out.type = notification.type;
            break;
        }
        // An action without a case here still counts as decoded, with just the envelope's fields
        // filled.
        default:
            break;
    }
    out.decoded = true;
    return out;
}

}  // namespace pushsim
