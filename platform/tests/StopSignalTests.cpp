// Stop signals: a run loop reads them from a signal descriptor, with no thread
// that waits for them; once a program stops in order, another one ends it at
// once.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/RunLoop.h"

using platform::RunLoop;
namespace process = platform::process;

namespace {

// Whether `signal` waits for the calling thread (or its process).
bool pending(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigpending(&set);
    return sigismember(&set, signal) == 1;
}

// Takes a pending signal off the calling thread without delivering it.
void discard(int signal) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    const timespec none{};
    sigtimedwait(&only, nullptr, &none);
}

}  // namespace

TEST(StopSignalWatch, ReportsEachSignalOnItsLoopsThreadAndNoneOnceItIsGone) {
    // On a thread of its own that blocks the stop signals: raise() sends to
    // the calling thread, so no other thread of the test can take them.
    struct Report {
        std::vector<int> signals;
        std::vector<std::thread::id> reportedOn;
        std::thread::id loopThread;
        bool started = false;
        bool leftPending = false;
    } report;
    std::thread([&report] {
        process::blockStopSignals();
        report.loopThread = std::this_thread::get_id();
        auto loop = RunLoop::current();
        // A signal that came before the watch is reported too.
        raise(SIGTERM);
        auto watch = process::StopSignalWatch::start(loop, [&report](int signal) {
            report.signals.push_back(signal);
            report.reportedOn.push_back(std::this_thread::get_id());
        });
        report.started = watch != nullptr;
        if (!watch) return;
        loop->runUntil([&] { return report.signals.size() == 1; }, 20);
        raise(SIGINT);
        loop->runUntil([&] { return report.signals.size() == 2; }, 20);

        // Once the watch is gone a signal waits, unread.
        watch.reset();
        raise(SIGTERM);
        loop->runUntilIdle();
        report.leftPending = pending(SIGTERM);
        discard(SIGTERM);
    }).join();

    ASSERT_TRUE(report.started);
    EXPECT_EQ(report.signals, (std::vector<int>{SIGTERM, SIGINT}));
    EXPECT_NE(report.loopThread, std::this_thread::get_id());
    for (const auto& on : report.reportedOn) EXPECT_EQ(on, report.loopThread);
    EXPECT_TRUE(report.leftPending);
}

TEST(StopSignalWatchProcess, TheFirstSignalToTheProcessStopsTheMainLoopAndAnotherEndsItAtOnce) {
    // A fresh process, so that no thread has the signals unblocked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // As a serving program does: blocked before any thread starts, the
            // signals sent to the process wait for the main loop, also while
            // other threads run.
            process::blockStopSignals();
            std::promise<void> release;
            std::thread other([ended = release.get_future()] { ended.wait(); });
            other.detach();

            auto loop = RunLoop::main();
            bool stopped = false;
            auto watch = process::StopSignalWatch::start(loop, [&](int signal) {
                std::fprintf(stderr, "signal %d on the %s thread\n", signal,
                             RunLoop::isMainThread() ? "main" : "other");
                stopped = true;
                loop->stop();
                process::exitOnStopSignal(130);
            });
            if (!watch) std::_Exit(2);
            kill(getpid(), SIGTERM);
            loop->runUntil([&] { return stopped; }, 20);
            if (!stopped) std::_Exit(3);
            // The orderly stop would go on here; another signal cuts it short.
            kill(getpid(), SIGINT);
            std::fprintf(stderr, "still running\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(130), "signal 15 on the main thread");
}

TEST(StopSignalWatchProcess, ASignalAlreadyWaitingEndsTheProgramAsSoonAsItExitsOnStopSignals) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            process::blockStopSignals();
            kill(getpid(), SIGINT);
            process::exitOnStopSignal(130);
            std::fprintf(stderr, "still running\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(130), "");
}
