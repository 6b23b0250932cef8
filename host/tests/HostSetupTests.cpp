/*
 * Checks command-line parsing and the reading of trust settings without starting a host. The first
 * pair of tests goes through parse() and looks at either the resulting options or the error text.
 * The second pair builds dictionaries with info(), wraps them in a bundle and applies them to a
 * fresh TlsSettings, then looks at what was taken over. The tests share no state, so their order
 * doesn't matter.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/HostOptions.h"
#include "host/HostSetup.h"
#include "platform/Bundle.h"
#include "platform/TlsSettings.h"

namespace ombrik::host {
namespace {

std::optional<HostOptions> parse(std::vector<std::string> args, std::string* error = nullptr) {
    return parseHostOptions(args, error);
}

TEST(HostOptionsTest, ReadsEveryOption) {
    auto options = parse({"--root", "/tmp/r", "--port", "0", "--width", "320", "--snapshot", "--tap",
                          "187.5,85", "--tap", "1,2", "--timeout", "5", "--settle", "0.5"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->root, "/tmp/r");
    EXPECT_EQ(options->port, 0);
    EXPECT_EQ(options->width, 320);
    EXPECT_TRUE(options->snapshot);
    ASSERT_EQ(options->taps.size(), 2u);
    EXPECT_EQ(options->taps[0].x, 187.5);
    EXPECT_EQ(options->taps[0].y, 85);
    EXPECT_EQ(options->timeoutSeconds, 5);
    EXPECT_EQ(options->settleSeconds, 0.5);

    auto defaults = parse({});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->width, 375);
    EXPECT_EQ(defaults->port, 8080);
    EXPECT_FALSE(defaults->snapshot);
}

TEST(HostOptionsTest, RefusesBadArgumentsNamingThem) {
    // The second text must occur in the error, so that the message tells which option to mend.
    // 70000 lies above the largest TCP port, 65535, and 8a must not be read as 8. A lone 1,2 is
    // well formed, yet refused without --snapshot.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--port"}, "--port"},
        {{"--port", "70000"}, "--port"},
        {{"--port", "8a"}, "--port"},
        {{"--width", "0"}, "--width"},
        {{"--root", ""}, "--root"},
        {{"--snapshot", "--tap", "12"}, "--tap"},
        {{"--tap", "1,2"}, "--tap"},
        {{"--timeout", "-1"}, "--timeout"},
        {{"--frobnicate"}, "--frobnicate"},
    };
    for (const auto& [args, named] : cases) {
        std::string error;
        EXPECT_FALSE(parse(args, &error)) << args[0];
        EXPECT_NE(error.find(named), std::string::npos) << error;
    }
}

// A null map or an empty path leaves its key out, so a case can exercise one setting without the
// other.
platform::Value info(platform::Value map, std::string caFile = {}) {
    platform::Value v = platform::Value::dictionary();
    if (!map.isNull()) v.set(kHostMapKey, std::move(map));
    if (!caFile.empty()) v.set(kCaFileKey, caFile);
    return v;
}

TEST(HostSetupTest, TrustSettingsMapHostsToLoopbackAndNameTheAuthority) {
    platform::Value map = platform::Value::dictionary();
    map.set("api.iot.test", "127.0.0.1");
    map.set("sg.api.iot.test", "127.0.0.1");
    auto bundle = platform::Bundle::bundleWithInfo(info(map, "/etc/hostname"));
    platform::TlsSettings tls;
    ASSERT_TRUE(applyTrustSettings(*bundle, tls));
    EXPECT_EQ(tls.caFile(), "/etc/hostname");
    // The capitals differ from the entry set above: host names must match whatever their case.
    EXPECT_EQ(tls.addressForHost("SG.api.iot.test"), "127.0.0.1");
    EXPECT_EQ(tls.addressForHost("stats.test"), std::nullopt);
}

TEST(HostSetupTest, TrustSettingsRefuseOtherAddressesAndMissingAuthorities) {
    platform::Value outside = platform::Value::dictionary();
    outside.set("api.iot.test", "10.0.0.8");
    platform::Value notText = platform::Value::dictionary();
    notText.set("api.iot.test", 127);
    const std::vector<std::pair<const char*, platform::Value>> cases = {
        {"non-loopback address", info(outside)},
        {"address not a text", info(notText)},
        {"map not a dictionary", info(platform::Value("api.iot.test=127.0.0.1"))},
        {"missing CA file", info(platform::Value(), "/nonexistent/ca.pem")},
    };
    for (const auto& [what, settings] : cases) {
        platform::TlsSettings tls;
        auto status = applyTrustSettings(*platform::Bundle::bundleWithInfo(settings), tls);
        EXPECT_FALSE(status) << what;
        EXPECT_FALSE(status.error().localizedDescription().empty()) << what;
        // A refused dictionary must leave no mapping behind, not even for the host it named.
        EXPECT_EQ(tls.addressForHost("api.iot.test"), std::nullopt) << what;
    }
}

}  // namespace
}  // namespace ombrik::host
