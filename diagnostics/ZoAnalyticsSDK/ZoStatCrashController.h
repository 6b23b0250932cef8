#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/ZoAnalyticsSDK/ZoACrashReportUpload.h"

class ZoACMState;

// The crash capture: the process's run state, the two process-wide handlers
// (uncaught C++ exceptions and fatal signals) that write the crash record,
// and the upload of a pending record.
class ZoStatCrashController : public ZoACrashReportUploadDelegate,
                              public std::enable_shared_from_this<ZoStatCrashController> {
public:
    // The shared controller, created once (thread-safe). Creating it starts
    // the run state at the current time and observes the application's
    // life-cycle notifications; it installs no handler.
    static std::shared_ptr<ZoStatCrashController> shareSingletion();

    // The current context's run state; nullptr before its controller exists.
    static std::shared_ptr<ZoACMState> getCrashState();

    // Builds the record of an exception or a signal and writes it, replacing
    // any earlier one. Without a non-empty call stack the current thread's is
    // taken (at most 128 frames).
    static void saveCrashInfoWithType(const std::optional<std::string>& type,
                                      const std::optional<std::string>& desc,
                                      const std::optional<std::vector<std::string>>& callstack);

    // The signals whose handler writes a record: the fatal ones this system
    // has of SIGQUIT, SIGILL, SIGTRAP, SIGEMT, SIGFPE, SIGBUS, SIGSEGV,
    // SIGSYS, SIGPIPE, SIGALRM, SIGXCPU and SIGXFSZ. SIGABRT is not caught, so
    // that the abort after an uncaught exception leaves its record in place.
    static const std::vector<int>& handledSignals();

    // Installs both handlers for the rest of the process, replacing earlier
    // ones: the uncaught-exception handler (the terminate handler) and the
    // handler of the signals above, which runs on an alternate signal stack
    // (given to the calling thread here when it has none large enough).
    // Everything the signal handler writes is prepared now. Calling it again
    // prepares the record afresh.
    void installExceptionHandler();
    // Does nothing: the handlers stay in place once installed.
    void removeExceptionHandler() {}

    // With synchronous upload on, every commit of the analytics controller
    // uploads a pending record.
    void enabledSyncUpload(bool enabled) { syncUpload_.store(enabled); }
    bool isSyncUpload() const { return syncUpload_.load(); }

    bool hasCrashReport() const;
    bool deleteCrashReport() const;
    // Hands a pending record that reads back as a crash record to the upload
    // object, with this controller as delegate; otherwise does nothing.
    void uploadCrashReport();

    // Result 0 deletes the record; any other result keeps it.
    void crashReportDidFinish(ZoACrashReportUpload* upload, std::int32_t state) override;

    ~ZoStatCrashController() override;

private:
    ZoStatCrashController() = default;
    void init();

    std::atomic<bool> syncUpload_{false};
    std::shared_ptr<ZoACMState> state_;
};

// The process's handlers. `signalHandler` writes the prepared record of the
// signal, puts back the signal's default action and raises it again, so the
// process still dies of it. `exceptionHandler` records the exception; the
// terminate handler then ends the process by abort.
void signalHandler(int signalNumber);
void exceptionHandler(std::exception_ptr exception);
