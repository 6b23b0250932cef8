/*
 * Produces a crash archive in two stages, so that the work needing memory is over before a signal
 * arrives. prepare() encodes a record with marker texts in place of the late values, finds them in
 * the JSON and cuts the text there. write() then alternates the fixed pieces with values read from
 * the live run state, through a temporary file. The pieces, slots and type texts do not change
 * after prepare(), so write() can read them without a lock.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoACrashSignalRecord.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "diagnostics/ZoAnalyticsSDK/ZoACrashMessage.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashText.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashUtil.h"
#include "platform/CrashCapture.h"
#include "platform/KeyedArchiver.h"
#include "platform/Log.h"

namespace {

constexpr const char* kLogTag = "crash";

// Ties a slot to the placeholder text that marks its position in the archive.
struct SlotMarker {
    ZoACrashSignalRecord::Slot slot;
    const char* text;
};

// Texts no real value holds: they begin and end with a control character.
constexpr SlotMarker kMarkers[] = {
    {ZoACrashSignalRecord::Slot::AppActive, "\x01ZOCRASH:APP_ACTIVE\x01"},
    {ZoACrashSignalRecord::Slot::LaunchNum, "\x01ZOCRASH:LAUNCH_NUM\x01"},
    {ZoACrashSignalRecord::Slot::OutOfMemoryNum, "\x01ZOCRASH:OUT_OF_MEMORY_NUM\x01"},
    {ZoACrashSignalRecord::Slot::AppRunTime, "\x01ZOCRASH:APP_RUN_TIME\x01"},
    {ZoACrashSignalRecord::Slot::CrashTime, "\x01ZOCRASH:APP_CRASH_TIME\x01"},
    {ZoACrashSignalRecord::Slot::Type, "\x01ZOCRASH:EXCEPTION_TYPE\x01"},
    {ZoACrashSignalRecord::Slot::CallStack, "\x01ZOCRASH:CALL_STACK\x01"},
};

// Gives the quoted and escaped JSON form of a text, which is the form to search for in the
// archive: the control characters of a marker do not stand there as raw bytes. Empty when the text
// has no JSON form.
std::optional<std::string> jsonText(const std::string& text) {
    auto json = platform::Value(text).toJson();
    if (!json) return std::nullopt;
    return *json;
}

}  // namespace

// Allocates freely and so belongs in normal code, before any handler uses the record. A failure at
// any step gives nullptr, not a partly filled record.
std::unique_ptr<ZoACrashSignalRecord> ZoACrashSignalRecord::prepare(std::shared_ptr<ZoACMState> state,
                                                                     const ZoACMAppInfo& appInfo,
                                                                     std::string path) {
    if (!state || path.empty()) return nullptr;
    // A slot without an entry in kMarkers would give an empty value and leave no place to fill, so
    // a new slot needs a marker there as well as a case in write().
    const auto marker = [](Slot slot) {
        for (const auto& m : kMarkers) {
            if (m.slot == slot) return platform::Value(m.text);
        }
        return platform::Value();
    };

    // Texts stand here even for the boolean and the numbers. The search later covers the quotes
    // too, so a quoted marker is replaced as a whole by a bare true or 12.
    platform::Value stateFields = platform::Value::dictionary();
    stateFields.set(ZoACMState::kAppActiveKey, marker(Slot::AppActive));
    stateFields.set(ZoACMState::kLaunchNumKey, marker(Slot::LaunchNum));
    stateFields.set(ZoACMState::kOutOfMemoryNumKey, marker(Slot::OutOfMemoryNum));
    stateFields.set(ZoACMState::kAppRunTimeKey, marker(Slot::AppRunTime));
    stateFields.set(ZoACMState::kCrashTimeKey, marker(Slot::CrashTime));

    platform::Value exceptionFields = platform::Value::dictionary();
    exceptionFields.set(ZoACMException::kTypeKey, marker(Slot::Type));
    // The description is fixed now and has no slot, as a signal brings no description of its own.
    exceptionFields.set(ZoACMException::kDescKey, ZoACrashMessage::kNone);
    exceptionFields.set(ZoACMException::kCallStackKey, marker(Slot::CallStack));

    platform::Value messageFields = platform::Value::dictionary();
    messageFields.set(ZoACrashMessage::kStateKey,
                      platform::KeyedArchiver::encodeRecord(ZoACMState::kClassName, std::move(stateFields)));
    // The application's details are encoded now; later changes to appInfo do not reach the record,
    // unlike those to the run state.
    messageFields.set(ZoACrashMessage::kAppInfoKey, platform::KeyedArchiver::encodeObject(appInfo));
    messageFields.set(ZoACrashMessage::kExceptionKey,
                      platform::KeyedArchiver::encodeRecord(ZoACMException::kClassName, std::move(exceptionFields)));
    const platform::Value root =
        platform::KeyedArchiver::encodeRecord(ZoACrashMessage::kClassName, std::move(messageFields));

    const auto data = platform::KeyedArchiver::archivedDataWithRootObject(root);
    if (!data) {
        platform::log::warning(kLogTag, "The crash record could not be laid out: " +
                                            data.error().localizedDescription());
        return nullptr;
    }
    const std::string text(data->begin(), data->end());

    // Where each marker stands; each must stand exactly once.
    std::vector<std::pair<std::size_t, SlotMarker>> found;
    std::vector<std::size_t> lengths;
    for (const auto& m : kMarkers) {
        const auto quoted = jsonText(m.text);
        if (!quoted) return nullptr;
        const std::size_t at = text.find(*quoted);
        // A marker that is absent would leave its value out, and one that stands twice would leave
        // a placeholder in the finished file. Either way the layout is given up.
        if (at == std::string::npos || text.find(*quoted, at + 1) != std::string::npos) {
            platform::log::warning(kLogTag, "The crash record could not be laid out");
            return nullptr;
        }
        found.push_back({at, SlotMarker{m.slot, m.text}});
        lengths.push_back(quoted->size());
    }
    // The archive need not keep the order of kMarkers, so the indexes are sorted by position.
    // Sorting indexes keeps found and lengths in step with each other.
    std::vector<std::size_t> order(found.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return found[a].first < found[b].first; });

    // The constructor is private, which std::make_unique could not call.
    std::unique_ptr<ZoACrashSignalRecord> record(new ZoACrashSignalRecord());
    std::size_t from = 0;
    // Cuts the text around the markers. With M and N as quoted markers, {"a":M,"b":N} gives the
    // pieces {"a": and ,"b": and } with two slots between them. There is always one piece more
    // than there are slots.
    for (std::size_t i : order) {
        record->pieces_.push_back(text.substr(from, found[i].first - from));
        record->slots_.push_back(found[i].second.slot);
        from = found[i].first + lengths[i];
    }
    record->pieces_.push_back(text.substr(from));

    // Building a type text allocates, so the texts for 0 to 64 are made here, 65 in all, and the
    // handler only picks one by index.
    record->typeTexts_.resize(kMaxSignal + 1);
    for (int number = 0; number <= kMaxSignal; ++number) {
        const auto type = jsonText(ZoACrashUtil::signalString(number));
        if (!type) return nullptr;
        record->typeTexts_[static_cast<std::size_t>(number)] = *type;
    }
    record->state_ = std::move(state);
    // Must come before the next line, which moves the path away.
    record->temporaryPrefix_ = path + ".signal-";
    record->path_ = std::move(path);
    return record;
}

// Every exit before the final rename leaves the previous crash file as it was. The caller must
// supply at least frameCount readable entries in frames.
bool ZoACrashSignalRecord::write(int signalNumber, void* const* frames, int frameCount) const {
    // "<crash file>.signal-<pid>", in the same folder so the rename is atomic.
    char temporary[4096];
    {
        ZoACrashTextWriter name(temporary, sizeof temporary);
        name.append(temporaryPrefix_);
        char digits[24];
        int count = 0;
        // The digits come out lowest first and are appended in reverse: 1234 is stored as 4, 3, 2,
        // 1. The limit of 20 keeps the count within the array.
        for (long pid = static_cast<long>(platform::crash::processId()); pid > 0 && count < 20; pid /= 10) {
            digits[count++] = static_cast<char>('0' + pid % 10);
        }
        while (count > 0) {
            const char digit[1] = {digits[--count]};
            name.append(std::string_view(digit, 1));
        }
        // The writer drops what does not fit without saying so, so a full buffer counts as a cut
        // name. The longest name accepted is 4094 bytes; a cut one could point at some other file.
        if (name.finish() + 1 >= sizeof temporary) return false;
    }

    platform::crash::SignalSafeFile file(temporary);
    if (!file.isOpen()) return false;
    ZoACrashFileWriter out(file);
    // Each round writes one fixed piece and the value that follows it; the last piece has no value
    // and is written after the loop.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        out.append(pieces_[i]);
        switch (slots_[i]) {
            case Slot::AppActive: out.append(state_->blnAppActive() ? "true" : "false"); break;
            case Slot::LaunchNum: out.appendDecimal(state_->nLaunchNum()); break;
            case Slot::OutOfMemoryNum: out.appendDecimal(state_->nOutOfMemoryNum()); break;
            case Slot::AppRunTime: out.appendDouble(state_->nAppRunTime()); break;
            case Slot::CrashTime: out.appendDouble(state_->nCrashTime()); break;
            case Slot::Type:
                // The prepared texts already carry their quotes. The range check also keeps a
                // negative number from indexing the vector.
                if (signalNumber >= 0 && signalNumber <= kMaxSignal) {
                    out.append(typeTexts_[static_cast<std::size_t>(signalNumber)]);
                } else {
                    // Beyond every signal this system has: no text to append.
                    out.append("\"");
                    // Number 70 gives "signal:70 -->" in quotes. The prefix and the arrow hold
                    // nothing that JSON escapes, so they go out as they are.
                    out.append(ZoACrashUtil::kSignalPrefix);
                    out.appendDecimal(signalNumber);
                    out.append(ZoACrashUtil::kSignalArrow);
                    out.append("\"");
                }
                break;
            case Slot::CallStack: {
                // A frame count of zero or less gives an empty array, which is still valid JSON.
                out.append("[");
                char line[ZoACrashUtil::kMaxLineBytes];
                for (int i = 0; i < frameCount; ++i) {
                    if (i > 0) out.append(",");
                    const std::size_t length = ZoACrashUtil::callStackLine(frames[i], line, sizeof line);
                    // callStackLine has replaced invalid bytes of the names, which meets
                    // appendJsonString's need for valid UTF-8.
                    out.appendJsonString(std::string_view(line, length));
                }
                out.append("]");
                break;
            }
        }
    }
    out.append(pieces_.back());
    bool ok = out.flush();
    // The close stands on the left of the && so that it runs even when the flush failed.
    ok = file.syncAndClose() && ok;
    if (!ok) {
        platform::crash::SignalSafeFile::remove(temporary);
        return false;
    }
    // The rename comes only after the contents were synced, so the crash file's name never moves
    // to a record still waiting to be written.
    return platform::crash::SignalSafeFile::replace(temporary, path_.c_str());
}
