/*
 * Builds a nonce from a random number and the clock.
 */
#include "account/RYNonceUtil.h"

#include <cstdint>

#include "account/NSData+Vaultic.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"

std::string RYNonceUtil::generateNonce() {
    auto random = static_cast<std::int32_t>(platform::random32());
    auto seconds = static_cast<std::int32_t>(static_cast<std::int64_t>(platform::now()));
    // Random -5 at second 1700000000 gives "-51700000000" before encoding.
    std::string text = std::to_string(random) + std::to_string(seconds);
    return Vaultic::base64Encoding(std::string_view(text));
}
