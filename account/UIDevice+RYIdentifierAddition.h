#pragma once

#include <optional>
#include <string>

// Device identity of the account kit.
namespace RYIdentifierAddition {

// The installation's device id: the first 16 upper-case hexadecimal digits of
// the MD5 of the vendor identifier's text (or, without one, of the MAC text),
// computed once and kept in the device id keychain item; later calls and
// later processes answer the kept value. The empty text when neither source
// exists (nothing is stored then, and the next call tries again).
std::string ryUniqueGlobalDeviceIdentifier();
// The 32 upper-case hexadecimal digits of the MD5 of the MAC text followed by
// the main bundle's identifier.
std::string ryUniqueDeviceIdentifier();
// The link-level address of the primary network interface as
// "XX:XX:XX:XX:XX:XX" (upper case). The interface is "en0" where it exists,
// else the first interface in name order that is not a loopback and has a
// non-zero 6-byte address. None when there is none.
std::optional<std::string> ryMacaddress();

inline constexpr const char* kPrimaryInterfaceName = "en0";

}  // namespace RYIdentifierAddition
