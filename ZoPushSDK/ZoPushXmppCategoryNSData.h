#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Crypto.h"
#include "platform/Value.h"

// The payload cipher routines of the push channel and the XMPP layer's data
// helpers. Every AES routine is CBC with PKCS#7 padding; each answers none
// when the cipher refuses (a key of a bad length, wrong padding, a cipher
// text that is not whole blocks). The built-in key and the two IVs are
// settings (ZoPushSettings).
class ZoPushXmppCategoryNSData {
  public:
    static constexpr std::uint32_t kOperationEncrypt = 0;
    static constexpr std::uint32_t kOperationDecrypt = 1;

    // The built-in values as bytes.
    static platform::Bytes builtInKey();
    static platform::Bytes defaultIv();
    static platform::Bytes fixedIv();

    static std::optional<platform::Bytes> AES128Encrypt(platform::ByteView data);
    static std::optional<platform::Bytes> AES128Decrypt(platform::ByteView data);
    static std::optional<platform::Bytes> encryptAESWithKey(platform::ByteView key, platform::ByteView data);
    static std::optional<platform::Bytes> AES128DecryptWithKey(platform::ByteView key, platform::ByteView data);
    // Key data shorter than 16 bytes is refused.
    static std::optional<platform::Bytes> AES128DecryptWithDataKey(platform::ByteView key, platform::ByteView data);
    // A key text longer than 32 bytes is refused.
    static std::optional<platform::Bytes> AES256EncryptWithKey(std::string_view key, platform::ByteView data);
    // An IV shorter than 16 bytes is refused.
    static std::optional<platform::Bytes> encryptAESWithKeyAndIV(platform::ByteView key,
                                                                 const std::optional<platform::Bytes>& iv,
                                                                 platform::ByteView data);
    static std::optional<platform::Bytes> decryptAESWithKeyAndIV(platform::ByteView key,
                                                                 const std::optional<platform::Bytes>& iv,
                                                                 platform::ByteView data);

    static std::optional<platform::Bytes> RC4EncryptDecryptWithDataKey(platform::ByteView key,
                                                                       std::uint32_t operation,
                                                                       platform::ByteView data);
    static std::optional<platform::Bytes> RC4EncryptWithDataKey(platform::ByteView key, platform::ByteView data);
    static std::optional<platform::Bytes> RC4DecryptWithDataKey(platform::ByteView key, platform::ByteView data);

    // Lenient Base64: skips every byte outside the alphabet, stops at the
    // first "=", drops an unfinished last group of an unpadded text.
    static platform::Bytes dataWithBase64EncodedString(const std::optional<std::string>& text);

    static platform::Md5Digest md5Digest(platform::ByteView data);
    static platform::Sha1Digest sha1Digest(platform::ByteView data);
    static std::string hexStringValue(platform::ByteView data);
    static std::string base64Encoded(platform::ByteView data);
    static std::optional<platform::Bytes> base64Decoded(std::string_view text);
};
