#pragma once

#include <cstdint>
#include <optional>

#include "cloud/QZDeviceUtil.h"
#include "platform/Value.h"

// The cipher of the family's Bluetooth exchanges: RC4 as published (on the
// platform's RC4 core), keyed with the device's login token or with an 8-byte
// mixing key assembled from the device's MAC and product id. Nothing is kept
// between calls.

// RC4 of `inputLength` bytes of `input` under the key into `output` (which may
// be `input`). An empty key or a negative length is refused: nothing is
// written and the answer is false.
[[nodiscard]] bool zos_encrypt(const std::uint8_t* input, std::int32_t inputLength, const std::uint8_t* key,
                               std::int32_t keyLength, std::uint8_t* output);

// RC4 over exactly 12 input bytes into 12 output bytes, keyed with the first
// (zos_mix_1) or second (zos_mix_2) selection from the 6 MAC bytes (in their
// advertisement order) and the 2 product-id bytes (low byte first).
void zos_mix_1(const std::uint8_t* input, const std::uint8_t* mac, const std::uint8_t* productId,
               std::uint8_t* output);
void zos_mix_2(const std::uint8_t* input, const std::uint8_t* mac, const std::uint8_t* productId,
               std::uint8_t* output);

class QZDeviceBluetoothKorVanUtil : public QZDeviceUtil {
public:
    // RC4 of the whole data with the whole token as key, as long as the data.
    // No data gives an empty result; so does an empty or absent token, since
    // RC4 without key bytes is refused (nothing is passed on in the clear).
    static platform::Bytes encryptData(const std::optional<platform::Bytes>& data,
                                       const std::optional<platform::Bytes>& token);
    static platform::Bytes decryptData(const std::optional<platform::Bytes>& data,
                                       const std::optional<platform::Bytes>& token) {
        return encryptData(data, token);
    }
};
