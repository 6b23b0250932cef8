#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloud/QZNonce.h"
#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/Value.h"

// The request coding of the IoT cloud: digests, the per-request session
// security, the RC4-drop encryption and double signing of request
// parameters, the decryption of replies, and the request key "s" of plain
// requests.
class QZCodingService {
public:
    // Keys of the coded form.
    static constexpr const char* kRc4HashKey = "rc4_hash__";
    static constexpr const char* kSignatureKey = "signature";
    static constexpr const char* kNonceKey = "_nonce";

    // The request-key salt: a setting of the main bundle, a text in the form
    // of a UUID that the cloud service knows.
    static constexpr const char* kRequestKeySaltSetting = "OmbrikRequestKeySalt";
    static constexpr const char* kDefaultRequestKeySalt = "5f0c6b1e-3a7d-4c2b-9e81-7d4a2f60c9b3";

    static platform::Bytes sha256(platform::ByteView data);
    static platform::Bytes sha1(platform::ByteView data);
    // 40 lower-case hex digits of the SHA-1 of the text; none for the empty text.
    static std::optional<std::string> sha1String(std::string_view text);
    // HMAC-SHA1 of the text with the key, each taken up to its first zero byte.
    static platform::Bytes hmacsha1(std::string_view text, std::string_view key);
    static std::string base64WithHmacSHA1(std::string_view text, std::string_view key);
    // 32 upper-case hex digits of the MD5 of the text; none for the empty text.
    static std::optional<std::string> md5String(std::string_view text);
    static std::string base64WithSHA1(std::string_view text);

    // Base64 (44 characters) of SHA-256 over the ssecurity bytes followed by
    // the nonce bytes.
    static std::string sessionSecurityWithNonce(platform::ByteView rawNonce,
                                                platform::ByteView rawSSecurity);

    // The coded parameters: every value (and "rc4_hash__", the signature of
    // the plain parameters) RC4-drop-encrypted in ascending key order with
    // one key stream, then "signature" (the signature of the encrypted
    // values) and "_nonce". None when the security gives no coder, a
    // signature can't be made, or a value has no plain text form (only texts
    // and numbers have one).
    static std::optional<platform::Dictionary> encryptParam(const platform::Dictionary& params,
                                                            std::string_view subUrl,
                                                            std::string_view method,
                                                            const QZNonce& nonce,
                                                            std::string_view sessionSecurity);
    // The same for parameters held in a value (a dictionary, or null for
    // none), read in place; none for any other value.
    static std::optional<platform::Dictionary> encryptParam(const platform::Value& params,
                                                            std::string_view subUrl,
                                                            std::string_view method,
                                                            const QZNonce& nonce,
                                                            std::string_view sessionSecurity);

    // The reply bytes: the body (Base64 text) decoded and combined with a
    // fresh stream of the security. None when the security gives no coder.
    static std::optional<platform::Bytes> decryptResponseData(platform::ByteView body,
                                                              const QZNonce* nonce,
                                                              std::string_view sessionSecurity);
    // The same, decoding the body where it is: it becomes the reply bytes
    // (left as it was when there is no coder).
    static bool decryptResponseDataInPlace(platform::Bytes& body, const QZNonce* nonce,
                                           std::string_view sessionSecurity);

    // The request key "s": md5String of the Base64 of the "&"-joined
    // "key=value" items in ascending key order, followed by the salt.
    static std::string generateSKeyForParams(const platform::Dictionary& params);

    // The plain text form of a parameter value: a text unchanged, a number in
    // decimal; none for anything else.
    static std::optional<std::string> textForm(const platform::Value& value);

    // The salt in force: the main bundle's setting, else the default.
    static std::string requestKeySalt();

    // Failures of the cloud serializers' coding. Their texts never hold
    // parameters or secrets.
    static constexpr const char* kErrorDomain = "QZRequestCodingErrorDomain";
    // No current account, or its session security is empty or not Base64.
    static constexpr std::int64_t kErrorNoSessionSecurity = 1;
    // Encryption, signing or decryption could not be done.
    static constexpr std::int64_t kErrorCodingFailed = 2;
    static platform::Error codingError(std::int64_t code, const char* description);

    // The current account's session security as bytes; none when there is no
    // current account or its security is empty or not valid Base64.
    static std::optional<platform::Bytes> currentRawSSecurity();
};
