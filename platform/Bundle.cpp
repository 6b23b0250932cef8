/*
 * Loads a bundle's information and strings tables from JSON files and resolves resource names to
 * paths below its folder. The information is fixed when the bundle is created, while each table is
 * read at its first lookup and then kept, missing ones included. The main bundle is process-wide
 * state: an explicitly set one wins, and otherwise one is built from the Environment's path and
 * identifier and reused until either changes. Settings and texts fall back to defaults, whereas
 * path lookups return an error.
 */
#include "platform/Bundle.h"

#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace platform {

namespace {

constexpr const char* kLogTag = "bundle";

// A JSON object from a file of the bundle; empty when missing, and empty
// with a warning when unreadable.
Value readJsonObject(const std::string& path) {
    auto contents = files::readFile(path, Bundle::kMaxFileBytes);
    if (!contents) {
        // A missing file is an ordinary case and stays silent; other read failures are logged.
        // Both give an empty dictionary, so callers need no error path.
        if (contents.error().code() != files::kNoSuchFileError) {
            log::warning(kLogTag, contents.error().localizedDescription());
        }
        return Value::dictionary();
    }
    auto value = Value::fromJson(contents->bytes);
    if (!value || !value->isDictionary()) {
        log::warning(kLogTag, "Not a JSON object: " + path);
        return Value::dictionary();
    }
    return std::move(value.value());
}

// The mutex guards all the other fields. currentPath and currentIdentifier record what `current`
// was built from, which is how mainBundle notices a change.
struct MainState {
    std::mutex mutex;
    std::shared_ptr<Bundle> override;
    std::shared_ptr<Bundle> current;
    std::string currentPath;
    std::string currentIdentifier;
};

MainState& mainState() {
    // Never destroyed: work still running on other threads at exit may read it.
    static MainState& s = *new MainState;
    return s;
}

}  // namespace

Bundle::Bundle(std::string path, Value info) : path_(std::move(path)), info_(std::move(info)) {
    // Anything but a dictionary is replaced, so the lookups below can rely on the type.
    if (!info_.isDictionary()) info_ = Value::dictionary();
}

std::shared_ptr<Bundle> Bundle::bundleWithPath(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Without this test an empty path would read "/Info.json" from the file system root. Trailing
    // slashes are already gone, so "/a/b//" reads "/a/b/Info.json".
    Value info = path.empty() ? Value::dictionary() : readJsonObject(path + "/" + kInfoFileName);
    return std::make_shared<Bundle>(std::move(path), std::move(info));
}

std::shared_ptr<Bundle> Bundle::bundleWithInfo(Value info, std::string path) {
    return std::make_shared<Bundle>(std::move(path), std::move(info));
}

std::shared_ptr<Bundle> Bundle::mainBundle() {
    auto& s = mainState();
    std::string path = Environment::currentBundlePath();
    std::string identifier = Environment::currentBundleIdentifier();
    std::lock_guard lock(s.mutex);
    if (s.override) return s.override;
    // The rebuild, file read included, happens under the lock, so threads arriving together get
    // the same bundle. Callers still holding the previous one keep it alive through their own
    // pointer.
    if (!s.current || s.currentPath != path || s.currentIdentifier != identifier) {
        if (path.empty()) {
            Value info;
            // With no folder there is no information file, so the Environment's identifier is the
            // only key this bundle has.
            info.set(kIdentifierKey, identifier);
            s.current = bundleWithInfo(std::move(info));
        } else {
            s.current = bundleWithPath(path);
        }
        s.currentPath = path;
        s.currentIdentifier = identifier;
    }
    return s.current;
}

void Bundle::setMainBundle(std::shared_ptr<Bundle> bundle) {
    auto& s = mainState();
    std::lock_guard lock(s.mutex);
    // `current` is left alone, so passing null brings the cached bundle back if the Environment
    // has not changed.
    s.override = std::move(bundle);
}

std::optional<std::string> Bundle::bundleIdentifier() const {
    auto id = info_.getString(kIdentifierKey);
    if (id && !id->empty()) return id;
    return std::nullopt;
}

Value Bundle::objectForInfoDictionaryKey(std::string_view key) const {
    if (const Value* v = info_.find(key)) return *v;
    return Value();
}

std::string Bundle::stringForInfoKey(std::string_view key, std::string_view fallback) const {
    auto text = info_.getString(key);
    if (text && !text->empty()) return *text;
    return std::string(fallback);
}

const Value& Bundle::table(std::string_view name) const {
    // Held during the file read, so a table is loaded once. The returned reference outlives the
    // lock because map entries do not move and none is erased or changed, so it is good for as
    // long as the bundle exists.
    std::lock_guard lock(mutex_);
    auto it = tables_.find(name);
    if (it != tables_.end()) return it->second;
    Value contents = Value::dictionary();
    if (!path_.empty()) {
        auto file = files::join(path_, std::string(name) + kStringsSuffix);
        if (file) contents = readJsonObject(*file);
    }
    return tables_.emplace(std::string(name), std::move(contents)).first->second;
}

std::string Bundle::localizedString(std::string_view key, std::string_view defaultValue,
                                    std::string_view tableName) const {
    const Value& strings = table(tableName.empty() ? kDefaultTable : tableName);
    // An empty text in the table counts as found and is returned, unlike in stringForInfoKey,
    // where empty means the fallback.
    if (auto text = strings.getString(key)) return *text;
    return std::string(defaultValue);
}

Result<std::string> Bundle::pathForResource(std::string_view name, std::string_view extension,
                                            std::string_view subdirectory) const {
    std::string folder = path_;
    std::string_view rest = subdirectory;
    // Joins one component at a time so that each passes through files::join; "a//b/" gives "a" and
    // then "b", with empty parts skipped.
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (!part.empty()) {
            auto joined = files::join(folder, part);
            if (!joined) return joined.error();
            folder = *joined;
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string file(name);
    if (!extension.empty()) {
        file += '.';
        file += extension;
    }
    auto path = files::join(folder, file);
    if (!path) return path.error();
    // A bundle without a folder has no resources, even if the joined name happens to exist
    // relative to the working directory. A directory does not count either.
    if (path_.empty() || !files::exists(*path) || files::isDirectory(*path)) {
        return files::makeError(files::kNoSuchFileError, "No such resource in the bundle", *path);
    }
    return path;
}

Result<std::string> Bundle::imagePathNamed(std::string_view name) const {
    if (auto ok = files::checkFileName(name); !ok) return ok.error();
    constexpr std::string_view png = ".png";
    // The strict comparison means the bare name ".png" is not taken as having the extension.
    if (name.size() > png.size() && name.substr(name.size() - png.size()) == png) {
        return pathForResource(name, {});
    }
    if (auto path = pathForResource(name, "png")) return path;
    return pathForResource(std::string(name) + "@2x", "png");
}

}  // namespace platform
