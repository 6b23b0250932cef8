#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/PropertyListFile.h"
#include "platform/Value.h"

namespace platform {

// Keyed secrets of one bundle (tokens, session security, passwords): kept
// out of the plain defaults, in <root>/keychain/protected/<bundle id>.plist,
// a 0600 file in 0700 folders. Writes are at once and atomic; reads see the
// latest file. Values are never logged. Thread-safe.
class ProtectedStore {
public:
    // The store of the current bundle (shared while the root and the bundle
    // stay the same).
    static std::shared_ptr<ProtectedStore> standardStore();
    // The store of another bundle; none for an identifier that is not a
    // valid file-name component or when the folder can't be made.
    static std::shared_ptr<ProtectedStore> forBundle(std::string_view bundleIdentifier);

    explicit ProtectedStore(std::string path);

    const std::string& path() const { return file_.path(); }

    // Null when absent.
    Value objectForKey(std::string_view key) const;
    std::optional<std::string> stringForKey(std::string_view key) const;
    // A null value removes the key.
    Status setObject(Value value, std::string_view key);
    Status removeObjectForKey(std::string_view key);
    Value dictionaryRepresentation() const;

private:
    PropertyListFile file_;
};

}  // namespace platform
