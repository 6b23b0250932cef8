/*
 * Writes a crash record when the process is about to die and later hands a pending record to the
 * uploader. A fatal signal reaches signalHandler, which fills in and writes a record prepared
 * beforehand and published through an atomic pointer. An uncaught C++ exception reaches
 * exceptionHandler through the terminate handler and has its record built on the spot. Both paths
 * must first claim gHandling, so they do not write at the same time. Neither path is active until
 * installExceptionHandler has run, and the run state they stamp with the crash time belongs to the
 * shared controller.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoStatCrashController.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "diagnostics/ZoAnalyticsSDK/ZoACrashMessage.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashReportStore.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashSignalRecord.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashUtil.h"
#include "platform/ApplicationNotifications.h"
#include "platform/Clock.h"
#include "platform/Context.h"
#include "platform/CrashCapture.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

namespace {

constexpr const char* kLogTag = "crash";

// The alternate signal stack given to a thread that installs the handlers.
constexpr std::size_t kAlternateStackBytes = 256 * 1024;


// The record the signal handler writes. Records are never freed (not even
// at exit): a handler on another thread may be reading the one a new
// installation replaces. Installations are rare, so they are simply kept.
std::atomic<const ZoACrashSignalRecord*> gSignalRecord{nullptr};

// A null record is published too: signalHandler then skips the writing and just lets the process
// die of the signal.
void publishSignalRecord(std::unique_ptr<ZoACrashSignalRecord> record) {
    static std::mutex mutex;
    // Allocated with new and not deleted, so static destruction at exit does not take the records
    // away from a handler still using them.
    static auto* kept = new std::vector<std::unique_ptr<ZoACrashSignalRecord>>();
    std::lock_guard lock(mutex);
    // The raw pointer has to be taken before the move below, which leaves record null.
    gSignalRecord.store(record.get());
    if (record) kept->push_back(std::move(record));
}

// 0: no handler at work; 1: a handler is writing a record; 2: a signal
// handler has written its record and the process is ending.
std::atomic<int> gHandling{0};

// Drops the fraction, so 1000.9 becomes 1000.
double wholeSecondsNow() { return std::floor(platform::now()); }

[[noreturn]] void terminateHandler() {
    // Terminate can also be called with no exception in flight; current_exception is then null,
    // and the process aborts without a new record.
    if (std::exception_ptr exception = std::current_exception()) exceptionHandler(exception);
    std::abort();
}

}  // namespace

// ---- the handlers

void signalHandler(int signalNumber) {
    int idle = 0;
    // Only the change from 0 to 1 wins the claim. On failure the exchange puts the value it found
    // into idle, which is not read again.
    if (gHandling.compare_exchange_strong(idle, 1)) {
        if (const ZoACrashSignalRecord* record = gSignalRecord.load()) {
            record->state().setNCrashTime(platform::crash::wallClockSecondsNow());
            // A fixed array on the stack, because the signal may have interrupted the allocator
            // and a heap allocation here could deadlock.
            void* frames[ZoACrashUtil::kMaxFrames];
            const int count = platform::crash::captureCallStack(frames, ZoACrashUtil::kMaxFrames);
            record->write(signalNumber, frames, count);
        }
        // The value stays 2 for good: waiting threads leave their loop, and later signals or
        // exceptions can no longer claim the handler and replace this record.
        gHandling.store(2);
    } else {
        // Another thread is writing its record: give it time to finish
        // before this signal ends the process.
        for (int waited = 0; waited < 200 && gHandling.load() == 1; ++waited) {
            // 200 rounds of 10 ms bound the wait to about 2 seconds. The bound also covers a
            // signal raised on the very thread that holds the claim, which cannot finish while it
            // waits here.
            platform::crash::pauseMilliseconds(10);
        }
    }
    platform::crash::dieOf(signalNumber);
}

// Claims gHandling, stamps the crash time, rethrows the exception to learn its type and text, and
// saves the record. If a handler already holds the claim or a signal has been dealt with, it
// returns without recording.
void exceptionHandler(std::exception_ptr exception) {
    if (!exception) return;
    int idle = 0;
    if (!gHandling.compare_exchange_strong(idle, 1)) return;
    try {
        // The time goes into the shared run state before the message is built from that state.
        // Without a controller there is no state to stamp, but the record is still attempted.
        if (auto state = ZoStatCrashController::getCrashState()) state->setNCrashTime(wholeSecondsNow());
        std::string type;
        std::optional<std::string> desc;
        try {
            // An exception_ptr gives no access to its object, so it is thrown again and sorted by
            // the catch clauses.
            std::rethrow_exception(exception);
        } catch (const std::exception& e) {
            // typeid on a reference to a polymorphic class gives the dynamic type, so a thrown
            // std::runtime_error is recorded under that name and not as std::exception.
            type = platform::crash::demangle(typeid(e).name());
            desc = e.what();
        } catch (...) {
            // Something like throw 42 has no what(), so desc stays empty and only the type name is
            // recorded.
            type = platform::crash::demangle(platform::crash::currentExceptionTypeName());
        }
        ZoStatCrashController::saveCrashInfoWithType(type, desc, std::nullopt);
    } catch (...) {
        // Nothing more can be recorded; the process ends all the same.
    }
    // Unlike signalHandler, this gives the claim back, so a later signal or exception can still be
    // recorded.
    gHandling.store(0);
}

// ---- ZoStatCrashController

std::shared_ptr<ZoStatCrashController> ZoStatCrashController::shareSingletion() {
    return platform::Context::current()->instance<ZoStatCrashController>([] {
        // The constructor is private, which rules out make_shared.
        auto controller = std::shared_ptr<ZoStatCrashController>(new ZoStatCrashController());
        // Must come before init, whose observers take a weak pointer to this state; with state_
        // still null they would never find one.
        controller->state_ = std::make_shared<ZoACMState>();
        controller->state_->setNAppRunTime(wholeSecondsNow());
        controller->init();
        return controller;
    });
}

std::shared_ptr<ZoACMState> ZoStatCrashController::getCrashState() {
    // Uses find and not instance, so asking for the state while handling a crash does not create a
    // controller.
    auto controller = platform::Context::current()->find<ZoStatCrashController>();
    return controller ? controller->state_ : nullptr;
}

void ZoStatCrashController::init() {
    // Runs while the context makes the controller, with the run state already made.
    const std::weak_ptr<ZoACMState> state = state_;
    auto& center = platform::NotificationCenter::defaultCenter();
    // The observers hold the state weakly and do not capture this, so one that runs after the
    // state is gone does nothing.
    center.addObserver(this, platform::kApplicationDidBecomeActiveNotification, nullptr, nullptr,
                       [state](const platform::Notification&) {
                           if (auto s = state.lock()) s->setBlnAppActive(true);
                       });
    center.addObserver(this, platform::kApplicationWillResignActiveNotification, nullptr, nullptr,
                       [state](const platform::Notification&) {
                           if (auto s = state.lock()) s->setBlnAppActive(false);
                       });
    center.addObserver(this, platform::kApplicationWillEnterForegroundNotification, nullptr, nullptr,
                       [state](const platform::Notification&) {
                           if (auto s = state.lock()) s->setNLaunchNum(s->nLaunchNum() + 1);
                       });
    center.addObserver(this, platform::kApplicationDidEnterBackgroundNotification, nullptr, nullptr,
                       [](const platform::Notification&) {});
    center.addObserver(this, platform::kApplicationWillTerminateNotification, nullptr, nullptr,
                       [](const platform::Notification&) {});
}

ZoStatCrashController::~ZoStatCrashController() {
    // Removal goes by the object's address, the same one init registered.
    platform::NotificationCenter::defaultCenter().removeObserver(static_cast<const void*>(this));
}

void ZoStatCrashController::saveCrashInfoWithType(const std::optional<std::string>& type,
                                                  const std::optional<std::string>& desc,
                                                  const std::optional<std::vector<std::string>>& callstack) {
    // An empty call stack counts as a missing one, so the current thread's stack is taken in both
    // cases.
    auto exception = std::make_shared<ZoACMException>(
        type, desc, callstack && !callstack->empty() ? *callstack : ZoACrashUtil::currentCallStack());
    auto message =
        std::make_shared<ZoACrashMessage>(getCrashState(), std::make_shared<ZoACMAppInfo>(), std::move(exception));
    write_crash_file(message);
}

const std::vector<int>& ZoStatCrashController::handledSignals() {
    using platform::crash::Signal;
    static const std::vector<int> signals = [] {
        std::vector<int> numbers;
        for (Signal signal : {Signal::Quit, Signal::IllegalInstruction, Signal::Trap, Signal::Emulator,
                              Signal::FloatingPoint, Signal::Bus, Signal::SegmentationViolation,
                              Signal::BadSystemCall, Signal::BrokenPipe, Signal::Alarm, Signal::CpuLimit,
                              Signal::FileSizeLimit}) {
            // A signal this system lacks (the emulator trap) is left out.
            if (const int number = platform::crash::signalNumber(signal); number >= 0) numbers.push_back(number);
        }
        return numbers;
    }();
    return signals;
}

// Prepares all that the handlers rely on before putting them in place, so a crash right after
// installation already finds its record.
void ZoStatCrashController::installExceptionHandler() {
    ZoACrashUtil::prepareCallStackCapture();
    ZoACrashMessage::registerArchiveClasses();

    auto record = ZoACrashSignalRecord::prepare(getCrashState(), ZoACMAppInfo(),
                                                ZoACrashReportStore::shareSingletion()->getPath());
    // A failed preparation does not stop the installation; uncaught exceptions can still be
    // recorded.
    if (!record) platform::log::warning(kLogTag, "A fatal signal will leave no crash record");
    publishSignalRecord(std::move(record));

    // After a stack overflow the normal stack has no room left for a handler, hence the separate
    // one.
    platform::crash::giveThreadAlternateStack(kAlternateStackBytes);
    std::set_terminate(terminateHandler);

    // The call returns the signals it failed to install, and each is only logged.
    for (int signalNumber : platform::crash::installSignalHandler(handledSignals(), signalHandler)) {
        platform::log::warning(kLogTag, "The handler of signal " + std::to_string(signalNumber) +
                                            " could not be installed");
    }
}

bool ZoStatCrashController::hasCrashReport() const { return ZoACrashReportStore::shareSingletion()->hasCrashFile(); }

bool ZoStatCrashController::deleteCrashReport() const {
    return ZoACrashReportStore::shareSingletion()->deleteCrashFile();
}

void ZoStatCrashController::uploadCrashReport() {
    const auto& store = ZoACrashReportStore::shareSingletion();
    if (!store->hasCrashFile()) return;
    auto message = store->getCrashMessage();
    if (!message) {
        platform::log::warning(kLogTag, "The pending crash record could not be read; it stays in place");
        return;
    }
    // The weak pointer keeps the uploader from extending the controller's life; the result comes
    // back through crashReportDidFinish.
    ZoACrashReportUpload::shareSingletion()->sendCrashReport(message, weak_from_this());
}

void ZoStatCrashController::crashReportDidFinish(ZoACrashReportUpload*, std::int32_t state) {
    if (state == 0) deleteCrashReport();
}
