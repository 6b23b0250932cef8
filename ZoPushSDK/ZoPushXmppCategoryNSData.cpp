/*
 * Prepares keys and IVs for the platform ciphers and turns their results into optionals through
 * answer(). The AES routines differ mainly in how they fit the key to a length and which IV they
 * use, so data can be read back only by a routine that ends up with the same key and IV. The
 * remaining methods pass hashing, hexadecimal and Base64 work to the platform.
 */
#include "ZoPushSDK/ZoPushXmppCategoryNSData.h"

#include <algorithm>

#include "ZoPushSDK/ZoPushSettings.h"
#include "platform/Encoding.h"

using platform::ByteView;
using platform::Bytes;

namespace {

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Drops the error detail, so callers learn only that the operation failed. The value is moved out
// to avoid copying the buffer.
std::optional<Bytes> answer(platform::Result<Bytes> result) {
    if (!result.ok()) return std::nullopt;
    return std::move(result).value();
}

// The first 16 bytes, zero-padded when shorter.
Bytes first16Padded(ByteView bytes) {
    // A 5-byte key becomes those 5 bytes and 11 zeros; a 20-byte key loses its last 4.
    Bytes out(16, 0);
    std::copy_n(bytes.begin(), std::min<std::size_t>(16, bytes.size()), out.begin());
    return out;
}

}  // namespace

Bytes ZoPushXmppCategoryNSData::builtInKey() { return textBytes(ZoPushSettings::aesKey()); }
Bytes ZoPushXmppCategoryNSData::defaultIv() { return textBytes(ZoPushSettings::aesDefaultIv()); }
Bytes ZoPushXmppCategoryNSData::fixedIv() { return textBytes(ZoPushSettings::aesFixedIv()); }

std::optional<Bytes> ZoPushXmppCategoryNSData::AES128Encrypt(ByteView data) {
    return answer(platform::aesCbcEncrypt(builtInKey(), defaultIv(), data));
}

std::optional<Bytes> ZoPushXmppCategoryNSData::AES128Decrypt(ByteView data) {
    return answer(platform::aesCbcDecrypt(builtInKey(), defaultIv(), data));
}

std::optional<Bytes> ZoPushXmppCategoryNSData::encryptAESWithKey(ByteView key, ByteView data) {
    // The key goes in whole, so the cipher judges its length, unlike the routines that cut or pad
    // it first.
    return answer(platform::aesCbcEncrypt(key, fixedIv(), data));
}

std::optional<Bytes> ZoPushXmppCategoryNSData::AES128DecryptWithKey(ByteView key, ByteView data) {
    // Cutting or padding always yields 16 bytes, so this routine does not fail on key length. The
    // IV is all zeros, not one of the settings.
    return answer(platform::aesCbcDecrypt(first16Padded(key), Bytes(16, 0), data));
}

std::optional<Bytes> ZoPushXmppCategoryNSData::AES128DecryptWithDataKey(ByteView key, ByteView data) {
    // Must come before first(16), which is undefined on a shorter view. Longer keys are accepted
    // and cut to 16 bytes.
    if (key.size() < 16) return std::nullopt;
    return answer(platform::aesCbcDecrypt(key.first(16), fixedIv(), data));
}

std::optional<Bytes> ZoPushXmppCategoryNSData::AES256EncryptWithKey(std::string_view key, ByteView data) {
    // Also keeps the copy below inside the 32-byte buffer. A 3-byte key is followed by 29 zeros,
    // so AES-256 is used whatever the text's length.
    if (key.size() > 32) return std::nullopt;
    Bytes padded(32, 0);
    std::copy(key.begin(), key.end(), padded.begin());
    return answer(platform::aesCbcEncrypt(padded, Bytes(16, 0), data));
}

std::optional<Bytes> ZoPushXmppCategoryNSData::encryptAESWithKeyAndIV(ByteView key, const std::optional<Bytes>& iv,
                                                                      ByteView data) {
    // Guards the 16-byte copy below, which would otherwise read past the end. A longer IV is cut:
    // of 20 bytes, the first 16 are used.
    if (iv && iv->size() < 16) return std::nullopt;
    Bytes vector = iv ? Bytes(iv->begin(), iv->begin() + 16) : Bytes(16, 0);
    return answer(platform::aesCbcEncrypt(key, vector, data));
}

std::optional<Bytes> ZoPushXmppCategoryNSData::decryptAESWithKeyAndIV(ByteView key, const std::optional<Bytes>& iv,
                                                                      ByteView data) {
    if (iv && iv->size() < 16) return std::nullopt;
    Bytes vector = iv ? Bytes(iv->begin(), iv->begin() + 16) : defaultIv();
    return answer(platform::aesCbcDecrypt(key, vector, data));
}

// The operation is ignored because RC4 combines the data with a key stream by XOR, so the same
// call encrypts and decrypts.
std::optional<Bytes> ZoPushXmppCategoryNSData::RC4EncryptDecryptWithDataKey(ByteView key, std::uint32_t,
                                                                            ByteView data) {
    return answer(platform::rc4(key, data));
}

std::optional<Bytes> ZoPushXmppCategoryNSData::RC4EncryptWithDataKey(ByteView key, ByteView data) {
    return RC4EncryptDecryptWithDataKey(key, kOperationEncrypt, data);
}

std::optional<Bytes> ZoPushXmppCategoryNSData::RC4DecryptWithDataKey(ByteView key, ByteView data) {
    return RC4EncryptDecryptWithDataKey(key, kOperationDecrypt, data);
}

Bytes ZoPushXmppCategoryNSData::dataWithBase64EncodedString(const std::optional<std::string>& text) {
    // Missing text gives empty data, so callers cannot tell it from text that decodes to nothing.
    if (!text) return {};
    return platform::base64DecodeIgnoringJunk(*text);
}

platform::Md5Digest ZoPushXmppCategoryNSData::md5Digest(ByteView data) { return platform::md5(data); }
platform::Sha1Digest ZoPushXmppCategoryNSData::sha1Digest(ByteView data) { return platform::sha1(data); }
std::string ZoPushXmppCategoryNSData::hexStringValue(ByteView data) { return platform::hexEncode(data); }
std::string ZoPushXmppCategoryNSData::base64Encoded(ByteView data) { return platform::base64Encode(data); }

// Unlike dataWithBase64EncodedString, this one can report refused text, by answering none.
std::optional<Bytes> ZoPushXmppCategoryNSData::base64Decoded(std::string_view text) {
    return answer(platform::base64Decode(text));
}
