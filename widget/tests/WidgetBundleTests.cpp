// The widget bundle in the repository: settings, texts and state images.

#include <gtest/gtest.h>

#include "platform/Bundle.h"
#include "platform/Image.h"

namespace {

// The path is relative, so the working directory must be the source root for the bundle to be
// found.
constexpr const char* kBundleFolder = "widget/Resources";

TEST(WidgetBundle, SettingsTextsAndImages) {
    auto bundle = platform::Bundle::bundleWithPath(kBundleFolder);
    // A fatal assertion, because every later check dereferences the bundle.
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->stringForInfoKey(platform::Bundle::kNameKey), "Widget");
    // Both version values are checked only for presence, so a version bump leaves this test alone.
    EXPECT_FALSE(bundle->stringForInfoKey(platform::Bundle::kVersionKey).empty());
    EXPECT_FALSE(bundle->stringForInfoKey(platform::Bundle::kShortVersionKey).empty());
    EXPECT_EQ(bundle->bundleIdentifier(), "ombrik.widget");
    EXPECT_EQ(bundle->stringForInfoKey("OmbrikAppGroupIdentifier"), "group.example.ombrik");
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("NSExtension").getString("NSExtensionPrincipalClass"),
              "TodayViewController");

    for (const char* key :
         {"widget.operation.empty.content", "widget.locked.know.content", "widget.device.connect.know",
          "widget.device.share.from", "widget.operation.device.offline",
          "widget.operation.click.executing", "widget.operation.click.success",
          "widget.operation.click.failed"}) {
        // Failures in this loop share one source line; the trace adds the key that tells them
        // apart.
        SCOPED_TRACE(key);
        EXPECT_FALSE(bundle->localizedString(key).empty());
    }

    for (const char* name : {"widget_icon_empty_tip", "widget_icon_locked_know"}) {
        SCOPED_TRACE(name);
        auto image = platform::Image::named(name, *bundle);
        // This ends the whole test, not just the pass, so a missing first image leaves the second
        // unchecked.
        ASSERT_TRUE(image);
        EXPECT_GT(image->pixelWidth(), 0u);
    }
}

}  // namespace
