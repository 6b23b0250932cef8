#include "platform/ProtectedStore.h"

#include <mutex>

#include "platform/Environment.h"
#include "platform/Files.h"

namespace platform {

namespace {

constexpr const char* kProtectedFolder = "protected";
constexpr const char* kKind = "ombrik-protected";

Result<std::string> storePath(std::string_view bundleIdentifier) {
    auto keychain = Environment::keychainDirectory();
    if (!keychain) return keychain.error();
    if (auto ok = files::checkFileName(bundleIdentifier); !ok) return ok.error();
    std::string folder = *keychain + "/" + kProtectedFolder;
    if (auto ok = files::ensureDirectory(folder); !ok) return ok.error();
    return folder + "/" + std::string(bundleIdentifier) + ".plist";
}

}  // namespace

ProtectedStore::ProtectedStore(std::string path) : file_(std::move(path), kKind) {}

std::shared_ptr<ProtectedStore> ProtectedStore::standardStore() {
    static std::mutex mutex;
    static std::shared_ptr<ProtectedStore>& shared = *new std::shared_ptr<ProtectedStore>;
    // The store of the last root and bundle asked for is handed out again
    // without making its folders anew: a secret is read for every message of
    // the push channel. A write makes the store's folder if it has gone.
    static std::string& forRoot = *new std::string;
    static std::string& forBundle = *new std::string;
    static bool known = false;
    const std::string root = Environment::root();
    const std::string bundle = Environment::currentBundleIdentifier();
    {
        std::lock_guard lock(mutex);
        if (known && shared && forRoot == root && forBundle == bundle) return shared;
    }
    auto path = storePath(bundle);
    std::string p = path ? *path : root + "/keychain/" + kProtectedFolder + "/" +
                                       Environment::kDefaultBundleIdentifier + ".plist";
    std::lock_guard lock(mutex);
    if (!shared || shared->path() != p) shared = std::make_shared<ProtectedStore>(p);
    // A store whose folder couldn't be made is looked for again next time.
    known = path.ok();
    forRoot = root;
    forBundle = bundle;
    return shared;
}

std::shared_ptr<ProtectedStore> ProtectedStore::forBundle(std::string_view bundleIdentifier) {
    auto path = storePath(bundleIdentifier);
    if (!path) return nullptr;
    return std::make_shared<ProtectedStore>(*path);
}

Value ProtectedStore::objectForKey(std::string_view key) const { return file_.get(key); }

std::optional<std::string> ProtectedStore::stringForKey(std::string_view key) const {
    Value v = file_.get(key);
    if (auto* s = v.asString()) return *s;
    return std::nullopt;
}

Status ProtectedStore::setObject(Value value, std::string_view key) {
    return file_.update([&](Value& d) {
        if (value.isNull()) d.erase(key);
        else d.set(key, std::move(value));
    });
}

Status ProtectedStore::removeObjectForKey(std::string_view key) {
    return file_.update([&](Value& d) { d.erase(key); });
}

Value ProtectedStore::dictionaryRepresentation() const { return file_.snapshot(); }

}  // namespace platform
