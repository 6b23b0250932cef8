/*
 * Turns texts and raw bytes into SHA-1 or MD5 digests written as Base64 or hexadecimal text. The
 * text forms cut their input with upToNul first.
 */
#include "account/RYKNEnDecryptUtil.h"

#include "account/NSData+Vaultic.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"

namespace {

std::string_view upToNul(const std::string& text) {
    std::string_view view(text);
    // Without a NUL, find gives npos and the whole text is kept. The view points into the
    // argument, which must outlive it.
    return view.substr(0, view.find('\0'));
}

}  // namespace

RYKNEnDecryptUtil::Text RYKNEnDecryptUtil::buildSHA1AndBase64(const Text& text) {
    if (!text || text->empty()) return std::nullopt;
    auto digest = platform::sha1(upToNul(*text));
    return Vaultic::base64Encoding(platform::toBytes(digest));
}

RYKNEnDecryptUtil::Text RYKNEnDecryptUtil::md5String(const Text& text) {
    if (!text || text->empty()) return std::nullopt;
    return platform::hexEncode(platform::md5(upToNul(*text)), platform::HexCase::Upper);
}

RYKNEnDecryptUtil::Text RYKNEnDecryptUtil::SHA1For(const std::optional<platform::Bytes>& data) {
    if (!data) return std::nullopt;
    // Raw data is digested whole, NUL bytes included, and empty data still gives a digest.
    return platform::hexEncode(platform::sha1(platform::ByteView(*data)));
}

RYKNEnDecryptUtil::Text RYKNEnDecryptUtil::SHA1ForString(const Text& text) {
    if (!text || text->empty()) return std::nullopt;
    return platform::hexEncode(platform::sha1(upToNul(*text)));
}
