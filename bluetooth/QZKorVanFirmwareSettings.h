#pragma once

#include <array>
#include <cstdint>

// Constants of the device family's firmware: the fixed codes of the
// register, login and bind exchanges and the key-byte selections of the two
// mixing functions. Both sides of the exchanges know them; the phone's
// procedures and the simulated device read them from here and nowhere else.
//
// They prove phone and device to each other and are no secret of the user,
// but they are kept out of logs like everything else the exchanges carry.
namespace korvan_firmware {

using Code = std::array<std::uint8_t, 4>;

// Written in clear to "0010" to begin a registration.
inline constexpr Code kRegisterStartCode = {0xDE, 0x85, 0xCA, 0x90};
// Encrypted under the new login token and written to "0001" once the device
// has proved itself.
inline constexpr Code kRegisterEndCode = {0xFA, 0x54, 0xAB, 0x92};
// Written in clear to "0010" to begin a login.
inline constexpr Code kLoginStartCode = {0xCD, 0x43, 0xBC, 0x00};
// The phone's answer to the device's tick, before encryption.
inline constexpr Code kLoginEndCode = {0x93, 0xBF, 0xAC, 0x09};
// What the device's confirmation must decrypt to.
inline constexpr Code kLoginConfirmationCode = {0x36, 0x9A, 0x58, 0xC9};
// Written encrypted with the login token to "0010" after a bind.
inline constexpr Code kBindSuccessCode = {0xCF, 0x0A, 0x3A, 0x62};
inline constexpr Code kBindFailureCode = {0xCF, 0x0A, 0x3A, 0x63};

// The mixing key: 8 bytes, each picked from 8 source bytes, the 6 MAC bytes
// as they stand in the advertisement (0-5) and the product id low byte (6)
// and high byte (7). Some sources fill two positions, some none.
using Selection = std::array<std::uint8_t, 8>;
inline constexpr Selection kMix1Selection = {0, 6, 1, 7, 2, 5, 3, 6};
inline constexpr Selection kMix2Selection = {5, 7, 4, 0, 6, 3, 1, 4};

}  // namespace korvan_firmware
