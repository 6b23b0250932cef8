/*
 * Turns crash records into report text and archive fields, and rebuilds them from those fields. On
 * the way out, write_crash_file encodes a message, which encodes its state, app-info and exception
 * parts in turn, and archives the result to the store's path. On the way back, the unarchiver
 * calls the decoders that registerArchiveClasses installed, so registration must come before any
 * read. Absent fields are tolerated and keep their defaults, but one field of the wrong kind makes
 * its record null, and a null part makes the whole message null. The report text is produced by
 * the description methods and is not parsed back here.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoACrashMessage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "diagnostics/ZoAnalyticsSDK/ZoACrashReportStore.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatDateUtil.h"
#include "platform/Bundle.h"
#include "platform/DeviceFacts.h"
#include "platform/Log.h"
#include "platform/Process.h"

namespace {

constexpr const char* kLogTag = "crash";

// Only an absent text becomes "(null)"; a present but empty one stays empty, so the two can be
// told apart in the report.
std::string orMissing(const ZoACrashText& text) {
    return text ? *text : std::string(ZoACrashMessage::kMissingText);
}

// "%@:%@ \n"
void appendLine(std::string& out, const char* key, const std::string& value) {
    // The value goes in unescaped, so a call stack spreads over several lines. Key LAUNCH_NUM with
    // value 3 gives "LAUNCH_NUM:3 " and a line feed.
    out += key;
    out += ':';
    out += value;
    out += " \n";
}

// An absent text leaves its key out altogether, which decodeText reads back as absent; an empty
// text is stored, so the difference survives a round trip.
void encodeText(platform::Value& fields, const char* key, const ZoACrashText& text) {
    if (text) fields.set(key, *text);
}

// A text field: none when absent; false when present and not a text.
bool decodeText(const platform::Value& fields, const char* key, ZoACrashText& out) {
    const platform::Value* value = fields.find(key);
    if (!value || value->isNull()) return true;
    if (!value->isString()) return false;
    out = *value->asString();
    return true;
}

// An absent or null number returns true and leaves out untouched, so the caller's initial value
// acts as the default. A number outside the 32-bit range fails instead of being wrapped by the
// cast: 3000000000 is above 2147483647 and is refused.
bool decodeInt32(const platform::Value& fields, const char* key, std::int32_t& out) {
    const platform::Value* value = fields.find(key);
    if (!value || value->isNull()) return true;
    const auto number = value->asInt();
    if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
        *number > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    out = static_cast<std::int32_t>(*number);
    return true;
}

// Follows the same contract as decodeInt32, without a range check.
bool decodeDouble(const platform::Value& fields, const char* key, double& out) {
    const platform::Value* value = fields.find(key);
    if (!value || value->isNull()) return true;
    const auto number = value->asDouble();
    if (!number) return false;
    out = *number;
    return true;
}

// A nested record: none when absent; false when present and not a record of
// the expected class.
template <class T>
bool decodeRecord(const platform::Value& fields, const char* key, std::shared_ptr<T>& out) {
    const platform::Value* value = fields.find(key);
    if (!value || value->isNull()) return true;
    // The decoder for the nested class must already be registered. A null result here means the
    // part was present but unusable, which is why it is reported as failure, unlike the absent
    // part above.
    out = platform::KeyedUnarchiver::decodeObjectOfClass<T>(*value);
    return out != nullptr;
}

std::string architectureName() {
    const std::string architecture = platform::DeviceFacts::shared()->architecture();
    return architecture.empty() ? std::string(ZoACMAppInfo::kUnknownCodeType) : architecture;
}

// A missing bundle, a missing key and a value that is not a text all give an absent text, so
// callers need no checks of their own.
ZoACrashText infoText(const platform::Bundle* bundle, const char* key) {
    if (!bundle) return std::nullopt;
    const platform::Value value = bundle->objectForInfoDictionaryKey(key);
    if (!value.isString()) return std::nullopt;
    return *value.asString();
}

// True when the text needs quotes, which is as soon as one character falls outside the plain set.
// An empty text needs them too, or its line in the array would show nothing.
bool quotable(const std::string& text) {
    if (text.empty()) return true;
    for (unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '$' || c == '+' || c == '/' || c == ':' || c == '.' ||
                           c == '-';
        if (!plain) return true;
    }
    return false;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    // Reading bytes as unsigned keeps those of 0x80 and above, such as parts of UTF-8 characters,
    // out of the control-character test below; they are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    // Always three octal digits, so a following digit cannot be taken as part of
                    // the escape: byte 27 becomes \033. That is four characters and the
                    // terminator, which fits the buffer.
                    std::snprintf(escaped, sizeof escaped, "\\%03o", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

// ---- ZoACMState

std::string ZoACMState::description() const {
    // The leading line feed makes this block start on its own line when getCrashInfomation joins
    // the parts. Each getter is a separate atomic load, so the block is not one consistent
    // snapshot if another thread is changing the state.
    std::string out = "\n";
    appendLine(out, kAppActiveKey, blnAppActive() ? "YES" : "NO");
    char number[64];
    std::snprintf(number, sizeof number, "%d", nLaunchNum());
    appendLine(out, kLaunchNumKey, number);
    std::snprintf(number, sizeof number, "%d", nOutOfMemoryNum());
    appendLine(out, kOutOfMemoryNumKey, number);
    // Times are printed with six decimals, so 1700000000 appears as 1700000000.000000.
    std::snprintf(number, sizeof number, "%f", nAppRunTime());
    appendLine(out, kAppRunTimeKey, number);
    std::snprintf(number, sizeof number, "%f", nCrashTime());
    appendLine(out, kCrashTimeKey, number);
    return out;
}

platform::Value ZoACMState::encodeWithCoder() const {
    platform::Value fields = platform::Value::dictionary();
    fields.set(kAppActiveKey, platform::Value(blnAppActive()));
    fields.set(kLaunchNumKey, platform::Value(nLaunchNum()));
    fields.set(kOutOfMemoryNumKey, nOutOfMemoryNum());
    fields.set(kAppRunTimeKey, platform::Value(nAppRunTime()));
    fields.set(kCrashTimeKey, platform::Value(nCrashTime()));
    return fields;
}

std::shared_ptr<ZoACMState> ZoACMState::decode(const platform::Value& fields) {
    auto state = std::make_shared<ZoACMState>();
    // An absent flag leaves the default of false; a present one that does not convert to a boolean
    // rejects the whole state.
    if (const platform::Value* active = fields.find(kAppActiveKey); active && !active->isNull()) {
        const auto value = active->asBool();
        if (!value) return nullptr;
        state->setBlnAppActive(*value);
    }
    // The atomic fields cannot be bound to the plain references the helpers fill, so the numbers
    // go through locals. The zeros are what an absent field ends up as.
    std::int32_t launchNum = 0;
    std::int32_t outOfMemoryNum = 0;
    double runTime = 0;
    double crashTime = 0;
    if (!decodeInt32(fields, kLaunchNumKey, launchNum) ||
        !decodeInt32(fields, kOutOfMemoryNumKey, outOfMemoryNum) ||
        !decodeDouble(fields, kAppRunTimeKey, runTime) || !decodeDouble(fields, kCrashTimeKey, crashTime)) {
        return nullptr;
    }
    state->setNLaunchNum(launchNum);
    state->setNOutOfMemoryNum(outOfMemoryNum);
    state->setNAppRunTime(runTime);
    state->setNCrashTime(crashTime);
    return state;
}

// ---- ZoACMAppInfo

ZoACMAppInfo::ZoACMAppInfo() {
    // Gathers the facts from the running process, so this constructor is for a record made in the
    // process being described; decode uses the Blank one instead. strDeviceAppHash_ is not filled
    // here and stays absent until its setter is called.
    const auto bundle = platform::Bundle::mainBundle();
    const std::string pid = std::to_string(platform::process::id());
    strID_ = ZoStatCoreParam::getDeviceID();
    strMachine_ = ZoStatCoreParam::getSysCTL("hw.machine");
    strProcess_ = platform::process::name() + " [" + pid + "]";
    if (bundle) {
        const ZoACrashText executable = infoText(bundle.get(), platform::Bundle::kExecutableKey);
        std::string path = bundle->bundlePath();
        if (executable && !executable->empty()) {
            // Adds the separator only when it is needed: "/Apps/Demo.app" and "Demo" give
            // "/Apps/Demo.app/Demo". Without an executable name the path is the bundle's own, and
            // without a bundle it stays absent.
            if (!path.empty() && path.back() != '/') path += '/';
            path += *executable;
        }
        strPath_ = path;
    }
    strIdentifier_ = infoText(bundle.get(), platform::Bundle::kIdentifierKey);
    // Short version first, then the build version in parentheses, as in "2.1 (57)". With neither
    // known the text is "(null) ((null))", so this field is present even without a bundle.
    strVersion_ = orMissing(infoText(bundle.get(), platform::Bundle::kShortVersionKey)) + " (" +
                  orMissing(infoText(bundle.get(), platform::Bundle::kVersionKey)) + ")";
    strCodeType_ = architectureName();
    strParentProcess_ = ZoStatCoreParam::getProcessName() + " [" + pid + "]";
    const auto facts = platform::DeviceFacts::shared();
    strOSVerion_ = facts->systemName() + " " + facts->systemVersion() + " (" +
                   ZoStatCoreParam::getSysCTL("kern.osversion") + ")";
    strReportVersion_ = kReportVersion;
}

std::string ZoACMAppInfo::description() const {
    std::string out = "\n";
    appendLine(out, kIDKey, orMissing(strID_));
    appendLine(out, kDeviceAppHashKey, orMissing(strDeviceAppHash_));
    appendLine(out, kMachineKey, orMissing(strMachine_));
    appendLine(out, kProcessKey, orMissing(strProcess_));
    appendLine(out, kPathKey, orMissing(strPath_));
    appendLine(out, kIdentifierKey, orMissing(strIdentifier_));
    appendLine(out, kVersionKey, orMissing(strVersion_));
    appendLine(out, kCodeTypeKey, orMissing(strCodeType_));
    appendLine(out, kParentProcessKey, orMissing(strParentProcess_));
    appendLine(out, kOSVersionKey, orMissing(strOSVerion_));
    appendLine(out, kReportVersionKey, orMissing(strReportVersion_));
    return out;
}

platform::Value ZoACMAppInfo::encodeWithCoder() const {
    platform::Value fields = platform::Value::dictionary();
    encodeText(fields, kIDKey, strID_);
    encodeText(fields, kDeviceAppHashKey, strDeviceAppHash_);
    encodeText(fields, kMachineKey, strMachine_);
    encodeText(fields, kProcessKey, strProcess_);
    encodeText(fields, kPathKey, strPath_);
    encodeText(fields, kIdentifierKey, strIdentifier_);
    encodeText(fields, kVersionKey, strVersion_);
    encodeText(fields, kCodeTypeKey, strCodeType_);
    encodeText(fields, kParentProcessKey, strParentProcess_);
    encodeText(fields, kOSVersionKey, strOSVerion_);
    encodeText(fields, kReportVersionKey, strReportVersion_);
    return fields;
}

std::shared_ptr<ZoACMAppInfo> ZoACMAppInfo::decode(const platform::Value& fields) {
    // Starting from Blank matters: the default constructor would fill absent fields with the facts
    // of the process that reads the file, such as its own process id, and mix them into the record
    // of the one that crashed.
    auto info = std::make_shared<ZoACMAppInfo>(Blank{});
    // The chain stops at the first field of the wrong kind, and the partly filled record is then
    // dropped.
    const bool ok = decodeText(fields, kIDKey, info->strID_) &&
                    decodeText(fields, kDeviceAppHashKey, info->strDeviceAppHash_) &&
                    decodeText(fields, kMachineKey, info->strMachine_) &&
                    decodeText(fields, kProcessKey, info->strProcess_) &&
                    decodeText(fields, kPathKey, info->strPath_) &&
                    decodeText(fields, kIdentifierKey, info->strIdentifier_) &&
                    decodeText(fields, kVersionKey, info->strVersion_) &&
                    decodeText(fields, kCodeTypeKey, info->strCodeType_) &&
                    decodeText(fields, kParentProcessKey, info->strParentProcess_) &&
                    decodeText(fields, kOSVersionKey, info->strOSVerion_) &&
                    decodeText(fields, kReportVersionKey, info->strReportVersion_);
    return ok ? info : nullptr;
}

// ---- ZoACMException

std::string ZoACrashArrayDescription(const ZoACrashCallStack& lines) {
    // A missing array and an empty one differ: the first gives "(null)", the second an opening and
    // a closing parenthesis on two lines.
    if (!lines) return ZoACrashMessage::kMissingText;
    std::string out = "(";
    for (std::size_t i = 0; i < lines->size(); ++i) {
        const std::string& line = (*lines)[i];
        out += "\n    ";
        // For the lines "main+4" and "a b", the first is written bare because all its characters
        // are plain, while the space in the second forces quotes.
        out += quotable(line) ? quoted(line) : line;
        // No comma after the last element.
        if (i + 1 < lines->size()) out += ',';
    }
    out += "\n)";
    return out;
}

std::string ZoACMException::description() const {
    std::string out = "\n";
    appendLine(out, kTypeKey, orMissing(strType_));
    appendLine(out, kDescKey, orMissing(strDesc_));
    appendLine(out, kCallStackKey, ZoACrashArrayDescription(arrCallStack_));
    return out;
}

platform::Value ZoACMException::encodeWithCoder() const {
    platform::Value fields = platform::Value::dictionary();
    encodeText(fields, kTypeKey, strType_);
    encodeText(fields, kDescKey, strDesc_);
    // A missing stack leaves the key out, while an empty one is stored as an empty list, so decode
    // can restore either.
    if (arrCallStack_) {
        platform::List lines;
        lines.reserve(arrCallStack_->size());
        for (const auto& line : *arrCallStack_) lines.emplace_back(line);
        fields.set(kCallStackKey, platform::Value(std::move(lines)));
    }
    return fields;
}

std::shared_ptr<ZoACMException> ZoACMException::decode(const platform::Value& fields) {
    auto exception = std::make_shared<ZoACMException>();
    if (!decodeText(fields, kTypeKey, exception->strType_) ||
        !decodeText(fields, kDescKey, exception->strDesc_)) {
        return nullptr;
    }
    if (const platform::Value* stack = fields.find(kCallStackKey); stack && !stack->isNull()) {
        const platform::List* list = stack->asList();
        if (!list) return nullptr;
        std::vector<std::string> lines;
        lines.reserve(list->size());
        // One element that is not a text rejects the whole exception, so a stack is never restored
        // with gaps.
        for (const auto& line : *list) {
            if (!line.isString()) return nullptr;
            lines.push_back(*line.asString());
        }
        exception->arrCallStack_ = std::move(lines);
    }
    return exception;
}

// ---- ZoACrashMessage

double ZoACrashMessage::getLuanchTime() const { return objState_ ? objState_->nAppRunTime() : 0; }

double ZoACrashMessage::getCrashTime() const { return objState_ ? objState_->nCrashTime() : 0; }

// Unlike description(), which prints an empty text as it is and a missing one as "(null)", this
// and getCrashDesc give "NULL" for both.
std::string ZoACrashMessage::getCrashType() const {
    if (objException_ && objException_->strType() && !objException_->strType()->empty()) {
        return *objException_->strType();
    }
    return kNone;
}

std::string ZoACrashMessage::getCrashDesc() const {
    if (objException_ && objException_->strDesc() && !objException_->strDesc()->empty()) {
        return *objException_->strDesc();
    }
    return kNone;
}

// Each part's description opens with a line feed, so no separator is added here. A missing part
// contributes just "(null)" with no line feed of its own.
std::string ZoACrashMessage::getCrashInfomation() const {
    return (objAppInfo_ ? objAppInfo_->description() : std::string(kMissingText)) +
           (objException_ ? objException_->description() : std::string(kMissingText)) +
           (objState_ ? objState_->description() : std::string(kMissingText));
}

std::string ZoACrashMessage::getLuanchTimeString() const {
    const double time = getLuanchTime();
    return time > 0 ? ZoStatDateUtil::stringFromTTL(time) : std::string(kNone);
}

std::string ZoACrashMessage::getCrashTimeString() const {
    const double time = getCrashTime();
    return time > 0 ? ZoStatDateUtil::stringFromTTL(time) : std::string(kNone);
}

std::string ZoACrashMessage::getCrashCallstack() const {
    std::string out;
    if (objException_ && objException_->arrCallStack()) {
        // Lines are written raw, without the quoting of ZoACrashArrayDescription. A stack with no
        // lines leaves the text empty and yields "NULL", but a single empty line still yields "
        // \n".
        for (const auto& line : *objException_->arrCallStack()) {
            out += line;
            out += " \n";
        }
    }
    return out.empty() ? std::string(kNone) : out;
}

platform::Value ZoACrashMessage::encodeWithCoder() const {
    // Missing parts are left out, and decodeRecord turns them back into null pointers, so a
    // message holding only an exception is still valid.
    platform::Value fields = platform::Value::dictionary();
    if (objState_) fields.set(kStateKey, platform::KeyedArchiver::encodeObject(*objState_));
    if (objAppInfo_) fields.set(kAppInfoKey, platform::KeyedArchiver::encodeObject(*objAppInfo_));
    if (objException_) fields.set(kExceptionKey, platform::KeyedArchiver::encodeObject(*objException_));
    return fields;
}

std::shared_ptr<ZoACrashMessage> ZoACrashMessage::decode(const platform::Value& fields) {
    auto message = std::make_shared<ZoACrashMessage>();
    // An absent part is accepted, but a damaged one discards the message, including parts already
    // decoded.
    if (!decodeRecord(fields, kStateKey, message->objState_) ||
        !decodeRecord(fields, kAppInfoKey, message->objAppInfo_) ||
        !decodeRecord(fields, kExceptionKey, message->objException_)) {
        return nullptr;
    }
    return message;
}

void ZoACrashMessage::registerArchiveClasses() {
    static std::once_flag once;
    // Callers on other threads wait until the first registration has finished, so none returns
    // with only some classes known. The three part classes are needed beside the message, because
    // decodeRecord sends nested parts through the unarchiver as well.
    std::call_once(once, [] {
        platform::KeyedUnarchiver::registerClass(ZoACMState::kClassName, [](const platform::Value& fields) {
            // All decoders return the shared base type; a null from a failed decode stays null
            // through the cast.
            return std::static_pointer_cast<platform::KeyedCoding>(ZoACMState::decode(fields));
        });
        platform::KeyedUnarchiver::registerClass(ZoACMAppInfo::kClassName, [](const platform::Value& fields) {
            return std::static_pointer_cast<platform::KeyedCoding>(ZoACMAppInfo::decode(fields));
        });
        platform::KeyedUnarchiver::registerClass(ZoACMException::kClassName,
                                                 [](const platform::Value& fields) {
                                                     return std::static_pointer_cast<platform::KeyedCoding>(
                                                         ZoACMException::decode(fields));
                                                 });
        platform::KeyedUnarchiver::registerClass(ZoACrashMessage::kClassName,
                                                 [](const platform::Value& fields) {
                                                     return std::static_pointer_cast<platform::KeyedCoding>(
                                                         ZoACrashMessage::decode(fields));
                                                 });
    });
}

void write_crash_file(const std::shared_ptr<ZoACrashMessage>& message) {
    if (!message) return;
    const std::string path = ZoACrashReportStore::shareSingletion()->getPath();
    if (path.empty()) return;
    const platform::Status written =
        platform::KeyedArchiver::archiveRootObject(platform::KeyedArchiver::encodeObject(*message), path);
    // A failed write is only logged; the function returns nothing, so callers cannot tell that no
    // record was saved.
    if (!written) platform::log::warning(kLogTag, "The crash record could not be written: " +
                                                      written.error().localizedDescription());
}
