#pragma once

#include <string>

#include "platform/Value.h"

// Every parameter the push kit sends to the push service or puts into its
// push connection. Each is read afresh at each call; every answer is a text,
// the empty text for a missing or empty bundle value.
class ZoPushSDKCoreParam {
  public:
    static constexpr const char* kRunModeKey = "ZoSDKRun";
    static constexpr const char* kAppIdKey = "ZoSDKAppID";
    static constexpr const char* kAppKeyKey = "ZoSDKAppKey";
    static constexpr const char* kAppSecretIosKey = "ZoSDKAppSecretIOS";
    static constexpr const char* kAppSecretAndroidKey = "ZoSDKAppSecretANDROID";
    static constexpr const char* kPackageNameKey = "CFBundleIdentifier";
    static constexpr const char* kAppVersionKey = "CFBundleVersion";

    static constexpr const char* kRunModeOnline = "online";
    static constexpr const char* kRunModeDebug = "debug";
    static constexpr const char* kSDKVersion = "2.2.160531";
    static constexpr const char* kPlatformPrefix = "ios";
    static constexpr const char* kResourceIdPrefix = "ip";
    static constexpr int kResourceIdDigits = 6;

    static bool isDistribution();
    static std::string getServiceURLFlag();
    static std::string getSDKVersion();
    static std::string getDevicePlatform();
    static std::string getDeviceID();
    static std::string getDeviceIMEI();
    static std::string getDeviceModel();
    static std::string getSystemLanguage();
    static std::string getAppPackageName();
    static std::string getAppID();
    static std::string getAppToken();
    static std::string getAppSecretIOS();
    static std::string getAppSecretANDROID();
    static std::string getAppVersion();
    static std::string getResourceID();
    static std::string getXMPPDomain();

    // A bundle value when it is a non-empty text, else the empty text.
    static std::string bundleText(const char* key);
    // A reply value as the kit stores it: a text as it is, an integer as its
    // exact decimal digits, a whole double as plain digits, another double in
    // its shortest form; the empty text for anything else.
    static std::string textForm(const platform::Value& value);
};
