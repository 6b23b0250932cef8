#pragma once

#include <optional>
#include <string>

// The kit's own device identifier, kept in three stores at once under one
// store name (a setting): a keychain item, a named persistent pasteboard and
// the standard user defaults, read in that order. The identifier found by
// the first call of a process is kept for the rest of it.
class ZoPushUDID {
  public:
    // The identifier: the chain walked once per process, dashes removed,
    // written back to all three stores at every call.
    static std::string value();
    // The same steps from a given current identifier (empty walks the whole
    // chain); answers the new current identifier.
    static std::string resolve(std::string current);
    // Writes a non-empty identifier to the keychain, the pasteboard and the
    // user defaults, in this order.
    static void save(const std::string& udid);

    static std::optional<std::string> udidInKeychain();
    static void saveUDIDToKeychain(const std::string& udid);
    static std::optional<std::string> udidInPasteboard();
    static void saveUDIDToPasteboard(const std::string& udid);
    static std::optional<std::string> udidInUserDefaults();
    static void saveUDIDToUserDefaults(const std::string& udid);
    // No advertising framework exists here: always none.
    static std::optional<std::string> appleIDFA();
    static std::optional<std::string> appleIDFV();
    static std::string randomUDID();
};
