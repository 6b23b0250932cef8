#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/PropertyListFile.h"
#include "platform/Value.h"

namespace platform {

// Small settings of a bundle, or shared by the bundles of a group.
//
// The standard store of a bundle is
//   <root>/containers/<bundle id>/Library/Preferences/<bundle id>.plist;
// a suite is the shared store of the application group of that name,
//   <root>/groups/<suite>/Library/Preferences/<suite>.plist.
// Every write goes to the file at once, atomically (synchronising is
// implicit), and every read sees the latest file, so a fresh object over the
// same store answers what another one wrote. Thread-safe.
class UserDefaults {
public:
    // The store of the current bundle. The object is shared while the root
    // and the current bundle stay the same.
    static std::shared_ptr<UserDefaults> standardUserDefaults();
    // A new object over the shared store of the group `suiteName`; none when
    // the name is not a valid file-name component or its folder can't be
    // made.
    static std::shared_ptr<UserDefaults> withSuiteName(std::string_view suiteName);
    // A new object over the given file (for tools and tests).
    static std::shared_ptr<UserDefaults> atPath(std::string path);

    explicit UserDefaults(std::string path);

    const std::string& path() const { return file_.path(); }

    // The stored value; null when absent.
    Value objectForKey(std::string_view key) const;
    // A text; a stored number is answered as its decimal text.
    std::optional<std::string> stringForKey(std::string_view key) const;
    std::optional<List> arrayForKey(std::string_view key) const;
    // A dictionary Value.
    std::optional<Value> dictionaryForKey(std::string_view key) const;
    std::optional<Bytes> dataForKey(std::string_view key) const;
    std::optional<Date> dateForKey(std::string_view key) const;
    // Numbers, booleans and numeric texts are converted; 0 or false otherwise.
    std::int64_t integerForKey(std::string_view key) const;
    double doubleForKey(std::string_view key) const;
    // True for true, a non-zero number, or a text beginning with Y, y, T, t
    // or a non-zero integer.
    bool boolForKey(std::string_view key) const;

    // Stores a value; a null value removes the key.
    Status setObject(Value value, std::string_view key);
    Status setInteger(std::int64_t value, std::string_view key);
    Status setDouble(double value, std::string_view key);
    Status setBool(bool value, std::string_view key);
    Status removeObjectForKey(std::string_view key);

    // Every stored key and value as one dictionary.
    Value dictionaryRepresentation() const;

    // Writes are already on disk; this reads the file again and answers
    // whether it is readable (or absent).
    bool synchronize();

private:
    PropertyListFile file_;
};

}  // namespace platform
