#include "diagnostics/ZoAnalyticsSDK/ZoStatCrashController.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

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

void publishSignalRecord(std::unique_ptr<ZoACrashSignalRecord> record) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::unique_ptr<ZoACrashSignalRecord>>();
    std::lock_guard lock(mutex);
    gSignalRecord.store(record.get());
    if (record) kept->push_back(std::move(record));
}

// 0: no handler at work; 1: a handler is writing a record; 2: a signal
// handler has written its record and the process is ending.
std::atomic<int> gHandling{0};

std::string demangled(const char* name) {
    if (!name) return "unknown";
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && readable) ? std::string(readable) : std::string(name);
    std::free(readable);
    return out;
}

double wholeSecondsNow() { return std::floor(platform::now()); }

[[noreturn]] void terminateHandler() {
    if (std::exception_ptr exception = std::current_exception()) exceptionHandler(exception);
    std::abort();
}

void giveThreadAlternateStack() {
    thread_local bool given = false;
    if (given) return;
    std::size_t wanted = kAlternateStackBytes;
#ifdef _SC_SIGSTKSZ
    const long minimum = sysconf(_SC_SIGSTKSZ);
    if (minimum > 0) wanted = std::max(wanted, static_cast<std::size_t>(minimum));
#endif
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= wanted) {
        given = true;
        return;
    }
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* memory = mmap(nullptr, wanted + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        platform::log::warning(kLogTag, "No alternate signal stack could be made");
        return;
    }
    // A guard page below the stack turns an overflow into a fault.
    mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = wanted;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, wanted + page);
        platform::log::warning(kLogTag, "The alternate signal stack could not be set");
        return;
    }
    given = true;
}

// Ends the process by `signalNumber` with its default action.
void dieOf(int signalNumber) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signalNumber, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signalNumber);
    // A fault that raise could not end comes back when the handler returns
    // and then meets the default action.
}

}  // namespace

// ---- the handlers

void signalHandler(int signalNumber, siginfo_t*, void*) {
    int idle = 0;
    if (gHandling.compare_exchange_strong(idle, 1)) {
        if (const ZoACrashSignalRecord* record = gSignalRecord.load()) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            record->state().setNCrashTime(static_cast<double>(now.tv_sec));
            void* frames[ZoACrashUtil::kMaxFrames];
            const int count = backtrace(frames, ZoACrashUtil::kMaxFrames);
            record->write(signalNumber, frames, count);
        }
        gHandling.store(2);
    } else {
        // Another thread is writing its record: give it time to finish
        // before this signal ends the process.
        for (int waited = 0; waited < 200 && gHandling.load() == 1; ++waited) {
            const timespec pause{0, 10'000'000};
            nanosleep(&pause, nullptr);
        }
    }
    dieOf(signalNumber);
}

void exceptionHandler(std::exception_ptr exception) {
    if (!exception) return;
    int idle = 0;
    if (!gHandling.compare_exchange_strong(idle, 1)) return;
    try {
        if (auto state = ZoStatCrashController::getCrashState()) state->setNCrashTime(wholeSecondsNow());
        std::string type;
        std::optional<std::string> desc;
        try {
            std::rethrow_exception(exception);
        } catch (const std::exception& e) {
            type = demangled(typeid(e).name());
            desc = e.what();
        } catch (...) {
            const std::type_info* thrown = abi::__cxa_current_exception_type();
            type = demangled(thrown ? thrown->name() : nullptr);
        }
        ZoStatCrashController::saveCrashInfoWithType(type, desc, std::nullopt);
    } catch (...) {
        // Nothing more can be recorded; the process ends all the same.
    }
    gHandling.store(0);
}

// ---- ZoStatCrashController

std::shared_ptr<ZoStatCrashController> ZoStatCrashController::shareSingletion() {
    return platform::Context::current()->instance<ZoStatCrashController>([] {
        auto controller = std::shared_ptr<ZoStatCrashController>(new ZoStatCrashController());
        controller->state_ = std::make_shared<ZoACMState>();
        controller->state_->setNAppRunTime(wholeSecondsNow());
        controller->init();
        return controller;
    });
}

std::shared_ptr<ZoACMState> ZoStatCrashController::getCrashState() {
    auto controller = platform::Context::current()->find<ZoStatCrashController>();
    return controller ? controller->state_ : nullptr;
}

void ZoStatCrashController::init() {
    // Runs while the context makes the controller, with the run state already made.
    const std::weak_ptr<ZoACMState> state = state_;
    auto& center = platform::NotificationCenter::defaultCenter();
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
    platform::NotificationCenter::defaultCenter().removeObserver(static_cast<const void*>(this));
}

void ZoStatCrashController::saveCrashInfoWithType(const std::optional<std::string>& type,
                                                  const std::optional<std::string>& desc,
                                                  const std::optional<std::vector<std::string>>& callstack) {
    auto exception = std::make_shared<ZoACMException>(
        type, desc, callstack && !callstack->empty() ? *callstack : ZoACrashUtil::currentCallStack());
    auto message =
        std::make_shared<ZoACrashMessage>(getCrashState(), std::make_shared<ZoACMAppInfo>(), std::move(exception));
    write_crash_file(message);
}

const std::vector<int>& ZoStatCrashController::handledSignals() {
    static const std::vector<int> signals = {
        SIGQUIT, SIGILL, SIGTRAP,
#ifdef SIGEMT
        SIGEMT,
#endif
        SIGFPE,  SIGBUS, SIGSEGV, SIGSYS, SIGPIPE, SIGALRM, SIGXCPU, SIGXFSZ,
    };
    return signals;
}

void ZoStatCrashController::installExceptionHandler() {
    ZoACrashUtil::prepareCallStackCapture();
    ZoACrashMessage::registerArchiveClasses();

    auto record = ZoACrashSignalRecord::prepare(getCrashState(), ZoACMAppInfo(),
                                                ZoACrashReportStore::shareSingletion()->getPath());
    if (!record) platform::log::warning(kLogTag, "A fatal signal will leave no crash record");
    publishSignalRecord(std::move(record));

    giveThreadAlternateStack();
    std::set_terminate(terminateHandler);

    struct sigaction action {};
    action.sa_sigaction = signalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // One record at a time on a thread: the caught signals wait while a
    // handler runs, and a fault inside the handler ends the process at once.
    sigemptyset(&action.sa_mask);
    for (int signalNumber : handledSignals()) sigaddset(&action.sa_mask, signalNumber);
    for (int signalNumber : handledSignals()) {
        if (sigaction(signalNumber, &action, nullptr) != 0) {
            platform::log::warning(kLogTag, "The handler of signal " + std::to_string(signalNumber) +
                                                " could not be installed");
        }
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
    ZoACrashReportUpload::shareSingletion()->sendCrashReport(message, weak_from_this());
}

void ZoStatCrashController::crashReportDidFinish(ZoACrashReportUpload*, std::int32_t state) {
    if (state == 0) deleteCrashReport();
}
