/*
 * Turns trees of values, in which records are dictionaries of two keys, into property-list bytes
 * or files and back. A loaded archive is decoded first and then walked, and it is refused as a
 * whole if it holds a record whose class has no decoder in the shared registry. Loading returns
 * only the value tree; objects are built afterwards, record by record, through decodeObject.
 * Classes therefore have to be registered before an archive that uses them is loaded.
 */
#include "platform/KeyedArchiver.h"

#include <map>
#include <mutex>

#include "platform/Files.h"
#include "platform/Log.h"

namespace platform {

namespace {

constexpr const char* kLogTag = "archive";

struct Registry {
    std::mutex mutex;
    // The transparent std::less<> lets find take a string_view without building a string.
    std::map<std::string, KeyedUnarchiver::Decoder, std::less<>> decoders;
};

// Built on first use and never freed, so classes can register from static initializers in any
// order.
Registry& registry() {
    static Registry& r = *new Registry;
    return r;
}

// Returns a copy, so the lock is released before the decoder runs. A decoder may then call
// decodeObject for nested records, which would otherwise lock the same mutex twice.
KeyedUnarchiver::Decoder decoderFor(std::string_view className) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.decoders.find(className);
    return it == r.decoders.end() ? nullptr : it->second;
}

// Every record in the tree must be of a known class.
bool onlyKnownClasses(const Value& v) {
    if (auto name = KeyedArchiver::recordClassName(v)) {
        if (!KeyedUnarchiver::isClassRegistered(*name)) {
            log::warning(kLogTag, "An archive holds a record of an unknown class: " + *name);
            return false;
        }
        // The fields go through the same test again, so records nested at any depth are found.
        return onlyKnownClasses(*KeyedArchiver::recordFields(v));
    }
    if (auto* list = v.asList()) {
        for (const auto& e : *list) {
            if (!onlyKnownClasses(e)) return false;
        }
    } else if (auto* dict = v.asDictionary()) {
        for (const auto& [k, e] : *dict) {
            if (!onlyKnownClasses(e)) return false;
        }
    }
    return true;
}

std::optional<Value> checked(Result<Value> decoded) {
    if (!decoded) return std::nullopt;
    if (!onlyKnownClasses(*decoded)) return std::nullopt;
    return std::move(decoded.value());
}

}  // namespace

// Fields that aren't a dictionary are replaced by an empty one, because recordClassName accepts
// nothing else.
Value KeyedArchiver::encodeRecord(std::string_view className, Value fields) {
    if (!fields.isDictionary()) fields = Value::dictionary();
    Value record;
    record.set(kClassKey, std::string(className));
    record.set(kFieldsKey, std::move(fields));
    return record;
}

Value KeyedArchiver::encodeObject(const KeyedCoding& object) {
    return encodeRecord(object.archiveClassName(), object.encodeWithCoder());
}

std::optional<std::string> KeyedArchiver::recordClassName(const Value& value) {
    // Exactly two keys are required: a dictionary with "$class", "$fields" and a third key has
    // size 3 and counts as plain data.
    if (value.size() != 2 || !value.isDictionary()) return std::nullopt;
    auto name = value.getString(kClassKey);
    if (!name || name->empty() || !value.getDictionary(kFieldsKey)) return std::nullopt;
    return name;
}

const Value* KeyedArchiver::recordFields(const Value& value) {
    if (!recordClassName(value)) return nullptr;
    return value.getDictionary(kFieldsKey);
}

Result<Bytes> KeyedArchiver::archivedDataWithRootObject(const Value& root) {
    auto text = PropertyList::encode(root, PropertyList::kArchiveKind);
    if (!text) return text.error();
    return Bytes(text->begin(), text->end());
}

Status KeyedArchiver::archiveRootObject(const Value& root, const std::string& path) {
    return PropertyList::writeFile(root, path, PropertyList::kArchiveKind);
}

void KeyedUnarchiver::registerClass(std::string className, Decoder decoder) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.decoders.insert_or_assign(std::move(className), std::move(decoder));
}

// A class registered with an empty decoder counts as unregistered, since its copy compares equal
// to nullptr.
bool KeyedUnarchiver::isClassRegistered(std::string_view className) {
    return decoderFor(className) != nullptr;
}

std::optional<Value> KeyedUnarchiver::unarchiveObjectWithData(const Bytes& data, std::size_t maxBytes) {
    if (data.size() > maxBytes) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    return checked(PropertyList::decode(text, PropertyList::kArchiveKind));
}

std::optional<Value> KeyedUnarchiver::unarchiveObjectWithFile(const std::string& path, std::size_t maxBytes) {
    auto decoded = PropertyList::readFile(path, PropertyList::kArchiveKind, maxBytes);
    // A missing file is an ordinary case and stays out of the log; other read errors are logged,
    // and both end as no value in checked.
    if (!decoded && decoded.error().code() != files::kNoSuchFileError) {
        log::warning(kLogTag, decoded.error().localizedDescription());
    }
    return checked(std::move(decoded));
}

std::shared_ptr<KeyedCoding> KeyedUnarchiver::decodeObject(const Value& record) {
    auto name = KeyedArchiver::recordClassName(record);
    if (!name) return nullptr;
    auto decoder = decoderFor(*name);
    if (!decoder) return nullptr;
    try {
        // The fields pointer can't be null here, because recordClassName gave a name and so has
        // already found the dictionary.
        return decoder(*KeyedArchiver::recordFields(record));
    } catch (...) {
        // A decoder that chokes on damaged fields counts as refusing them.
        log::warning(kLogTag, "A record of class " + *name + " could not be decoded");
        return nullptr;
    }
}

}  // namespace platform
