#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/PropertyList.h"
#include "platform/Value.h"

namespace platform {

// A record that can be kept in a keyed archive: it names its class and
// encodes its fields as a dictionary Value (nested records are themselves
// encoded with KeyedArchiver::encodeObject). Its decoder, registered with
// KeyedUnarchiver under the same class name, builds it back.
class KeyedCoding {
public:
    virtual ~KeyedCoding() = default;
    virtual std::string archiveClassName() const = 0;
    virtual Value encodeWithCoder() const = 0;
};

// Keyed archives: a tree of Values in which records appear as
//   {"$class": <class name>, "$fields": {<field>: <value>, ...}}
// stored in the property-list format of kind "ombrik-archive". Writing is
// atomic (temporary file, flush, rename; mode 0600) into an existing folder.
class KeyedArchiver {
public:
    static constexpr const char* kClassKey = "$class";
    static constexpr const char* kFieldsKey = "$fields";

    // The archived form of a record.
    static Value encodeRecord(std::string_view className, Value fields);
    static Value encodeObject(const KeyedCoding& object);

    // The class name of a record's archived form; none for any other value.
    static std::optional<std::string> recordClassName(const Value& value);
    // The fields of a record's archived form; nullptr for any other value.
    static const Value* recordFields(const Value& value);

    static Result<Bytes> archivedDataWithRootObject(const Value& root);
    // Writes the archive to `path`, replacing a file there as a whole. The
    // previous file stays as it was when the write fails (for instance when
    // the folder doesn't exist).
    static Status archiveRootObject(const Value& root, const std::string& path);
};

class KeyedUnarchiver {
public:
    // Archives larger than this are refused before they are read.
    static constexpr std::size_t kDefaultMaxBytes = PropertyList::kDefaultMaxBytes;

    // Builds a record from its fields; answers nullptr to refuse them.
    using Decoder = std::function<std::shared_ptr<KeyedCoding>(const Value& fields)>;

    // Makes a class known to the loader. Registering a name again replaces
    // its decoder. Thread-safe.
    static void registerClass(std::string className, Decoder decoder);
    static bool isClassRegistered(std::string_view className);

    // The root of an archive, or none when the bytes or the file are
    // missing, damaged, truncated, too large, of another format, or hold a
    // record of a class nobody registered. Never throws.
    static std::optional<Value> unarchiveObjectWithData(const Bytes& data,
                                                        std::size_t maxBytes = kDefaultMaxBytes);
    static std::optional<Value> unarchiveObjectWithFile(const std::string& path,
                                                        std::size_t maxBytes = kDefaultMaxBytes);

    // A record built back by its registered decoder; nullptr for a value
    // that is not a record, a class nobody registered, or fields the decoder
    // refuses.
    static std::shared_ptr<KeyedCoding> decodeObject(const Value& record);
    template <class T>
    static std::shared_ptr<T> decodeObjectOfClass(const Value& record) {
        return std::dynamic_pointer_cast<T>(decodeObject(record));
    }
};

}  // namespace platform
