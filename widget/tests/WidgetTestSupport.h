// Shared set-up of the widget's tests: a sandbox whose main bundle is a copy
// of the widget bundle of the repository, a main screen of a chosen width,
// and small readers of what the views show.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "account/KNPassport.h"
#include "platform/Bundle.h"
#include "platform/Environment.h"
#include "platform/Screen.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "testing/Sandbox.h"

namespace widget_test {

// The widget bundle in the source tree; tests run from the source root.
inline constexpr const char* kBundleSource = "widget/Resources";
inline constexpr const char* kBundleIdentifier = "ombrik.widget";

// The main screen's width for the life of the object.
class ScreenWidth {
public:
    explicit ScreenWidth(double width, double height = 667) {
        platform::Screen::setMainScreen(std::make_shared<platform::Screen>(platform::Rect{0, 0, width, height}));
    }
    ~ScreenWidth() { platform::Screen::setMainScreen(nullptr); }
    ScreenWidth(const ScreenWidth&) = delete;
    ScreenWidth& operator=(const ScreenWidth&) = delete;
};

// A sandbox whose current and main bundle is a copy of the widget bundle.
class WidgetSandbox {
public:
    WidgetSandbox() {
        bundlePath_ = sandbox_.root() + "/bundles/" + kBundleIdentifier;
        std::filesystem::create_directories(bundlePath_);
        std::filesystem::copy(kBundleSource, bundlePath_, std::filesystem::copy_options::recursive);
        // The analytics kit that the widget starts posts to the simulator's
        // reserved name, never to its default host.
        const std::string infoFile = bundlePath_ + "/" + platform::Bundle::kInfoFileName;
        auto info = platform::Bundle::bundleWithPath(bundlePath_)->infoDictionary();
        info.set("ZoStatServerHost", "stats.test");
        std::ofstream(infoFile, std::ios::trunc) << *info.toPrettyJson();
        reloadBundle();
    }

    ombrik::test::Sandbox& sandbox() { return sandbox_; }
    const std::string& root() const { return sandbox_.root(); }
    const std::string& bundlePath() const { return bundlePath_; }

    // Reads the bundle folder again (after a tool changed its files).
    void reloadBundle() {
        platform::Environment::setCurrentBundle(kBundleIdentifier, bundlePath_);
        platform::Bundle::setMainBundle(platform::Bundle::bundleWithPath(bundlePath_));
    }

    // A fresh object over the group's shared defaults.
    static std::shared_ptr<platform::UserDefaults> sharedDefaults() {
        return platform::UserDefaults::withSuiteName(KNPassport::widgetGroupIdentifier());
    }
    static std::string groupContainer() {
        return *platform::Environment::groupContainerDirectory(KNPassport::widgetGroupIdentifier());
    }
    static std::string text(const char* key) {
        return platform::Bundle::mainBundle()->localizedString(key, "");
    }

private:
    ombrik::test::Sandbox sandbox_;
    std::string bundlePath_;
};

inline platform::Value json(const std::string& text) {
    auto parsed = platform::Value::fromJson(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? *parsed : platform::Value();
}

}  // namespace widget_test
