// The push channel as the push server speaks it: the envelope in the Thrift
// binary protocol (thrift-compiler's code of the knpush module), RC4 under
// the user security, a separator and the stanza id, Base64 in the "s" child
// of a message stanza. Written for the simulator on its own; it shares no
// code with the push kit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace pushsim {

// A push the server delivers (action 5).
struct PushSpec {
    std::string messageId;               // PushMessage.id, acknowledged back
    std::int64_t createAt = 0;           // PushMessage.createAt
    std::optional<std::string> description;
    std::map<std::string, std::string> extra;
    std::optional<std::string> topic;
    std::optional<std::string> aliasName;
    std::optional<std::string> payload;
    // Put the action through AES with the registration secret.
    bool encryptAction = false;
    // Bytes that don't decode as the action (an undecodable push).
    bool garbleAction = false;
    // The SendMessage without its nested PushMessage (no id, no createAt).
    bool withoutMessage = false;
    // The stanza id; a fresh one when empty.
    std::string stanzaId;
};

// What the client sent on channel 5, as far as the server reads it.
struct ClientAction {
    std::string stanzaId;
    int action = 0;
    bool decoded = false;        // the frame decrypted and decoded
    std::string appId;
    // Registration (1): its id, token and device id; ack (6): the acknowledged
    // message id and time; notification (9): its type.
    std::string id;
    bool hasId = false;          // the id field was on the wire
    std::string token;
    std::string deviceId;
    std::int64_t messageTs = 0;
    bool hasMessageTs = false;
    std::string type;
};

class PushFrames {
public:
    // Base64 (standard, padded) and back (strict; none for bad text).
    static std::string base64(const std::string& bytes);
    static std::optional<std::string> unbase64(const std::string& text);
    static std::string rc4(const std::string& key, const std::string& data);
    static std::string frameKey(const std::string& userSecurity, char separator, const std::string& stanzaId);

    // The stanza of a push for the user.
    static std::string pushStanza(const PushSpec& push, const std::string& userSecurity, char separator,
                                  const std::string& domain, const std::string& regSecret);
    // The stanza of a registration result (action 1).
    static std::string registrationResultStanza(const std::string& stanzaId, std::int64_t errorCode,
                                                const std::string& regId, const std::string& regSecret,
                                                const std::string& userSecurity, char separator,
                                                const std::string& domain);
    // Reads a client's frame (the Base64 text of its "s" child).
    static ClientAction readClientFrame(const std::string& stanzaId, const std::string& frame,
                                        const std::string& userSecurity, char separator);
    static std::string freshStanzaId();
};

}  // namespace pushsim
