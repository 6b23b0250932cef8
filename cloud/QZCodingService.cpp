/*
 * Encrypts and signs request parameters, decrypts replies, and supplies the digests and keys
 * around them. In encryptParam one security text keys both the cipher and two signatures: the
 * first covers the plain parameters and is itself encrypted, the second covers the encrypted
 * result. Each encryption or decryption makes its own coder, so no stream position carries over
 * from one call to the next. When a key or value can't be used, the caller gets none or false, not
 * a partly encrypted dictionary.
 */
#include "cloud/QZCodingService.h"

#include <charconv>
#include <cstring>

#include "account/KNPassportRequest.h"
#include "cloud/KNRC4DropCoder.h"
#include "cloud/QZAccount.h"
#include "cloud/QZPassportManager.h"
#include "platform/Bundle.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"

using platform::Bytes;
using platform::ByteView;
using platform::Value;

namespace {

// Ends a text at its first zero byte, as a C string would: "ab\0cd" becomes "ab". Both HMAC inputs
// pass through here, so bytes behind a zero byte have no effect on the result.
std::string_view upToZero(std::string_view text) {
    auto zero = text.find('\0');
    return zero == std::string_view::npos ? text : text.substr(0, zero);
}

// The request signature over the method, the URL's path, the parameters and
// the security; the texts are made once for the two signatures of a request.
struct SignatureTexts {
    KNPassportRequest::Text method;
    KNPassportRequest::Text url;
    KNPassportRequest::Text security;

    // Method, URL and security stay fixed, so the two signatures of a request differ only through
    // the parameters passed in.
    std::optional<std::string> sign(const Value& params) const {
        return KNPassportRequest::generateSignatureWithMethod(method, url, params, security);
    }
};

}  // namespace

Bytes QZCodingService::sha256(ByteView data) { return platform::toBytes(platform::sha256(data)); }

Bytes QZCodingService::sha1(ByteView data) { return platform::toBytes(platform::sha1(data)); }

// An empty text has no digest here, while sha1 and base64WithSHA1 hash empty input like any other.
std::optional<std::string> QZCodingService::sha1String(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return platform::hexEncode(platform::sha1(text), platform::HexCase::Lower);
}

Bytes QZCodingService::hmacsha1(std::string_view text, std::string_view key) {
    // The platform call takes the key first, the reverse of this method's own order. Both are
    // string views, so a swap would compile and give a different code.
    return platform::toBytes(platform::hmacSha1(upToZero(key), upToZero(text)));
}

std::string QZCodingService::base64WithHmacSHA1(std::string_view text, std::string_view key) {
    return platform::base64Encode(ByteView(hmacsha1(text, key)));
}

std::optional<std::string> QZCodingService::md5String(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Upper-case digits, where sha1String gives lower-case ones; generateSKeyForParams passes this
    // text on as it is, so changing the case changes its keys.
    return platform::hexEncode(platform::md5(text), platform::HexCase::Upper);
}

std::string QZCodingService::base64WithSHA1(std::string_view text) {
    return platform::base64Encode(platform::sha1(text));
}

// Joins the raw bytes, not their Base64 texts, with the security first and the nonce second, the
// reverse of the parameter order. Swapping them gives a different digest.
std::string QZCodingService::sessionSecurityWithNonce(ByteView rawNonce, ByteView rawSSecurity) {
    Bytes joined;
    joined.reserve(rawSSecurity.size() + rawNonce.size());
    joined.insert(joined.end(), rawSSecurity.begin(), rawSSecurity.end());
    joined.insert(joined.end(), rawNonce.begin(), rawNonce.end());
    return platform::base64Encode(platform::sha256(ByteView(joined)));
}

std::optional<std::string> QZCodingService::textForm(const Value& value) {
    if (const auto* s = value.asString()) return *s;
    // A boolean becomes "1" or "0", not "true" or "false", and this text is what gets encrypted or
    // hashed into a key.
    if (auto b = value.asBool()) return std::string(*b ? "1" : "0");
    if (auto i = value.asInt()) return std::to_string(*i);
    if (auto u = value.asUInt()) return std::to_string(*u);
    if (auto d = value.asDouble()) {
        char buf[64];
        // Writes the shortest text that reads back as the same double, whatever the locale: 0.5
        // gives "0.5". The buffer is larger than any such text needs.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
        if (ec == std::errc()) return std::string(buf, end);
    }
    return std::nullopt;
}

std::optional<platform::Dictionary> QZCodingService::encryptParam(
    const platform::Dictionary& params, std::string_view subUrl, std::string_view method,
    const QZNonce& nonce, std::string_view sessionSecurity) {
    return encryptParam(Value(params), subUrl, method, nonce, sessionSecurity);
}

std::optional<platform::Dictionary> QZCodingService::encryptParam(
    const Value& params, std::string_view subUrl, std::string_view method, const QZNonce& nonce,
    std::string_view sessionSecurity) {
    static const platform::Dictionary kNoParams;
    const platform::Dictionary* plain = params.asDictionary();
    if (!plain) {
        // Null stands for no parameters and still gives a signed result with the hash, signature
        // and nonce; other values that are not dictionaries are refused.
        if (!params.isNull()) return std::nullopt;
        plain = &kNoParams;
    }
    auto coder = KNRC4DropCoder::withKey(sessionSecurity);
    if (!coder) return std::nullopt;

    // The first signature is over the parameters as they are; they are read
    // in place, never copied.
    const SignatureTexts texts{std::string(method), std::string(subUrl), std::string(sessionSecurity)};
    auto first = texts.sign(params);
    if (!first) return std::nullopt;

    // The keys in ascending order, "rc4_hash__" (the first signature) among
    // them in its place, one key stream running on from value to value
    // ("data" before "rc4_hash__" for the usual envelope).
    Value encrypted = Value::dictionary();
    auto* out = encrypted.asDictionary();
    bool hashDone = false;
    auto encryptHash = [&] {
        // The end is the right hint because keys arrive in ascending order, which makes each
        // insertion cheap.
        out->emplace_hint(out->end(), kRc4HashKey, Value(coder->encrypt(*first)));
        hashDone = true;
    };
    // With the keys "data" and "zone", "data" is encrypted first, then "zone" sorts after
    // "rc4_hash__" and triggers the hash, and only then is "zone" itself encrypted. The receiver
    // has to decrypt in this same order, since each value starts where the stream stopped for the
    // one before.
    for (const auto& [key, value] : *plain) {
        if (!hashDone) {
            const int order = key.compare(kRc4HashKey);
            if (order >= 0) encryptHash();
            // The parameters' own "rc4_hash__" gives way to the signature.
            if (order == 0) continue;
        }
        if (const auto* text = value.asString()) {
            out->emplace_hint(out->end(), key, Value(coder->encrypt(*text)));
        } else if (auto form = textForm(value)) {
            out->emplace_hint(out->end(), key, Value(coder->encrypt(*form)));
        } else {
            // One value without a text form fails the whole call, and what was encrypted so far is
            // dropped.
            return std::nullopt;
        }
    }
    // Still open when each key sorts before "rc4_hash__", as with "data" alone, or when there are
    // no parameters.
    if (!hashDone) encryptHash();

    // Signed before the signature and nonce entries go in, so it covers neither of them. Both are
    // then added unencrypted, outside the key stream.
    auto second = texts.sign(encrypted);
    if (!second) return std::nullopt;
    out->insert_or_assign(kSignatureKey, Value(std::move(*second)));
    out->insert_or_assign(kNonceKey, Value(nonce.base64Nonce()));
    return std::move(*out);
}

std::optional<Bytes> QZCodingService::decryptResponseData(ByteView body, const QZNonce*,
                                                          std::string_view sessionSecurity) {
    // A fresh stream: the reply is coded from the start of the stream after
    // the discarded bytes, whatever the request used.
    auto coder = KNRC4DropCoder::withKey(sessionSecurity);
    if (!coder) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    return coder->decryptData(text);
}

// False means that no coder could be made from the security, and the body is then unchanged.
bool QZCodingService::decryptResponseDataInPlace(Bytes& body, const QZNonce*, std::string_view sessionSecurity) {
    auto coder = KNRC4DropCoder::withKey(sessionSecurity);
    if (!coder) return false;
    coder->decryptDataInPlace(body);
    return true;
}

// The parameters {"a": 1, "b": "x"} are joined as "a=1&b=x&", with the salt right after the last
// "&". A value without a text form leaves its place empty, as in "c=&", instead of failing. The
// key is the MD5 of the joined text's Base64 form, not of the text itself.
std::string QZCodingService::generateSKeyForParams(const platform::Dictionary& params) {
    std::string joined;
    for (const auto& [key, value] : params) {
        joined += key;
        joined += '=';
        joined += textForm(value).value_or(std::string());
        joined += '&';
    }
    joined += requestKeySalt();
    return *md5String(platform::base64Encode(joined));
}

std::string QZCodingService::requestKeySalt() {
    if (auto bundle = platform::Bundle::mainBundle()) {
        return bundle->stringForInfoKey(kRequestKeySaltSetting, kDefaultRequestKeySalt);
    }
    return kDefaultRequestKeySalt;
}

platform::Error QZCodingService::codingError(std::int64_t code, const char* description) {
    Value info;
    info.set(platform::Error::kLocalizedDescriptionKey, description);
    return platform::Error(kErrorDomain, code, std::move(info));
}

std::optional<Bytes> QZCodingService::currentRawSSecurity() {
    auto account = QZPassportManager::sharedSingleton()->currentAccount();
    if (!account) return std::nullopt;
    auto raw = account->rawSSecurityData();
    // The account gives empty bytes for a session without security and none for text that isn't
    // Base64; both become none here, so a caller needs one test.
    if (!raw || raw->empty()) return std::nullopt;
    return raw;
}
