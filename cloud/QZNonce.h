#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Value.h"

// The per-request nonce of the IoT cloud: 8 random bytes (two 32-bit values
// from the secure random source, each big-endian) followed by the signed
// 32-bit big-endian count of whole minutes since 1970 of the corrected time,
// and its 16-character Base64 text, which the request carries as "_nonce".
class QZNonce {
public:
    static constexpr std::size_t kRawLength = 12;
    using RawNonce = std::array<std::uint8_t, kRawLength>;

    // A nonce for the current time of the shared clock plus `timeDiff`
    // seconds (the engine's server time minus the phone's).
    static std::shared_ptr<QZNonce> generateNonceWithTimeDiff(double timeDiff);
    // A nonce for the given time in seconds since 1970.
    explicit QZNonce(double timeInterval);

    // The 12 bytes for a time: the seconds cut towards zero to a signed
    // 32-bit number (saturating), then divided by 60 with truncation.
    static RawNonce generateRawNonceWithTI(double timeInterval);

    const platform::Bytes& rawNonce() const { return rawNonce_; }
    const std::string& base64Nonce() const { return base64Nonce_; }

private:
    platform::Bytes rawNonce_;
    std::string base64Nonce_;
};
