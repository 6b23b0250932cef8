#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace platform {

// The main screen's bounds, in points.
struct ScreenBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const ScreenBounds&, const ScreenBounds&) = default;
};

// Facts about the phone: its vendor identifier, system, model and machine,
// screen, the user's preferred languages and locale, and whether a URL can be
// opened. The shared provider answers from the host's settings and from
// Linux; tests install a FakeDeviceFacts.
class DeviceFacts {
public:
    virtual ~DeviceFacts() = default;

    // The vendor identifier as an upper-case UUID text with hyphens; none
    // when the host has none.
    virtual std::optional<std::string> vendorIdentifier() const = 0;
    // The system's name and version ("Linux", "6.1.0").
    virtual std::string systemName() const = 0;
    virtual std::string systemVersion() const = 0;
    // The model name of the phone.
    virtual std::string model() const = 0;
    // The hardware machine identifier (uname's machine field).
    virtual std::string machine() const = 0;
    // The processor architecture's name ("x86_64"); the empty text when the
    // system gives none.
    virtual std::string architecture() const { return {}; }
    // The kernel's own facts: its name ("Linux"), release ("6.1.0-13-amd64")
    // and build version ("#1 SMP PREEMPT_DYNAMIC ..."), as uname gives them.
    virtual std::string kernelName() const { return {}; }
    virtual std::string kernelRelease() const { return {}; }
    virtual std::string kernelVersion() const { return {}; }
    virtual ScreenBounds screenBounds() const = 0;
    // The user's languages, most preferred first, as language tags
    // ("zh-Hans-CN", "en-US").
    virtual std::vector<std::string> preferredLanguages() const = 0;
    // The current locale's identifier ("en_US", "zh_Hans_CN").
    virtual std::string localeIdentifier() const = 0;
    virtual bool canOpenURL(const std::string& url) const = 0;
    // Answers whether the URL was opened.
    virtual bool openURL(const std::string& url) = 0;

    // The provider in force: a HostDeviceFacts without settings unless one
    // was installed.
    static std::shared_ptr<DeviceFacts> shared();
    // nullptr goes back to the default provider.
    static void setShared(std::shared_ptr<DeviceFacts> facts);
};

// Facts from the host's settings where given, else from Linux: uname for the
// system and the machine, the locale variables (LC_ALL, LC_MESSAGES, LANG,
// and LANGUAGE for the list of languages) for the locale.
//
// Settings (a dictionary; every key optional):
//   "vendorIdentifier"   text, a UUID (upper-cased on reading)
//   "systemName", "systemVersion", "model", "machine"   texts (the kernel's
//                        facts and the architecture always come from uname)
//   "screenWidth", "screenHeight"   numbers, in points (375 x 667 by default)
//   "preferredLanguages"   list of language tags
//   "localeIdentifier"   text
//   "openableURLSchemes"  list of URL schemes that can be opened (none by default)
class HostDeviceFacts : public DeviceFacts {
public:
    static constexpr double kDefaultScreenWidth = 375;
    static constexpr double kDefaultScreenHeight = 667;

    explicit HostDeviceFacts(Value settings = {});

    std::optional<std::string> vendorIdentifier() const override;
    std::string systemName() const override;
    std::string systemVersion() const override;
    std::string model() const override;
    std::string machine() const override;
    std::string architecture() const override;
    std::string kernelName() const override;
    std::string kernelRelease() const override;
    std::string kernelVersion() const override;
    ScreenBounds screenBounds() const override;
    std::vector<std::string> preferredLanguages() const override;
    std::string localeIdentifier() const override;
    bool canOpenURL(const std::string& url) const override;
    // Records the URL in the log; the host shows it where it can.
    bool openURL(const std::string& url) override;

    // A POSIX locale name ("zh_TW.UTF-8", "en_US@euro") as a language tag
    // ("zh-Hant-TW", "en-US"); Chinese gets the script the phone shows. None
    // for "C", "POSIX" and the empty name.
    static std::optional<std::string> languageTagFromPosixLocale(const std::string& name);

private:
    Value settings_;
};

// Facts a test sets field by field.
class FakeDeviceFacts : public DeviceFacts {
public:
    std::optional<std::string> vendorIdentifierValue;
    std::string systemNameValue = "iOS";
    std::string systemVersionValue = "9.3.2";
    std::string modelValue = "iPhone";
    std::string machineValue = "x86_64";
    std::string architectureValue = "x86_64";
    std::string kernelNameValue = "Linux";
    std::string kernelReleaseValue = "6.1.0";
    std::string kernelVersionValue = "#1 SMP";
    ScreenBounds screenBoundsValue{0, 0, 375, 667};
    std::vector<std::string> preferredLanguagesValue{"en-US"};
    std::string localeIdentifierValue = "en_US";
    std::vector<std::string> openableURLs;
    std::vector<std::string> openedURLs;

    std::optional<std::string> vendorIdentifier() const override { return vendorIdentifierValue; }
    std::string systemName() const override { return systemNameValue; }
    std::string systemVersion() const override { return systemVersionValue; }
    std::string model() const override { return modelValue; }
    std::string machine() const override { return machineValue; }
    std::string architecture() const override { return architectureValue; }
    std::string kernelName() const override { return kernelNameValue; }
    std::string kernelRelease() const override { return kernelReleaseValue; }
    std::string kernelVersion() const override { return kernelVersionValue; }
    ScreenBounds screenBounds() const override { return screenBoundsValue; }
    std::vector<std::string> preferredLanguages() const override { return preferredLanguagesValue; }
    std::string localeIdentifier() const override { return localeIdentifierValue; }
    bool canOpenURL(const std::string& url) const override;
    bool openURL(const std::string& url) override;

private:
    mutable std::mutex mutex_;
};

}  // namespace platform
