/*
 * Hashes a text with the platform's MD5 and writes the digest in hex.
 */
#include "cloud/NSString+MD5.h"

#include "platform/Crypto.h"
#include "platform/Encoding.h"

namespace MD5 {

std::string qz_md5String(std::string_view text) {
    return platform::hexEncode(platform::md5(text), platform::HexCase::Upper);
}

}  // namespace MD5
