#pragma once

#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Files.h"

namespace platform {

// Where everything the program stores lives, and which bundle is running.
//
// One root folder holds it all:
//   containers/<bundle id>/Documents
//   containers/<bundle id>/Library/Caches
//   containers/<bundle id>/Library/Preferences
//   containers/<bundle id>/tmp                 (the private temporary folder)
//   groups/<group id>/                         (a group container)
//   keychain/                                  (keychain items, protected storage)
// The root is what the host program (its --root option) or a test set, else
// the environment variable OMBRIK_ROOT, else ~/.local/share/ombrik.
//
// Folder getters create the folder (and its parents, each 0700) on demand and
// answer an error when that fails or when an identifier is not a valid
// file-name component. All of this is process state, safe from any thread.
class Environment {
public:
    static constexpr const char* kRootVariable = "OMBRIK_ROOT";
    // The bundle identifier in force until the host or a test sets one.
    static constexpr const char* kDefaultBundleIdentifier = "ombrik";

    static std::string root();
    // An empty path returns to the default resolution.
    static void setRoot(std::string path);

    // The bundle whose code is running: its identifier names its container;
    // its folder holds its information file, strings and images.
    static std::string currentBundleIdentifier();
    static std::string currentBundlePath();
    static void setCurrentBundle(std::string identifier, std::string path);

    static Result<std::string> containerDirectory(std::string_view bundleIdentifier);
    static Result<std::string> documentsDirectory(std::string_view bundleIdentifier);
    static Result<std::string> cachesDirectory(std::string_view bundleIdentifier);
    static Result<std::string> preferencesDirectory(std::string_view bundleIdentifier);
    static Result<std::string> temporaryDirectory(std::string_view bundleIdentifier);
    // The same folders of the current bundle.
    static Result<std::string> documentsDirectory();
    static Result<std::string> cachesDirectory();
    static Result<std::string> preferencesDirectory();
    static Result<std::string> temporaryDirectory();

    static Result<std::string> groupContainerDirectory(std::string_view groupIdentifier);
    static Result<std::string> keychainDirectory();

    // The single file-name check every name built from outside input goes
    // through (see files::checkFileName).
    static Status checkFileName(std::string_view name) { return files::checkFileName(name); }
};

}  // namespace platform
