#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

// The crash record: what the crash capture writes when the process dies of an
// uncaught exception or a fatal signal, and what a later start reads back and
// uploads. A ZoACrashMessage holds the application's run state, facts about
// the application and the device, and the exception or signal.

using ZoACrashText = std::optional<std::string>;
using ZoACrashCallStack = std::optional<std::vector<std::string>>;

// The run state of the application. The crash handlers read it from whatever
// thread crashed while the main thread changes it, so every field is a
// lock-free atomic.
class ZoACMState : public platform::KeyedCoding {
public:
    static constexpr const char* kClassName = "ZoACMState";
    static constexpr const char* kAppActiveKey = "APP_ACTIVE";
    static constexpr const char* kLaunchNumKey = "LAUNCH_NUM";
    static constexpr const char* kOutOfMemoryNumKey = "OUT_OF_MEMORY_NUM";
    static constexpr const char* kAppRunTimeKey = "APP_RUN_TIME";
    static constexpr const char* kCrashTimeKey = "APP_CRASH_TIME";

    ZoACMState() = default;

    // The application was active (in the foreground) when it crashed.
    bool blnAppActive() const { return active_.load(); }
    void setBlnAppActive(bool value) { active_.store(value); }
    // Returns to the foreground since the process started.
    std::int32_t nLaunchNum() const { return launchNum_.load(); }
    void setNLaunchNum(std::int32_t value) { launchNum_.store(value); }
    std::int32_t nOutOfMemoryNum() const { return outOfMemoryNum_.load(); }
    void setNOutOfMemoryNum(std::int32_t value) { outOfMemoryNum_.store(value); }
    // Launch time and crash time, whole seconds since 1970 (0: none yet).
    double nAppRunTime() const { return appRunTime_.load(); }
    void setNAppRunTime(double value) { appRunTime_.store(value); }
    double nCrashTime() const { return crashTime_.load(); }
    void setNCrashTime(double value) { crashTime_.store(value); }

    // The report text: a line feed, then "KEY:value \n" per field.
    std::string description() const;

    std::string archiveClassName() const override { return kClassName; }
    platform::Value encodeWithCoder() const override;
    // nullptr for fields of the wrong kinds.
    static std::shared_ptr<ZoACMState> decode(const platform::Value& fields);

private:
    std::atomic<bool> active_{false};
    std::atomic<std::int32_t> launchNum_{0};
    std::atomic<std::int32_t> outOfMemoryNum_{0};
    std::atomic<double> appRunTime_{0};
    std::atomic<double> crashTime_{0};

    static_assert(std::atomic<bool>::is_always_lock_free);
    static_assert(std::atomic<std::int32_t>::is_always_lock_free);
    static_assert(std::atomic<double>::is_always_lock_free);
};

// Facts about the application and the device, collected when the record is
// made.
class ZoACMAppInfo : public platform::KeyedCoding {
public:
    static constexpr const char* kClassName = "ZoACMAppInfo";
    static constexpr const char* kIDKey = "INCIDENT_IDENTIFIER";
    static constexpr const char* kDeviceAppHashKey = "CRASH_REPORTER_KEY";
    static constexpr const char* kMachineKey = "HARDWARE_MODEL";
    static constexpr const char* kProcessKey = "PROCESS";
    static constexpr const char* kPathKey = "PATH";
    static constexpr const char* kIdentifierKey = "IDENTIFIER";
    static constexpr const char* kVersionKey = "VERSION";
    static constexpr const char* kCodeTypeKey = "CODE_TYPE";
    static constexpr const char* kParentProcessKey = "PARENT_PROCESS";
    static constexpr const char* kOSVersionKey = "OS_VERSION";
    static constexpr const char* kReportVersionKey = "REPORT_VERSION";
    static constexpr const char* kReportVersion = "104";
    static constexpr const char* kUnknownCodeType = "unknown";

    // A record filled with the facts of this process, device and main bundle.
    ZoACMAppInfo();
    // A record with every field missing.
    struct Blank {};
    explicit ZoACMAppInfo(Blank) {}

    const ZoACrashText& strID() const { return strID_; }
    void setStrID(ZoACrashText value) { strID_ = std::move(value); }
    const ZoACrashText& strDeviceAppHash() const { return strDeviceAppHash_; }
    void setStrDeviceAppHash(ZoACrashText value) { strDeviceAppHash_ = std::move(value); }
    const ZoACrashText& strMachine() const { return strMachine_; }
    void setStrMachine(ZoACrashText value) { strMachine_ = std::move(value); }
    const ZoACrashText& strProcess() const { return strProcess_; }
    void setStrProcess(ZoACrashText value) { strProcess_ = std::move(value); }
    const ZoACrashText& strPath() const { return strPath_; }
    void setStrPath(ZoACrashText value) { strPath_ = std::move(value); }
    const ZoACrashText& strIdentifier() const { return strIdentifier_; }
    void setStrIdentifier(ZoACrashText value) { strIdentifier_ = std::move(value); }
    const ZoACrashText& strVersion() const { return strVersion_; }
    void setStrVersion(ZoACrashText value) { strVersion_ = std::move(value); }
    const ZoACrashText& strCodeType() const { return strCodeType_; }
    void setStrCodeType(ZoACrashText value) { strCodeType_ = std::move(value); }
    const ZoACrashText& strParentProcess() const { return strParentProcess_; }
    void setStrParentProcess(ZoACrashText value) { strParentProcess_ = std::move(value); }
    const ZoACrashText& strOSVerion() const { return strOSVerion_; }
    void setStrOSVerion(ZoACrashText value) { strOSVerion_ = std::move(value); }
    const ZoACrashText& strReportVersion() const { return strReportVersion_; }
    void setStrReportVersion(ZoACrashText value) { strReportVersion_ = std::move(value); }

    std::string description() const;

    std::string archiveClassName() const override { return kClassName; }
    platform::Value encodeWithCoder() const override;
    static std::shared_ptr<ZoACMAppInfo> decode(const platform::Value& fields);

private:
    ZoACrashText strID_;
    ZoACrashText strDeviceAppHash_;
    ZoACrashText strMachine_;
    ZoACrashText strProcess_;
    ZoACrashText strPath_;
    ZoACrashText strIdentifier_;
    ZoACrashText strVersion_;
    ZoACrashText strCodeType_;
    ZoACrashText strParentProcess_;
    ZoACrashText strOSVerion_;
    ZoACrashText strReportVersion_;
};

// What ended the process: an exception's name and description, or a signal's
// text and "NULL"; and the call stack, innermost first.
class ZoACMException : public platform::KeyedCoding {
public:
    static constexpr const char* kClassName = "ZoACMException";
    static constexpr const char* kTypeKey = "EXCEPTION_TYPE";
    static constexpr const char* kDescKey = "EXCEPTION_CODES";
    static constexpr const char* kCallStackKey = "CALL_STACK";

    ZoACMException() = default;
    ZoACMException(ZoACrashText type, ZoACrashText desc, ZoACrashCallStack callStack = {})
        : strType_(std::move(type)), strDesc_(std::move(desc)), arrCallStack_(std::move(callStack)) {}

    const ZoACrashText& strType() const { return strType_; }
    void setStrType(ZoACrashText value) { strType_ = std::move(value); }
    const ZoACrashText& strDesc() const { return strDesc_; }
    void setStrDesc(ZoACrashText value) { strDesc_ = std::move(value); }
    const ZoACrashCallStack& arrCallStack() const { return arrCallStack_; }
    void setArrCallStack(ZoACrashCallStack value) { arrCallStack_ = std::move(value); }

    std::string description() const;

    std::string archiveClassName() const override { return kClassName; }
    platform::Value encodeWithCoder() const override;
    static std::shared_ptr<ZoACMException> decode(const platform::Value& fields);

private:
    ZoACrashText strType_;
    ZoACrashText strDesc_;
    ZoACrashCallStack arrCallStack_;
};

class ZoACrashMessage : public platform::KeyedCoding {
public:
    static constexpr const char* kClassName = "ZoACrashMessage";
    static constexpr const char* kStateKey = "STATE";
    static constexpr const char* kAppInfoKey = "APP_INFO";
    static constexpr const char* kExceptionKey = "EXCEPTION";
    // What the getters answer for a missing or empty value.
    static constexpr const char* kNone = "NULL";
    // How a missing part or text is written in a report text.
    static constexpr const char* kMissingText = "(null)";

    ZoACrashMessage() = default;
    ZoACrashMessage(std::shared_ptr<ZoACMState> state, std::shared_ptr<ZoACMAppInfo> appInfo,
                    std::shared_ptr<ZoACMException> exception)
        : objState_(std::move(state)), objAppInfo_(std::move(appInfo)), objException_(std::move(exception)) {}

    const std::shared_ptr<ZoACMState>& objState() const { return objState_; }
    void setObjState(std::shared_ptr<ZoACMState> value) { objState_ = std::move(value); }
    const std::shared_ptr<ZoACMAppInfo>& objAppInfo() const { return objAppInfo_; }
    void setObjAppInfo(std::shared_ptr<ZoACMAppInfo> value) { objAppInfo_ = std::move(value); }
    const std::shared_ptr<ZoACMException>& objException() const { return objException_; }
    void setObjException(std::shared_ptr<ZoACMException> value) { objException_ = std::move(value); }

    double getLuanchTime() const;
    double getCrashTime() const;
    // The exception's type (description) when it is a non-empty text, else
    // "NULL".
    std::string getCrashType() const;
    std::string getCrashDesc() const;
    // The whole report text: the app-info text, the exception text and the
    // state text, joined without separators.
    std::string getCrashInfomation() const;
    // The time stamps as UTC texts, "NULL" for a time of 0 or less.
    std::string getLuanchTimeString() const;
    std::string getCrashTimeString() const;
    // Every call-stack line followed by " \n", or "NULL" when there is none.
    std::string getCrashCallstack() const;

    std::string archiveClassName() const override { return kClassName; }
    platform::Value encodeWithCoder() const override;
    static std::shared_ptr<ZoACrashMessage> decode(const platform::Value& fields);

    // Makes the four record classes known to the keyed unarchiver (once).
    static void registerArchiveClasses();

private:
    std::shared_ptr<ZoACMState> objState_;
    std::shared_ptr<ZoACMAppInfo> objAppInfo_;
    std::shared_ptr<ZoACMException> objException_;
};

// The platform's text form of an array of texts: "(", one element per line
// indented by four spaces and separated by commas, ")"; elements that hold
// anything but letters, digits and "_$+/:.-" are quoted, with backslash,
// double quote and control characters escaped. A missing array is "(null)".
std::string ZoACrashArrayDescription(const ZoACrashCallStack& lines);

// Archives the message to the crash file, replacing any earlier one; does
// nothing for a missing message or when the crash file has no path.
void write_crash_file(const std::shared_ptr<ZoACrashMessage>& message);
