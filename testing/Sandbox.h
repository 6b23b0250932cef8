#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/Bundle.h"
#include "platform/Value.h"

namespace ombrik::test {

// Gives a test its own storage root in a fresh temporary folder, with a test
// bundle inside it made the current bundle and the main bundle. The folder
// is removed and the previous root and current bundle come back when the
// sandbox goes; the main bundle returns to following the current bundle.
//
//   TEST_F(SandboxTest, ...) { sandbox().writeBundleFile("Info.json", ...); }
class Sandbox {
public:
    static constexpr const char* kBundleIdentifier = "test.ombrik.widget";
    static constexpr const char* kGroupIdentifier = "group.test.ombrik";

    struct Options {
        std::string bundleIdentifier = kBundleIdentifier;
        // Extra information keys; "CFBundleIdentifier" is always the
        // identifier above, and name and versions have test values unless
        // given here.
        platform::Value info;
        // Strings of the default table.
        platform::Value strings;
    };

    Sandbox();
    explicit Sandbox(Options options);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return root_; }
    const std::string& bundlePath() const { return bundlePath_; }
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    std::shared_ptr<platform::Bundle> bundle() const { return bundle_; }

    // Makes another bundle folder inside the sandbox (not made current).
    std::string makeBundle(std::string_view identifier, const platform::Value& info,
                           const platform::Value& strings = {});
    // Writes a file at a path relative to the bundle folder (folders made).
    void writeBundleFile(std::string_view relativePath, std::string_view contents);
    // Writes a file at a path relative to the root (folders made).
    void writeFile(std::string_view relativePath, std::string_view contents);
    // Rewrites the bundle's information file with these keys added and makes
    // it the main bundle again.
    void setInfo(std::string_view key, platform::Value value);

private:
    void reloadBundle();

    std::string root_;
    std::string bundleIdentifier_;
    std::string bundlePath_;
    platform::Value info_;
    std::shared_ptr<platform::Bundle> bundle_;

    std::string previousRoot_;
    std::string previousBundleIdentifier_;
    std::string previousBundlePath_;
};

// A fixture whose tests each run in their own sandbox.
class SandboxTest : public ::testing::Test {
protected:
    Sandbox& sandbox() { return *sandbox_; }

private:
    std::unique_ptr<Sandbox> sandbox_ = std::make_unique<Sandbox>();
};

}  // namespace ombrik::test
