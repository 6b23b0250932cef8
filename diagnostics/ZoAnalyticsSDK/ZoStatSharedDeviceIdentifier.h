#pragma once

#include <string>

// The device identifier shared between the maker's applications: 40
// lower-case hexadecimal digits, made once per device and kept in a keychain
// item of its own, which every application under the same storage root
// reads. All zeros stands for a user who opted out and is passed on as it is.
class ZoStatSharedDeviceIdentifier {
  public:
    static constexpr const char* kAccount = "deviceIdentifier";
    static constexpr std::size_t kLength = 40;

    // The identifier; made and stored on first use. The empty text when the
    // keychain can neither give one nor keep a new one.
    static std::string value();

    // Whether `text` is 40 lower-case hexadecimal digits.
    static bool isWellFormed(const std::string& text);
};
