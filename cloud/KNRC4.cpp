#include "cloud/KNRC4.h"

#include <utility>

std::optional<KNRC4> KNRC4::withKey(const std::uint8_t* key, std::int32_t keyLength) {
    if (!key || keyLength < 1) return std::nullopt;
    KNRC4 rc4;
    for (int i = 0; i < 256; ++i) rc4.mS[i] = static_cast<std::uint8_t>(i);
    std::uint32_t j = 0;
    for (int i = 0; i < 256; ++i) {
        j = (j + rc4.mS[i] + key[i % keyLength]) & 0xFF;
        std::swap(rc4.mS[i], rc4.mS[j]);
    }
    return rc4;
}

std::uint8_t KNRC4::output() {
    mI = (mI + 1) & 0xFF;
    mJ = (mJ + mS[mI]) & 0xFF;
    std::swap(mS[mI], mS[mJ]);
    return mS[(mS[mI] + mS[mJ]) & 0xFF];
}

void KNRC4::encrypt(std::uint8_t* buffer, std::int32_t length) {
    if (!buffer || length < 1) return;
    std::uint32_t i = mI, j = mJ;
    std::uint8_t* s = mS.data();
    for (std::int32_t n = 0; n < length; ++n) {
        i = (i + 1) & 0xFF;
        std::uint8_t si = s[i];
        j = (j + si) & 0xFF;
        std::uint8_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        buffer[n] ^= s[(si + sj) & 0xFF];
    }
    mI = i;
    mJ = j;
}
