#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform {

// A bundle: a folder holding an information file, strings tables and images.
//
//   <bundle>/Info.json                  the information dictionary (a JSON
//                                       object: "CFBundleName",
//                                       "CFBundleShortVersionString",
//                                       "CFBundleVersion",
//                                       "CFBundleIdentifier", and every other
//                                       key a component reads as a setting)
//   <bundle>/<table>.strings.json       a strings table: a JSON object of
//                                       texts ("Localizable" by default)
//   <bundle>/<name>.png, <name>@2x.png  images
//
// A missing or unreadable information file or table reads as empty (with a
// warning in the log). Thread-safe.
class Bundle {
public:
    static constexpr const char* kInfoFileName = "Info.json";
    static constexpr const char* kStringsSuffix = ".strings.json";
    static constexpr const char* kDefaultTable = "Localizable";
    static constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

    static constexpr const char* kNameKey = "CFBundleName";
    static constexpr const char* kShortVersionKey = "CFBundleShortVersionString";
    static constexpr const char* kVersionKey = "CFBundleVersion";
    static constexpr const char* kIdentifierKey = "CFBundleIdentifier";
    static constexpr const char* kExecutableKey = "CFBundleExecutable";

    // The bundle at a folder (its information file is read at once).
    static std::shared_ptr<Bundle> bundleWithPath(std::string path);
    // A bundle with the given information and no folder (for hosts and tests
    // that hold their settings in memory).
    static std::shared_ptr<Bundle> bundleWithInfo(Value info, std::string path = {});

    // The bundle whose code is running: the one set with setMainBundle, else
    // the bundle at the current bundle folder of the Environment.
    static std::shared_ptr<Bundle> mainBundle();
    // nullptr returns to the current bundle folder.
    static void setMainBundle(std::shared_ptr<Bundle> bundle);

    Bundle(std::string path, Value info);

    const std::string& bundlePath() const { return path_; }
    const Value& infoDictionary() const { return info_; }
    // "CFBundleIdentifier" when it is a non-empty text.
    std::optional<std::string> bundleIdentifier() const;

    // The value of an information key; null when absent.
    Value objectForInfoDictionaryKey(std::string_view key) const;
    // The value when it is a non-empty text, else `fallback` (the way every
    // setting with a default is read).
    std::string stringForInfoKey(std::string_view key, std::string_view fallback = {}) const;

    // The text of `key` in the strings table `table` (the default table when
    // empty); `defaultValue` when the table has no text for the key.
    std::string localizedString(std::string_view key, std::string_view defaultValue = {},
                                std::string_view table = {}) const;

    // The path of "<name>.<extension>" in the bundle (or in `subdirectory`,
    // each of its components checked); an error for a bad name and when
    // there is no such file.
    Result<std::string> pathForResource(std::string_view name, std::string_view extension,
                                        std::string_view subdirectory = {}) const;
    // The image file of `name`: "<name>.png", else "<name>@2x.png" (a name
    // that already ends in ".png" is taken as it is). The name is checked as
    // a file-name component; a bad one is an error, never followed.
    Result<std::string> imagePathNamed(std::string_view name) const;

private:
    const Value& table(std::string_view name) const;

    std::string path_;
    Value info_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, Value, std::less<>> tables_;
};

}  // namespace platform
