#pragma once

#include <string>

// The nonce text of the encrypted channel.
class RYNonceUtil {
public:
    // Base64 of the decimal texts of a signed 32-bit random number and of the
    // current whole seconds since 1970, written one after the other.
    static std::string generateNonce();
};
