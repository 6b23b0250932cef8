#pragma once

// An independent reading of the IoT cloud's request coding, written from its
// rules alone (it never calls the coder under test): the per-request
// security, the RC4 stream with 1024 dropped bytes, and the signature text.

#include <map>
#include <string>

#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Value.h"

namespace cloudrules {

// RC4 keyed with the Base64-decoded security, the first 1024 key-stream bytes
// dropped: one stream for the values of one request, in ascending key order;
// a fresh one for the reply.
class Stream {
public:
    explicit Stream(const std::string& security)
        : rc4_(*platform::Rc4::withKey(*platform::base64Decode(security))) {
        rc4_.skip(1024);
    }
    std::string decodeText(const std::string& base64) {
        auto bytes = platform::base64Decode(base64);
        if (!bytes) return "<not base64>";
        rc4_.apply(*bytes);
        return std::string(bytes->begin(), bytes->end());
    }
    std::string encodeText(const std::string& text) {
        platform::Bytes bytes(text.begin(), text.end());
        rc4_.apply(bytes);
        return platform::base64Encode(platform::ByteView(bytes));
    }

private:
    platform::Rc4 rc4_;
};

// Base64 of SHA-1 over "METHOD&path&k=v&…&security", keys ascending.
inline std::string signature(const std::string& method, const std::string& path,
                             const std::map<std::string, std::string>& params,
                             const std::string& security) {
    std::string text = method + "&" + path;
    for (const auto& [k, v] : params) text += "&" + k + "=" + v;
    text += "&" + security;
    return platform::base64Encode(platform::sha1(text));
}

// Base64(SHA-256(ssecurity || nonce)).
inline std::string security(const platform::Bytes& ssecurity, const platform::Bytes& nonce) {
    platform::Bytes joined = ssecurity;
    joined.insert(joined.end(), nonce.begin(), nonce.end());
    return platform::base64Encode(platform::sha256(platform::ByteView(joined)));
}

}  // namespace cloudrules
