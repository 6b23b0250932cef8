/*
 * Sets up a temporary storage root with a test bundle in it and points the process-wide
 * environment there until the object goes. The constructor saves the previous settings, writes the
 * bundle and then switches over. Later edits write to disk first and then call reloadBundle(),
 * which makes the bundle current again. Because the settings are shared by the whole process,
 * nested sandboxes must go in reverse order of creation.
 */
#include "testing/Sandbox.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/Environment.h"

namespace ombrik::test {

namespace {

std::string makeTemporaryRoot() {
    const char* base = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp replaces the X's in place, so
    // pattern holds the real path afterwards.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ombrik-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

void writeWhole(const std::string& path, std::string_view contents) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("could not write " + path);
}

std::string json(const platform::Value& v) {
    auto text = v.toPrettyJson();
    if (!text) throw std::runtime_error("sandbox value has no JSON form");
    return *text;
}

}  // namespace

Sandbox::Sandbox() : Sandbox(Options{}) {}

Sandbox::Sandbox(Options options)
    : root_(makeTemporaryRoot()),
      bundleIdentifier_(std::move(options.bundleIdentifier)),
      previousRoot_(platform::Environment::root()),
      previousBundleIdentifier_(platform::Environment::currentBundleIdentifier()),
      previousBundlePath_(platform::Environment::currentBundlePath()) {
    info_ = platform::Value::dictionary();
    info_.set(platform::Bundle::kNameKey, "OmbrikTest");
    info_.set(platform::Bundle::kShortVersionKey, "1.0");
    info_.set(platform::Bundle::kVersionKey, "100");
    // The analytics kit posts on its own once anything starts it; in tests it
    // points at the simulator's reserved name unless a test says otherwise.
    info_.set("ZoStatServerHost", "stats.test");
    if (auto* extra = options.info.asDictionary()) {
        // Extra keys replace the test values above. The identifier is set after them, so that the
        // information file always agrees with bundleIdentifier_.
        for (const auto& [k, v] : *extra) info_.set(k, v);
    }
    info_.set(platform::Bundle::kIdentifierKey, bundleIdentifier_);
    // makeBundle() builds its path from root_, not from the environment, so it can run before the
    // root is switched.
    bundlePath_ = makeBundle(bundleIdentifier_, info_, options.strings);
    platform::Environment::setRoot(root_);
    reloadBundle();
}

Sandbox::~Sandbox() {
    platform::Bundle::setMainBundle(nullptr);
    platform::Environment::setCurrentBundle(previousBundleIdentifier_, previousBundlePath_);
    platform::Environment::setRoot(previousRoot_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string Sandbox::makeBundle(std::string_view identifier, const platform::Value& info,
                                const platform::Value& strings) {
    std::string path = root_ + "/bundles/" + std::string(identifier) + ".appex";
    std::filesystem::create_directories(path);
    // Anything but a dictionary, such as a default Value, counts as no information. An identifier
    // already in info wins over the argument, which still names the folder.
    platform::Value fullInfo = info.isDictionary() ? info : platform::Value::dictionary();
    if (!fullInfo.contains(platform::Bundle::kIdentifierKey)) {
        fullInfo.set(platform::Bundle::kIdentifierKey, std::string(identifier));
    }
    writeWhole(path + "/" + platform::Bundle::kInfoFileName, json(fullInfo));
    // Without a dictionary of strings no table file is written at all.
    if (strings.isDictionary()) {
        writeWhole(path + "/" + platform::Bundle::kDefaultTable + platform::Bundle::kStringsSuffix, json(strings));
    }
    return path;
}

void Sandbox::writeBundleFile(std::string_view relativePath, std::string_view contents) {
    writeWhole(bundlePath_ + "/" + std::string(relativePath), contents);
    reloadBundle();
}

void Sandbox::writeFile(std::string_view relativePath, std::string_view contents) {
    writeWhole(root_ + "/" + std::string(relativePath), contents);
}

void Sandbox::setInfo(std::string_view key, platform::Value value) {
    info_.set(key, std::move(value));
    // The whole file is rewritten from info_, so changes made to it through writeBundleFile() are
    // lost here.
    writeWhole(bundlePath_ + "/" + platform::Bundle::kInfoFileName, json(info_));
    reloadBundle();
}

void Sandbox::reloadBundle() {
    bundle_ = platform::Bundle::bundleWithPath(bundlePath_);
    // The bundle is made current before it becomes the main bundle; the destructor lets go of them
    // in the opposite order.
    platform::Environment::setCurrentBundle(bundleIdentifier_, bundlePath_);
    platform::Bundle::setMainBundle(bundle_);
}

}  // namespace ombrik::test
