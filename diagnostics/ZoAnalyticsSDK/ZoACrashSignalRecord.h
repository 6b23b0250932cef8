#pragma once

#include <memory>
#include <string>
#include <vector>

class ZoACMAppInfo;
class ZoACMState;

// The crash record of a fatal signal, prepared when the handlers are
// installed so that the signal handler only fills in what it learns at the
// crash: the run state, the signal and the call stack.
//
// The archive is laid out once, with the normal archiver, around markers
// that stand for those values; write() then sends the fixed pieces and the
// values to a new file with plain system calls (open, write, fsync, close,
// rename), allocating nothing and taking no lock, and moves it over the crash
// file, so a reader finds the previous record or the whole new one.
class ZoACrashSignalRecord {
public:
    // nullptr when the path is empty or the archive cannot be laid out.
    static std::unique_ptr<ZoACrashSignalRecord> prepare(std::shared_ptr<ZoACMState> state,
                                                         const ZoACMAppInfo& appInfo,
                                                         std::string path);

    const std::string& path() const { return path_; }
    // The run state whose fields the record takes at the crash.
    ZoACMState& state() const { return *state_; }

    // Async-signal-safe. Writes the record of `signalNumber` with the given
    // return addresses as its call stack; answers whether the crash file was
    // replaced.
    bool write(int signalNumber, void* const* frames, int frameCount) const;

    // Markers of the values filled in at the crash.
    enum class Slot { AppActive, LaunchNum, OutOfMemoryNum, AppRunTime, CrashTime, Type, CallStack };

    // The highest signal number whose type text is prepared.
    static constexpr int kMaxSignal = 64;

private:
    ZoACrashSignalRecord() = default;

    std::shared_ptr<ZoACMState> state_;
    std::string path_;
    std::string temporaryPrefix_;
    // pieces_[0], slot 0, pieces_[1], slot 1, ..., pieces_[n].
    std::vector<std::string> pieces_;
    std::vector<Slot> slots_;
    // The JSON text of each signal's type, by signal number.
    std::vector<std::string> typeTexts_;
};
