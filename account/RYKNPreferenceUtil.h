#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

// Typed entries of the account kit in the standard user defaults, and the
// same keyed entries in protected storage for the ones that hold secrets.
//
// A keyed entry is a dictionary under a key that maps a keying string (a user
// id, or "userId@sid") to a value, so one key serves many users and services.
// Read-modify-write cycles of this process are serialised.
class RYKNPreferenceUtil {
public:
    using Text = std::optional<std::string>;

    static void setLong(std::int64_t value, const Text& key, bool syncWrite);
    // 0 when absent.
    static std::int64_t longForKey(const Text& key);

    // Sets the keying string's value (or removes it for a null value) in the
    // dictionary under the key; nothing unless key and keying string are
    // non-empty. The dictionary is stored even when it ends up empty.
    static void setKey(const Text& key, const platform::Value& value, const Text& userId, bool syncWrite);
    // The keying string's value; null when the key or keying string is
    // missing or empty, or the stored object is no dictionary.
    static platform::Value getKey(const Text& key, const Text& userId);
    static void setLongLongKey(const Text& key, std::int64_t value, const Text& userId, bool syncWrite);
    // 0 when absent.
    static std::int64_t getLongLongKey(const Text& key, const Text& userId);

    // Keyed entries that hold secrets: written to protected storage only, under
    // the same key and keying string. Writing one also drops a value that an
    // older version kept for that keying string in the plain defaults.
    static void setProtectedKey(const Text& key, const platform::Value& value, const Text& userId);
    // The protected value; when protected storage has none for this key and
    // keying string, a value kept in the plain defaults is still read.
    static platform::Value getProtectedKey(const Text& key, const Text& userId);
};
