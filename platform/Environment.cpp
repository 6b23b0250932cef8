/*
 * Turns bundle and group identifiers into folders under one root and creates each folder before
 * handing out its path. The root and the current bundle sit in one mutex-guarded state; an unset
 * root falls back to the environment variable, then to the home folder. Paths are worked out
 * afresh at each call, so a new root or bundle affects later calls but not paths already returned.
 */
#include "platform/Environment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

struct State {
    std::mutex mutex;
    std::string root;
    std::string bundleIdentifier = Environment::kDefaultBundleIdentifier;
    std::string bundlePath;
};

State& state() {
    // Never destroyed: work still running on other threads at exit may read it.
    static State& s = *new State;
    return s;
}

// An unset or empty HOME falls through to the user database, whose static buffer is copied into
// the result at once.
std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

Result<std::string> made(std::string path) {
    if (auto ok = files::ensureDirectory(path); !ok) return ok.error();
    return path;
}

// For "a.b" and "tmp" this gives containers/a.b/tmp under the root. Only the identifier is checked
// as a file name; `sub` may hold slashes, so it must come from fixed text.
Result<std::string> inContainer(std::string_view bundleIdentifier, std::string_view sub) {
    auto container = files::join(Environment::root() + "/containers", bundleIdentifier);
    if (!container) return container.error();
    return made(*container + "/" + std::string(sub));
}

}  // namespace

std::string Environment::root() {
    {
        // The lock ends with this block, before the environment is consulted. The mutex is not
        // recursive, so no caller may hold it when asking for the root.
        std::lock_guard lock(state().mutex);
        if (!state().root.empty()) return state().root;
    }
    if (const char* env = std::getenv(kRootVariable); env && *env) return env;
    return homeFolder() + "/.local/share/ombrik";
}

// "/data//" becomes "/data", while "/" keeps its one slash.
void Environment::setRoot(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::lock_guard lock(state().mutex);
    state().root = std::move(path);
}

std::string Environment::currentBundleIdentifier() {
    std::lock_guard lock(state().mutex);
    return state().bundleIdentifier;
}

std::string Environment::currentBundlePath() {
    std::lock_guard lock(state().mutex);
    return state().bundlePath;
}

void Environment::setCurrentBundle(std::string identifier, std::string path) {
    std::lock_guard lock(state().mutex);
    state().bundleIdentifier = identifier.empty() ? kDefaultBundleIdentifier : std::move(identifier);
    state().bundlePath = std::move(path);
}

Result<std::string> Environment::containerDirectory(std::string_view bundleIdentifier) {
    auto container = files::join(root() + "/containers", bundleIdentifier);
    if (!container) return container.error();
    return made(*container);
}

Result<std::string> Environment::documentsDirectory(std::string_view bundleIdentifier) {
    return inContainer(bundleIdentifier, "Documents");
}

Result<std::string> Environment::cachesDirectory(std::string_view bundleIdentifier) {
    return inContainer(bundleIdentifier, "Library/Caches");
}

Result<std::string> Environment::preferencesDirectory(std::string_view bundleIdentifier) {
    return inContainer(bundleIdentifier, "Library/Preferences");
}

Result<std::string> Environment::temporaryDirectory(std::string_view bundleIdentifier) {
    return inContainer(bundleIdentifier, "tmp");
}

// The temporary identifier string lives until the call returns, so the view passed down stays
// valid.
Result<std::string> Environment::documentsDirectory() { return documentsDirectory(currentBundleIdentifier()); }
Result<std::string> Environment::cachesDirectory() { return cachesDirectory(currentBundleIdentifier()); }
Result<std::string> Environment::preferencesDirectory() { return preferencesDirectory(currentBundleIdentifier()); }
Result<std::string> Environment::temporaryDirectory() { return temporaryDirectory(currentBundleIdentifier()); }

Result<std::string> Environment::groupContainerDirectory(std::string_view groupIdentifier) {
    auto group = files::join(root() + "/groups", groupIdentifier);
    if (!group) return group.error();
    return made(*group);
}

Result<std::string> Environment::keychainDirectory() {
    auto path = made(root() + "/keychain");
    // ensureDirectory leaves the mode of an existing folder alone, so the private mode is set
    // again here.
    if (path) ::chmod(path->c_str(), files::kPrivateDirectoryMode);
    return path;
}

}  // namespace platform
