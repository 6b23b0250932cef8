#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/UIDevice+RYIdentifierAddition.h"
#include "platform/Context.h"
#include "platform/CookieStore.h"
#include "platform/DeviceFacts.h"
#include "platform/Log.h"
#include "testing/Sandbox.h"

namespace account_test {

// A vendor identifier and the device id it gives (the first 16 upper-case
// hexadecimal digits of its MD5, computed independently).
inline constexpr const char* kVendorIdentifier = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
inline constexpr const char* kVendorDeviceId = "C199E4F4EED5309B";

inline platform::HttpCookie makeCookie(std::string name, std::string value, std::string domain) {
    platform::HttpCookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    c.domain = std::move(domain);
    return c;
}

// Every test gets a sandboxed root, a device with a known vendor identifier,
// an empty cookie store and a device id cache that starts afresh.
class AccountKitTest : public ombrik::test::SandboxTest {
protected:
    void SetUp() override {
        facts_ = std::make_shared<platform::FakeDeviceFacts>();
        facts_->vendorIdentifierValue = kVendorIdentifier;
        platform::DeviceFacts::setShared(facts_);
        platform::CookieStore::shared()->deleteAllCookies();
        freshContext();
    }
    void TearDown() override {
        platform::DeviceFacts::setShared(nullptr);
        platform::CookieStore::shared()->deleteAllCookies();
        context_.reset();
    }

    // A context of the test's own: shared objects and the cached device id
    // start afresh, as in a new process.
    void freshContext() {
        context_.reset();
        context_ = std::make_unique<platform::CurrentContext>();
    }
    std::unique_ptr<platform::CurrentContext> context_;

    // The first stored cookie of that name.
    static std::optional<platform::HttpCookie> cookie(const std::string& name) {
        for (auto& c : platform::CookieStore::shared()->cookies()) {
            if (c.name == name) return c;
        }
        return std::nullopt;
    }

    std::shared_ptr<platform::FakeDeviceFacts> facts_;
};

// Collects every log line written while it lives.
class LogCapture {
public:
    LogCapture() : previousLevel_(platform::log::level()) {
        lines().clear();
        platform::log::setLevel(platform::log::Level::Debug);
        platform::log::setSink(&LogCapture::sink);
    }
    ~LogCapture() {
        platform::log::setSink(nullptr);
        platform::log::setLevel(previousLevel_);
    }
    const std::vector<std::string>& captured() const { return lines(); }

private:
    platform::log::Level previousLevel_;
    static std::vector<std::string>& lines() {
        static std::vector<std::string> all;
        return all;
    }
    static void sink(platform::log::Level, std::string_view tag, std::string_view message) {
        lines().push_back(std::string(tag) + ": " + std::string(message));
    }
};

}  // namespace account_test
