#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/PropertyListFile.h"
#include "platform/Value.h"

namespace platform {

// Named pasteboards that the applications under one storage root share:
// each one a property-list file <root>/shared/pasteboards/<name>.plist
// (0600, in 0700 folders) holding typed items (bytes by type name) and the
// persistence flag. A pasteboard exists once it was made with create=true;
// looking one up without creating never makes the file. Thread-safe, and
// safe between processes.
class Pasteboard {
public:
    static constexpr const char* kFolder = "shared/pasteboards";
    static constexpr const char* kFileSuffix = ".plist";

    // The pasteboard of that name; none when it does not exist and `create`
    // is false, when the name is not a valid file-name component, or when
    // its folder can't be made.
    static std::shared_ptr<Pasteboard> withName(std::string_view name, bool create);
    // Removes a pasteboard; answers whether there was one.
    static bool remove(std::string_view name);

    const std::string& name() const { return name_; }
    bool isPersistent() const;
    [[nodiscard]] Status setPersistent(bool persistent);
    // The bytes stored for a type; none when it holds none.
    std::optional<Bytes> dataForType(std::string_view type) const;
    // Replaces the pasteboard's items with these bytes for this type.
    [[nodiscard]] Status setData(const Bytes& data, std::string_view type);
    // A property-list value stored for a type (the way some packages keep a
    // dictionary); null when none.
    Value valueForType(std::string_view type) const;
    [[nodiscard]] Status setValue(Value value, std::string_view type);

    Pasteboard(std::string name, std::string path);

private:
    std::string name_;
    PropertyListFile file_;
};

}  // namespace platform
