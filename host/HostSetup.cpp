/*
 * Turns the host's options into process-wide platform state and returns the bundle with its two
 * image folders. The order matters: the root is set before paths are built from it, and the
 * current bundle before its caches folder is looked up. The first error ends the setup, and
 * settings made before it stay in place.
 */
#include "host/HostSetup.h"

#include <filesystem>

#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Screen.h"
#include "platform/TextFont.h"

namespace ombrik::host {

namespace {

namespace files = platform::files;

constexpr double kScreenHeight = 667;
constexpr std::int64_t kSettingsError = 1;
constexpr const char* kErrorDomain = "OmbrikHost";

platform::Error settingsError(const std::string& message) {
    platform::Value info = platform::Value::dictionary();
    info.set(platform::Error::kLocalizedDescriptionKey, message);
    return platform::Error(kErrorDomain, kSettingsError, std::move(info));
}

}  // namespace

platform::Status applyTrustSettings(const platform::Bundle& bundle, platform::TlsSettings& tls) {
    std::string caFile = bundle.stringForInfoKey(kCaFileKey);
    // An empty path leaves the TLS settings' CA file as it was.
    if (!caFile.empty()) {
        if (!files::exists(caFile)) return settingsError(std::string(kCaFileKey) + " names a missing file: " + caFile);
        tls.setCaFile(caFile);
    }
    platform::Value map = bundle.objectForInfoDictionaryKey(kHostMapKey);
    // Having no host map is fine; a value of another type is an error.
    if (map.isNull()) return {};
    const auto* entries = map.asDictionary();
    if (!entries) return settingsError(std::string(kHostMapKey) + " must map host names to addresses");
    // Entries are applied one by one, so those before a refused entry stay mapped in `tls`.
    for (const auto& [host, address] : *entries) {
        const std::string* text = address.asString();
        // A value that isn't text gets the same error as a refused address.
        if (!text || !tls.mapHost(host, *text)) {
            return settingsError(std::string(kHostMapKey) + ": " + host +
                                 " may only be mapped to a loopback address");
        }
    }
    return {};
}

platform::Result<HostSetup> prepareHost(const HostOptions& options) {
    if (!options.root.empty()) platform::Environment::setRoot(options.root);
    std::string root = platform::Environment::root();
    // With root "/r" and no bundle option, the path is "/r/bundles/" followed by the default
    // identifier.
    std::string bundlePath = options.bundle.empty()
                                 ? root + "/bundles/" + HostOptions::kDefaultBundleIdentifier
                                 : options.bundle;
    if (!files::exists(bundlePath + "/" + platform::Bundle::kInfoFileName)) {
        return settingsError("no widget bundle at " + bundlePath + " (it needs an " +
                             platform::Bundle::kInfoFileName + ")");
    }
    auto bundle = platform::Bundle::bundleWithPath(bundlePath);
    std::string identifier = bundle->bundleIdentifier().value_or(HostOptions::kDefaultBundleIdentifier);
    // The identifier comes from the bundle's own information, so it is checked before the
    // environment gets it.
    if (auto ok = files::checkFileName(identifier); !ok) {
        return settingsError("the bundle identifier can't name a folder: " + identifier);
    }
    platform::Environment::setCurrentBundle(identifier, bundlePath);
    platform::Bundle::setMainBundle(nullptr);
    // The widths of the widget's texts are kept in its caches, so that a
    // launch showing the texts of the one before needn't load the font engine.
    if (auto caches = platform::Environment::cachesDirectory()) {
        platform::TextFont::keepMeasurementsIn(*caches + "/" + kTextWidthsFileName);
    }

    if (auto ok = applyTrustSettings(*bundle, *platform::TlsSettings::shared()); !ok) return ok.error();

    // Only the width follows the options; the height is fixed.
    platform::Screen::setMainScreen(
        std::make_shared<const platform::Screen>(platform::Rect{0, 0, options.width, kScreenHeight}));

    HostSetup setup;
    setup.bundle = bundle;
    setup.roots.bundleDirectory = bundlePath;
    std::string group = bundle->stringForInfoKey(kGroupIdentifierKey, kDefaultGroupIdentifier);
    auto groupDirectory = platform::Environment::groupContainerDirectory(group);
    // Without a caches folder the setup goes on, but without the group folder it fails, as the
    // image roots need it.
    if (!groupDirectory) return groupDirectory.error();
    setup.roots.groupDirectory = *groupDirectory;
    return setup;
}

}  // namespace ombrik::host
