/*
 * Turns a pasteboard name into the path of one property-list file and reads and writes it through
 * a PropertyListFile. The name is checked before a path is built, so a name that fails the check
 * never reaches the file system. A board keeps no items itself: reads look into the file's current
 * dictionary and the setters run as updates of it, so two boards of one name see each other's
 * changes.
 */
#include "platform/Pasteboard.h"

#include "platform/Environment.h"
#include "platform/Files.h"

namespace platform {

namespace {

constexpr const char* kItemsKey = "items";
constexpr const char* kPersistentKey = "persistent";

std::optional<std::string> pathFor(std::string_view name) {
    if (!files::checkFileName(name).ok()) return std::nullopt;
    return Environment::root() + "/" + Pasteboard::kFolder + "/" + std::string(name) +
           Pasteboard::kFileSuffix;
}

}  // namespace

Pasteboard::Pasteboard(std::string name, std::string path)
    : name_(std::move(name)), file_(std::move(path)) {}

std::shared_ptr<Pasteboard> Pasteboard::withName(std::string_view name, bool create) {
    auto path = pathFor(name);
    if (!path) return nullptr;
    if (!files::exists(*path)) {
        if (!create) return nullptr;
        if (!files::ensureDirectory(Environment::root() + "/" + kFolder).ok()) return nullptr;
        auto board = std::make_shared<Pasteboard>(std::string(name), *path);
        // This update brings the file into being, since adding the items key changes the
        // dictionary. If another process made the board after the exists check, its items stay as
        // they are.
        auto made = board->file_.update([](Value& dictionary) {
            if (!dictionary.contains(kItemsKey)) dictionary.set(kItemsKey, Value::dictionary());
        });
        if (!made.ok()) return nullptr;
        return board;
    }
    return std::make_shared<Pasteboard>(std::string(name), *path);
}

// Boards already handed out for the name then read as empty, and a later write through one makes
// the file again.
bool Pasteboard::remove(std::string_view name) {
    auto path = pathFor(name);
    if (!path || !files::exists(*path)) return false;
    return files::removeFile(*path).ok();
}

bool Pasteboard::isPersistent() const {
    return file_.get(kPersistentKey).asBool().value_or(false);
}

Status Pasteboard::setPersistent(bool persistent) {
    return file_.update([&](Value& dictionary) { dictionary.set(kPersistentKey, Value(persistent)); });
}

std::optional<Bytes> Pasteboard::dataForType(std::string_view type) const {
    Value items = file_.get(kItemsKey);
    const Value* item = items.find(type);
    if (!item) return std::nullopt;
    if (const Bytes* bytes = item->asData()) return *bytes;
    return std::nullopt;
}

Status Pasteboard::setData(const Bytes& data, std::string_view type) {
    return setValue(Value(data), type);
}

Value Pasteboard::valueForType(std::string_view type) const {
    Value items = file_.get(kItemsKey);
    const Value* item = items.find(type);
    return item ? *item : Value();
}

// Starts from a new dictionary, so setting type a and then type b leaves only b; the persistence
// flag is a separate key and stays.
Status Pasteboard::setValue(Value value, std::string_view type) {
    return file_.update([&](Value& dictionary) {
        Value items = Value::dictionary();
        items.set(type, std::move(value));
        dictionary.set(kItemsKey, std::move(items));
    });
}

}  // namespace platform
