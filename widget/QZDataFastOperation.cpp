/*
 * Reads the widget's device rows and their commands from JSON, writes them back, and loads a row's
 * image from the shared folder. A row parses its list of commands entry by entry, and each command
 * packs its string fields into one buffer. Reading and writing use the same keys, but nulls and
 * entries of the wrong type are not carried over. The image lookup combines the row's model with a
 * given file name below the group container.
 */
#include "widget/QZDataFastOperation.h"

#include <cctype>

#include "account/KNPassport.h"
#include "cloud/QZSafeDictionary.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"

using platform::Value;

namespace {

constexpr const char* kLogTag = "widget";

}  // namespace

// --- QZDataOperationContent ---------------------------------------------

namespace {

// The JSON keys of the fields, in the order of QZDataOperationContent::Field.
constexpr std::array<const char*, QZDataOperationContent::kFieldCount> kContentKeys = {
    QZDataOperationContent::kNameKey, QZDataOperationContent::kIconUrlKey, QZDataOperationContent::kMethodKey,
    QZDataOperationContent::kParamsKey, QZDataOperationContent::kLocalizableNameKey};

}  // namespace

std::shared_ptr<QZDataOperationContent> QZDataOperationContent::dataWithJSONObject(const Value& object) {
    // Only a dictionary has keys to read; a list entry gives no command.
    if (!object.isDictionary()) return nullptr;
    auto content = std::make_shared<QZDataOperationContent>();
    // These pointers refer into the caller's object and are used only until assign has copied the
    // values.
    std::array<const Value*, kFieldCount> values{};
    for (std::size_t i = 0; i < kFieldCount; ++i) values[i] = object.find(kContentKeys[i]);
    content->assign(values);
    return content;
}

// Replaces all fields at once. Strings are joined in field order in one buffer, other values go to
// a separate array, and null counts as absent. Everything is built in locals first and moved into
// the members at the end. Views handed out by text() do not survive this call.
void QZDataOperationContent::assign(const std::array<const Value*, kFieldCount>& values) {
    std::size_t length = 0;
    for (const Value* v : values) {
        if (const std::string* s = v ? v->asString() : nullptr) length += s->size();
    }
    std::string texts;
    texts.reserve(length);
    std::uint8_t textFields = 0;
    // Where each field's text ends in the buffer. With "ab", nothing and "cde" in the first three
    // fields the ends are 2, 2 and 5, and the bits of fields 0 and 2 are set.
    std::array<std::uint32_t, kFieldCount> ends{};
    std::unique_ptr<std::array<Value, kFieldCount>> others;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        const Value* v = values[i];
        if (const std::string* s = v ? v->asString() : nullptr) {
            texts += *s;
            textFields |= static_cast<std::uint8_t>(1u << i);
        } else if (v && !v->isNull()) {
            // Allocated only for the first value that is neither a string nor null, so a command
            // made of strings alone carries no array.
            if (!others) others = std::make_unique<std::array<Value, kFieldCount>>();
            (*others)[i] = *v;
        }
        // Set for fields without text too, because the next field takes its start from here.
        ends[i] = static_cast<std::uint32_t>(texts.size());
    }
    texts_ = std::move(texts);
    ends_ = ends;
    textFields_ = textFields;
    others_ = std::move(others);
}

// The bit, not the length, tells whether the field is a string, so an empty string differs from an
// absent one. The view points into this object's buffer and lasts until the fields are next
// assigned.
std::optional<std::string_view> QZDataOperationContent::text(Field f) const {
    const auto i = static_cast<std::size_t>(f);
    if (!(textFields_ & (1u << i))) return std::nullopt;
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(texts_).substr(begin, ends_[i] - begin);
}

Value QZDataOperationContent::field(Field f) const {
    if (auto s = text(f)) return Value(*s);
    return others_ ? (*others_)[static_cast<std::size_t>(f)] : Value();
}

// The strings lie back to back, so changing one means rebuilding them all. The other fields are
// first copied out, because assign replaces the buffer they are read from. A null value removes
// the field.
void QZDataOperationContent::setField(Field f, Value v) {
    std::array<Value, kFieldCount> current;
    std::array<const Value*, kFieldCount> values{};
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        current[i] = i == static_cast<std::size_t>(f) ? std::move(v) : field(static_cast<Field>(i));
        values[i] = &current[i];
    }
    assign(values);
}

Value QZDataOperationContent::jsonObject() const {
    Value json = Value::dictionary();
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        Value v = field(static_cast<Field>(i));
        // Absent fields get no key, so a null in the source JSON is gone after a round trip.
        if (!v.isNull()) json.set(kContentKeys[i], std::move(v));
    }
    return json;
}

// --- QZDataFastOperation ------------------------------------------------

bool QZDataFastOperation::truthValue(const Value& value) {
    // A value with no boolean reading counts as false.
    return value.boolValue().value_or(false);
}

// A missing value or one that is not a list gives an empty list, not an error.
QZDataFastOperation::Contents QZDataFastOperation::parseContents(const Value* value) {
    Contents contents;
    if (!value) return contents;
    const platform::List* entries = value->asList();
    if (!entries) return contents;
    contents.reserve(entries->size());
    for (const auto& entry : *entries) {
        // Entries that are no dictionaries are skipped, so positions here may differ from those in
        // the source list.
        if (auto content = QZDataOperationContent::dataWithJSONObject(entry))
            contents.push_back(std::move(content));
    }
    return contents;
}

std::shared_ptr<QZDataFastOperation> QZDataFastOperation::dataWithJSONObject(const Value& object) {
    if (!object.isDictionary()) return nullptr;
    auto row = std::make_shared<QZDataFastOperation>();
    row->model_ = object.getString(kModelKey);
    row->did_ = object.getString(kDidKey);
    row->deviceImage_ = object.getString(kDeviceImageKey);
    // Without the key the flag keeps its initial value.
    if (const Value* selected = object.find(kIsSelectedKey)) row->isSelected_ = truthValue(*selected);
    row->contents_ = parseContents(object.find(kContentsKey));
    return row;
}

// Like dataWithJSONObject, but it reads neither the did nor the selected flag, even when the
// object has them.
std::shared_ptr<QZDataFastOperation> QZDataFastOperation::dictWithJSONObject(const Value& object) {
    if (!object.isDictionary()) return nullptr;
    auto row = std::make_shared<QZDataFastOperation>();
    row->model_ = object.getString(kModelKey);
    row->deviceImage_ = object.getString(kDeviceImageKey);
    row->contents_ = parseContents(object.find(kContentsKey));
    return row;
}

Value QZDataFastOperation::jsonObject() const {
    Value json = Value::dictionary();
    if (model_) json.set(kModelKey, *model_);
    if (did_) json.set(kDidKey, *did_);
    if (deviceImage_) json.set(kDeviceImageKey, *deviceImage_);
    // Written only when true; in the JSON, false looks the same as absent.
    if (isSelected_) json.set(kIsSelectedKey, platform::Value(true));
    if (contents_) json.set(kContentsKey, jsonObjectFromDataList(*contents_));
    return json;
}

// The container can be unavailable, so callers must handle an empty result; the reason is logged
// here.
std::optional<std::string> QZDataFastOperation::sharedFolderPath() {
    std::string group = KNPassport::widgetGroupIdentifier();
    auto folder = platform::Environment::groupContainerDirectory(group);
    if (!folder) {
        platform::log::warning(kLogTag, "the shared container of group " + group + " is not available");
        return std::nullopt;
    }
    return *folder;
}

std::shared_ptr<const platform::Image> QZDataFastOperation::imageInSharedFolder(
    std::string_view imageName) const {
    // Both names come from the cloud: each must be one plain path component.
    if (!model_ || !platform::files::checkFileName(*model_)) return nullptr;
    if (!platform::files::checkFileName(imageName)) return nullptr;
    // Looked up only after both names have passed, so a bad name causes no container lookup and no
    // log entry.
    auto folder = sharedFolderPath();
    if (!folder) return nullptr;
    // With model "m1" and name "a.png" the path is the folder followed by "/m1/a.png".
    return platform::Image::withContentsOfFile(*folder + "/" + *model_ + "/" + std::string(imageName));
}
