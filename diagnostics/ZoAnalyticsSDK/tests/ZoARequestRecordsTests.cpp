/*
 * Checks how captured requests are turned into upload values and text: times into whole
 * milliseconds, a package into its form fields, a record into its one-line description, and a URL
 * into the address of its host. No server is involved; inputs are built by hand and the results
 * compared directly. The package test alone replaces the shared clock, and puts it back before its
 * checks.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "diagnostics/ZoAnalyticsSDK/ZoANetRequestModel.h"
#include "diagnostics/ZoAnalyticsSDK/ZoASMJNetPackage.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatNetHandle.h"
#include "platform/Clock.h"

using platform::Value;

// Cost is cut towards zero while start is rounded to the nearest millisecond. So 0.9999 s costs
// 999 and -0.0015 s costs -1, but a start of 1.2506 s becomes 1251 and 1.2504 s becomes 1250.
TEST(ZoASMJNetRequest, MillisecondsAreNumbers) {
    struct Case {
        double cost, start;
        std::int64_t ms, t;
    } cases[] = {
        {0.1234, 1.2506, 123, 1251},
        {0.9999, 1.2504, 999, 1250},
        {2.0, 1700000000.0004, 2000, 1700000000000},
        {-0.0015, 0, -1, 0},
    };
    for (const auto& c : cases) {
        ZoASMJNetRequest request(c.cost, c.start, 200, "", "", "");
        Value source = request.getSource();
        // The type is checked apart from the value, since the number must be stored as an integer
        // and not as text or a double.
        EXPECT_EQ(source.find("cost")->type(), Value::Type::Int);
        EXPECT_EQ(source.getInt("cost"), c.ms) << c.cost;
        EXPECT_EQ(source.find("t")->type(), Value::Type::Int);
        EXPECT_EQ(source.getInt("t"), c.t) << c.start;
        // Texts that are empty leave their keys out of the object.
        EXPECT_FALSE(source.contains("net"));
        EXPECT_FALSE(source.contains("dns"));
        EXPECT_FALSE(source.contains("exception"));
    }
    // Out-of-range costs saturate instead of overflowing.
    EXPECT_EQ(ZoASMJNetRequest::truncatedMilliseconds(1e300), INT64_MAX);
    EXPECT_EQ(ZoASMJNetRequest::truncatedMilliseconds(-1e300), INT64_MIN);
    // NaN has no integer value and converting it directly is undefined in C++, so it has to be
    // caught before the conversion.
    EXPECT_EQ(ZoASMJNetRequest::truncatedMilliseconds(std::nan("")), 0);
}

TEST(ZoASMJNetPackage, EmptyPackageStillRenders) {
    auto clock = std::make_shared<platform::ManualClock>(1700000000.5);
    platform::Clock::setShared(clock);
    ZoASMJNetPackage package;
    package.addItemWithKey("", ZoASMJNetRequest(1, 1, 0, "", "", ""));
    // The item added under an empty key was dropped, so the list renders as "[]", yet the package
    // still carries its time: 1700000000.5 s becomes "1700000000500".
    Value source = package.getSource();
    platform::Clock::setShared(nullptr);
    EXPECT_TRUE(package.dicLists().empty());
    EXPECT_EQ(source.getString("time"), "1700000000500");
    EXPECT_EQ(source.getString("net_value"), "[]");
}

TEST(ZoANetRequestModel, Description) {
    ZoANetRequestModel r;
    r.setStrURL("https://a.test/x");
    r.setStrDNS("127.0.0.1");
    r.setStrNetType("WIFI");
    r.setNStart(1.5);
    r.setNCost(0.25);
    r.setNStateCode(404);
    r.setStrDesc("gone");
    // Start and cost are printed with six decimals, so 1.5 appears as 1.500000.
    EXPECT_EQ(r.description(),
              "https://a.test/x(127.0.0.1) (WIFI:1.500000,0.250000)(state:404) gone (0,0,0,0)");
}

TEST(ZoStatNetHandle, ResolvesPlainHostNamesOnly) {
    struct Case {
        const char* url;
        std::optional<std::string> address;
    } cases[] = {
        {"https://localhost", "127.0.0.1"},
        {"http://localhost", "127.0.0.1"},
        {"localhost", "127.0.0.1"},
        {"https://127.0.0.2", "127.0.0.2"},
        {"https://localhost/path", std::nullopt},
        {"https://localhost:443", std::nullopt},
        {"https://localhost?q=1", std::nullopt},
        {"HTTPS://localhost", std::nullopt},  // the prefixes are matched case-sensitively
        {"https://", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZoStatNetHandle::getIPAddressByHostName(c.url), c.address) << c.url;
    }
}
