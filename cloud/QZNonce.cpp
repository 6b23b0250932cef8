/*
 * Builds the request nonce: the constructor fills twelve bytes through generateRawNonceWithTI and
 * keeps them beside their Base64 text, so the two always match.
 */
#include "cloud/QZNonce.h"

#include <cmath>
#include <limits>

#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"

namespace {

void putBigEndian32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

std::int32_t saturatingSeconds(double seconds) {
    // NaN would fail both comparisons below, so it is caught first; converting NaN or an
    // out-of-range double to an integer is undefined.
    if (std::isnan(seconds)) return 0;
    if (seconds >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (seconds <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(seconds);  // towards zero
}

}  // namespace

std::shared_ptr<QZNonce> QZNonce::generateNonceWithTimeDiff(double timeDiff) {
    return std::make_shared<QZNonce>(platform::now() + timeDiff);
}

QZNonce::QZNonce(double timeInterval) {
    RawNonce raw = generateRawNonceWithTI(timeInterval);
    rawNonce_.assign(raw.begin(), raw.end());
    base64Nonce_ = platform::base64Encode(platform::ByteView(rawNonce_));
}

QZNonce::RawNonce QZNonce::generateRawNonceWithTI(double timeInterval) {
    RawNonce raw{};
    putBigEndian32(raw.data(), platform::random32());
    putBigEndian32(raw.data() + 4, platform::random32());
    // The cut to whole seconds comes before the division: 119.9 becomes 119, then minute 1, and
    // -59 becomes 0. A negative count keeps its two's complement bits in the cast.
    std::int32_t minutes = saturatingSeconds(timeInterval) / 60;
    putBigEndian32(raw.data() + 8, static_cast<std::uint32_t>(minutes));
    return raw;
}
