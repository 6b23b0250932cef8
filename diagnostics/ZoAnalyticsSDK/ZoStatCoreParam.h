#pragma once

#include <optional>
#include <string>

// Facts about the device and the application that the analytics kit reports.
// Every operation is a class operation; every text result is a text (never
// none) unless stated. Information keys and system values are read afresh on
// every call.
class ZoStatCoreParam {
  public:
    static constexpr const char* kSDKVersion = "2.1.150812";
    static constexpr const char* kRunKey = "ZoSDKRun";
    static constexpr const char* kAppIDKey = "ZoSDKAppID";
    static constexpr const char* kAppKeyKey = "ZoSDKAppKey";
    static constexpr const char* kOnline = "online";
    static constexpr const char* kDebug = "debug";

    // The channel, kept in memory only; none until set.
    static void setChannel(std::optional<std::string> channel);
    static std::optional<std::string> getChannel();

    // "online" when "ZoSDKRun" is a non-empty text equal to "online" after
    // lower-casing, else "debug".
    static std::string getServiceURLFlag();
    static bool isDistribution();
    static std::string getSDKVersion() { return kSDKVersion; }

    // "ios" immediately followed by the system's version text.
    static std::string getDevicePlatform();
    // The device identifier shared between applications, or the empty text.
    static std::string getDeviceID();
    // The same value as getDeviceID(), reported under the name IMEI.
    static std::string getDeviceIMEI() { return getDeviceID(); }
    // The hardware machine identifier ("hw.machine").
    static std::string getDeviceModel();
    // The text value of a named system value ("hw.machine", "kern.osversion");
    // the empty text when it cannot be read.
    static std::string getSysCTL(const std::string& name);
    // The short command name of the parent process, or "unknown".
    static std::string getProcessName();

    static std::string getAppPackageName();
    static std::string getAppID();
    // The application's key at the analytics service; never logged.
    static std::string getAppToken();
    static std::string getAppVersion();

    // "WIFI", a radio technology name, "MOBILE" or "NULL".
    static std::string getNetType();
    // The first of the user's preferred languages, or the empty text.
    static std::string getSystemLanguage();
    // The carrier's mobile country code followed by its network code.
    static std::string getOperate();
};
