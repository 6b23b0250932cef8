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

std::string_view upToZero(std::string_view text) {
    auto zero = text.find('\0');
    return zero == std::string_view::npos ? text : text.substr(0, zero);
}

// The request signature over the method, the URL's path, the parameters and
// the security.
std::optional<std::string> signature(std::string_view method, std::string_view url,
                                     const Value& params, std::string_view security) {
    return KNPassportRequest::generateSignatureWithMethod(std::string(method), std::string(url),
                                                          params, std::string(security));
}

}  // namespace

Bytes QZCodingService::sha256(ByteView data) { return platform::toBytes(platform::sha256(data)); }

Bytes QZCodingService::sha1(ByteView data) { return platform::toBytes(platform::sha1(data)); }

std::optional<std::string> QZCodingService::sha1String(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return platform::hexEncode(platform::sha1(text), platform::HexCase::Lower);
}

Bytes QZCodingService::hmacsha1(std::string_view text, std::string_view key) {
    return platform::toBytes(platform::hmacSha1(upToZero(key), upToZero(text)));
}

std::string QZCodingService::base64WithHmacSHA1(std::string_view text, std::string_view key) {
    return platform::base64Encode(ByteView(hmacsha1(text, key)));
}

std::optional<std::string> QZCodingService::md5String(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return platform::hexEncode(platform::md5(text), platform::HexCase::Upper);
}

std::string QZCodingService::base64WithSHA1(std::string_view text) {
    return platform::base64Encode(platform::sha1(text));
}

std::string QZCodingService::sessionSecurityWithNonce(ByteView rawNonce, ByteView rawSSecurity) {
    Bytes joined;
    joined.reserve(rawSSecurity.size() + rawNonce.size());
    joined.insert(joined.end(), rawSSecurity.begin(), rawSSecurity.end());
    joined.insert(joined.end(), rawNonce.begin(), rawNonce.end());
    return platform::base64Encode(platform::sha256(ByteView(joined)));
}

std::optional<std::string> QZCodingService::textForm(const Value& value) {
    if (const auto* s = value.asString()) return *s;
    if (auto b = value.asBool()) return std::string(*b ? "1" : "0");
    if (auto i = value.asInt()) return std::to_string(*i);
    if (auto u = value.asUInt()) return std::to_string(*u);
    if (auto d = value.asDouble()) {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
        if (ec == std::errc()) return std::string(buf, end);
    }
    return std::nullopt;
}

std::optional<platform::Dictionary> QZCodingService::encryptParam(
    const platform::Dictionary& params, std::string_view subUrl, std::string_view method,
    const QZNonce& nonce, std::string_view sessionSecurity) {
    auto coder = KNRC4DropCoder::withKey(sessionSecurity);
    if (!coder) return std::nullopt;

    Value plain(params);
    auto first = signature(method, subUrl, plain, sessionSecurity);
    if (!first) return std::nullopt;
    plain.asDictionary()->insert_or_assign(kRc4HashKey, Value(std::move(*first)));

    // The keys in ascending order, one key stream running on from value to
    // value ("data" before "rc4_hash__" for the usual envelope).
    Value encrypted = Value::dictionary();
    auto* out = encrypted.asDictionary();
    for (const auto& [key, value] : *plain.asDictionary()) {
        if (const auto* text = value.asString()) {
            out->emplace_hint(out->end(), key, Value(coder->encrypt(*text)));
        } else if (auto form = textForm(value)) {
            out->emplace_hint(out->end(), key, Value(coder->encrypt(*form)));
        } else {
            return std::nullopt;
        }
    }

    auto second = signature(method, subUrl, encrypted, sessionSecurity);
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
    if (!raw || raw->empty()) return std::nullopt;
    return raw;
}
