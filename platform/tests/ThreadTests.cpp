// Clock and run loops: posted work, timers on the manual clock, sources that
// other threads signal, watched descriptors, and the ways of running a loop.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "testing/ManualTime.h"

using platform::Clock;
using platform::ManualClock;
using platform::RunLoop;
using platform::Timer;

namespace {

// A thread of its own that runs its run loop until the object goes away.
class LoopThread {
public:
    // Returns only after the new thread has handed over its loop, so loop() and tid() are valid
    // from the start.
    LoopThread() {
        std::promise<std::shared_ptr<RunLoop>> made;
        auto ready = made.get_future();
        thread_ = std::thread([this, &made] {
            // Written before the promise is fulfilled and read after its future was taken, so a
            // plain pid_t is enough.
            tid_ = ::gettid();
            auto loop = RunLoop::current();
            made.set_value(loop);
            while (!done_) loop->run();
        });
        loop_ = ready.get();
    }
    // The flag is set before the stop: run() then returns and the thread finds done_ true. The
    // other way round it could see false and enter run() again with nothing to end it, and join()
    // would hang.
    ~LoopThread() {
        done_ = true;
        loop_->stop();
        thread_.join();
    }
    const std::shared_ptr<RunLoop>& loop() const { return loop_; }
    pid_t tid() const { return tid_; }

private:
    std::atomic<bool> done_{false};
    pid_t tid_ = 0;  // set before the loop is handed over
    std::shared_ptr<RunLoop> loop_;
    std::thread thread_;
};

// Measures on the steady clock, not on the shared Clock, so real time limits hold while a test
// moves the manual one.
double elapsedSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// MARK: - Clock

TEST(Clock, ManualClockMovesOnlyWhenTold) {
    ManualClock clock(1000);
    EXPECT_EQ(clock.now(), 1000);
    EXPECT_TRUE(clock.isManual());
    clock.advance(2.5);
    EXPECT_EQ(clock.now(), 1002.5);
    // A negative step and a NaN are both ignored, and the time stays at 1002.5.
    clock.advance(-10);  // never back
    clock.advance(std::nan(""));
    EXPECT_EQ(clock.now(), 1002.5);
    // Unlike advance(), set() may move the clock back.
    clock.set(500);
    EXPECT_EQ(clock.now(), 500);
}

TEST(Clock, SharedClockIsSystemTimeUntilReplaced) {
    // Fails early if a test before this one left a manual clock in place.
    ASSERT_FALSE(Clock::shared()->isManual());
    // std::time() counts whole seconds and the two calls are not simultaneous, hence the
    // tolerance.
    EXPECT_NEAR(platform::now(), static_cast<double>(std::time(nullptr)), 2.0);

    auto manual = std::make_shared<ManualClock>(42);
    // The very object is shared, not a copy, so advancing through this handle moves
    // platform::now() from 42 to 43.
    Clock::setShared(manual);
    EXPECT_EQ(Clock::shared(), manual);
    EXPECT_EQ(platform::now(), 42);
    manual->advance(1);
    EXPECT_EQ(platform::now(), 43);

    // A null clock brings system time back; without this the tests that follow would run on a
    // clock that stands still.
    Clock::setShared(nullptr);
    EXPECT_FALSE(Clock::shared()->isManual());
    EXPECT_NEAR(platform::now(), static_cast<double>(std::time(nullptr)), 2.0);
}

// MARK: - Identity of loops and threads

TEST(RunLoop, EachThreadHasItsOwnLoopAndMainIsTheInitialThreads) {
    ASSERT_TRUE(RunLoop::isMainThread());
    EXPECT_EQ(RunLoop::current(), RunLoop::main());
    EXPECT_TRUE(RunLoop::main()->isCurrent());

    std::shared_ptr<RunLoop> other, otherAgain;
    bool mainIsCurrentThere = true, isMainThreadThere = true, otherIsCurrentThere = false;
    // Results are stored in locals and checked after join(), which makes the plain variables
    // readable here without a lock.
    std::thread([&] {
        other = RunLoop::current();
        otherAgain = RunLoop::current();
        mainIsCurrentThere = RunLoop::main()->isCurrent();
        isMainThreadThere = RunLoop::isMainThread();
        otherIsCurrentThere = other->isCurrent();
    }).join();
    EXPECT_EQ(other, otherAgain);
    EXPECT_NE(other, RunLoop::main());
    EXPECT_FALSE(mainIsCurrentThere);
    EXPECT_FALSE(isMainThreadThere);
    EXPECT_TRUE(otherIsCurrentThere);
    // The loop object outlives its thread through the shared pointer, yet it is not the current
    // loop of this thread.
    EXPECT_FALSE(other->isCurrent());
}

// MARK: - Posted work

TEST(RunLoop, PostedWorkRunsInOrderAndWorkPostedByWorkRunsBeforeIdle) {
    auto loop = RunLoop::main();
    std::vector<std::string> order;
    // "c" is posted while "a" runs, when "b" is already queued, so it lands behind it: a, b, c.
    loop->post([&] {
        order.push_back("a");
        loop->post([&] { order.push_back("c"); });
    });
    loop->post([&] { order.push_back("b"); });
    EXPECT_TRUE(order.empty());  // nothing runs until the loop does
    loop->runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(RunLoop, RunOnceDoesOnlyWhatWasReady) {
    auto loop = RunLoop::main();
    int first = 0, second = 0;
    // One turn takes the work that was ready when it began. What the first piece posts waits for
    // the second call, and the third finds nothing and returns false.
    loop->post([&] {
        ++first;
        loop->post([&] { ++second; });
    });
    EXPECT_TRUE(loop->runOnce(0));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(loop->runOnce(0));
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(loop->runOnce(0));
}

TEST(RunLoop, MainLoopTakesWorkFromOtherThreadsBeforeItRuns) {
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i) {
        posters.emplace_back([&] {
            for (int j = 0; j < 50; ++j) RunLoop::main()->post([&] { ++ran; });
        });
    }
    // After the joins the 4 x 50 = 200 pieces are posted, and a count of 0 shows that posting runs
    // nothing on the posting thread.
    for (auto& t : posters) t.join();
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return ran == 200; }, 5));
}

TEST(RunLoop, RunUntilAnswersWhetherTheConditionBecameTrue) {
    auto loop = RunLoop::main();
    // A condition that stays false ends the wait by its time limit, and the answer is false.
    EXPECT_FALSE(loop->runUntil([] { return false; }, 0.02));

    // Checked after each piece of work: the second piece waits for a later turn.
    int ran = 0;
    loop->post([&] { ++ran; });
    loop->post([&] { ++ran; });
    EXPECT_TRUE(loop->runUntil([&] { return ran >= 1; }, 1));
    EXPECT_EQ(ran, 1);
    // Runs the piece that the wait above left in the queue.
    loop->runUntilIdle();
    EXPECT_EQ(ran, 2);

    // Work that another thread sends later ends the wait.
    std::atomic<bool> done{false};
    std::thread sender([&] { RunLoop::main()->post([&] { done = true; }); });
    EXPECT_TRUE(loop->runUntil([&] { return done.load(); }, 5));
    sender.join();
}

TEST(RunLoop, StopEndsRunFromAnyThread) {
    LoopThread worker;
    std::atomic<int> ran{0};
    // Stop from inside the loop's own work: run() returns and the thread's
    // outer loop keeps serving, so later work still runs.
    std::promise<void> stoppedAndRanOn;
    // Both pieces may be taken in one run() or in two; either way the second must run, because the
    // outer loop of LoopThread enters run() again after the stop.
    worker.loop()->post([&] {
        ++ran;
        RunLoop::current()->stop();
    });
    worker.loop()->post([&] {
        ++ran;
        stoppedAndRanOn.set_value();
    });
    EXPECT_EQ(stoppedAndRanOn.get_future().wait_for(std::chrono::seconds(5)),
              std::future_status::ready);
    EXPECT_EQ(ran, 2);

    // stop() from the main thread ends a plain run() on another thread.
    std::promise<std::shared_ptr<RunLoop>> made;
    auto ready = made.get_future();
    std::thread t([&] {
        made.set_value(RunLoop::current());
        RunLoop::current()->run();
    });
    // The loop is handed over before run() is called, so this stop may come first. It must then
    // still end the run() that follows.
    ready.get()->stop();
    t.join();  // hangs if stop() were lost
}

TEST(RunLoop, WakeUpEndsAWaitWithNothingToDo) {
    std::promise<std::shared_ptr<RunLoop>> made;
    auto ready = made.get_future();
    std::promise<bool> result;
    const auto start = std::chrono::steady_clock::now();
    std::thread t([&] {
        auto loop = RunLoop::current();
        made.set_value(loop);
        // Being woken is not work, so the answer is false even though the call returned early.
        result.set_value(loop->runOnce(60));
    });
    auto loop = ready.get();
    auto answer = result.get_future();
    // Wake until the waiting loop answers (the first wake may come before it waits).
    while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) loop->wakeUp();
    EXPECT_FALSE(answer.get());
    // Well under the 60 seconds asked for, so the wake-up ended the wait and not the time limit.
    EXPECT_LT(elapsedSince(start), 30.0);
    t.join();
}

// MARK: - Timers

TEST(RunLoop, TimerOfThirtySecondsFiresAfterThirtySecondsAndNotBefore) {
    // Time stands still from here until the test moves it, which is what allows exact comparisons
    // of dates.
    ombrik::test::ManualTime time;
    const double start = time.now();
    int fired = 0;
    double firedAt = 0;
    auto timer = RunLoop::main()->addTimer(30, false, [&](Timer&) {
        ++fired;
        firedAt = platform::now();
    });
    EXPECT_EQ(timer->fireDate(), start + 30);
    EXPECT_EQ(RunLoop::main()->nextTimerDate(), start + 30);

    // Just short of the date; the 0.1 below reaches 30 and the timer fires at that moment, not
    // after it.
    time.runFor(29.9);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(timer->isValid());
    time.runFor(0.1);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(firedAt, start + 30);
    EXPECT_FALSE(timer->isValid());
    time.runFor(100);
    EXPECT_EQ(fired, 1);
    // Infinity stands for no timer pending, so the one that fired is no longer on the loop.
    EXPECT_EQ(RunLoop::main()->nextTimerDate(), std::numeric_limits<double>::infinity());
}

TEST(RunLoop, DueTimersFireInOrderOfDateThenOfCreation) {
    ombrik::test::ManualTime time;
    auto loop = RunLoop::main();
    std::string order;
    // Delays 0, 1, 3, 5, 5 sort to z, a, b and then c and d, which share a date and keep the order
    // in which they were added.
    struct {
        double after;
        char name;
    } timers[] = {{5, 'c'}, {1, 'a'}, {3, 'b'}, {5, 'd'}, {0, 'z'}};
    std::vector<std::shared_ptr<Timer>> keep;
    for (auto& t : timers) {
        keep.push_back(loop->addTimer(t.after, false, [&, name = t.name](Timer&) { order += name; }));
    }
    // One jump past all of them: they still fire in order of date.
    time.advance(10);
    loop->runUntilIdle();
    EXPECT_EQ(order, "zabcd");
}

TEST(RunLoop, RepeatingTimerCatchesUpEachElapsedIntervalInOrder) {
    ombrik::test::ManualTime time;
    const double start = time.now();
    auto loop = RunLoop::main();
    std::vector<std::pair<char, double>> fires;
    auto repeating = loop->addTimer(10, true, [&](Timer& t) { fires.push_back({'r', t.fireDate()}); });
    auto once = loop->addTimer(15, false, [&](Timer&) { fires.push_back({'o', 0}); });

    // The jump passes the dates 10, 15, 20 and 30. The repeating timer fires for 10, 20 and 30
    // instead of once for the lot, with the one-shot at 15 falling between.
    time.advance(35);
    loop->runUntilIdle();
    // The repeating timer is rescheduled before its callback runs, so each
    // call sees its next date.
    std::vector<std::pair<char, double>> expected = {
        {'r', start + 20}, {'o', 0}, {'r', start + 30}, {'r', start + 40}};
    EXPECT_EQ(fires, expected);
    EXPECT_TRUE(repeating->isValid());
    EXPECT_EQ(repeating->interval(), 10);

    repeating->invalidate();
    EXPECT_FALSE(repeating->isValid());
    // Left valid, the timer would have fired ten more times here, from 40 to 130 seconds after the
    // start.
    time.runFor(100);
    EXPECT_EQ(fires.size(), 4u);
}

TEST(RunLoop, TimerMayInvalidateItselfFromItsCallback) {
    ombrik::test::ManualTime time;
    int fired = 0;
    auto timer = RunLoop::main()->addTimer(1, true, [&](Timer& t) {
        if (++fired == 3) t.invalidate();
    });
    // Ten seconds have room for ten calls; the third one ends the timer while its own callback is
    // running.
    time.runFor(10);
    EXPECT_EQ(fired, 3);
    EXPECT_FALSE(timer->isValid());
}

TEST(RunLoop, InvalidatingReleasesTheCallback) {
    ombrik::test::ManualTime time;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    auto timer = RunLoop::main()->addTimer(1, true, [token](Timer&) { ++*token; });
    // With this copy gone the callback holds the only reference, so the weak pointer tells whether
    // the callback still exists.
    token.reset();
    time.runFor(2);
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(*watch.lock(), 2);
    // The token must go at once, without another turn of the loop and although the timer handle is
    // still held.
    timer->invalidate();
    EXPECT_TRUE(watch.expired());

    // A one-shot timer lets go once it has fired, even while its handle lives.
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watchOnce = captured;
    auto once = RunLoop::main()->addTimer(1, false, [captured](Timer&) {});
    captured.reset();
    time.runFor(1);
    EXPECT_TRUE(watchOnce.expired());
}

TEST(RunLoop, InvalidatingFromAnotherThreadStopsTheTimer) {
    ombrik::test::ManualTime time;
    int fired = 0;
    auto timer = RunLoop::main()->addTimer(5, false, [&](Timer&) { ++fired; });
    // Joined before time moves, so the timer is invalid well ahead of its date.
    std::thread([&] { timer->invalidate(); }).join();
    time.runFor(10);
    EXPECT_EQ(fired, 0);
}

TEST(RunLoop, UnderTheManualClockATimerNeverFiresByRealTime) {
    ombrik::test::ManualTime time;
    int fired = 0;
    auto timer = RunLoop::main()->addTimer(0.001, false, [&](Timer&) { ++fired; });
    // 50 ms of real waiting pass, and again on the next line, though the timer is set for 1 ms;
    // only the advance below makes it due.
    EXPECT_FALSE(RunLoop::main()->runOnce(0.05));
    EXPECT_FALSE(RunLoop::main()->runUntil([&] { return fired > 0; }, 0.05));
    EXPECT_EQ(fired, 0);
    time.advance(0.001);
    // A limit of 0 does not wait, so the timer must already be due after the advance.
    EXPECT_TRUE(RunLoop::main()->runOnce(0));
    EXPECT_EQ(fired, 1);
}

TEST(RunLoop, UnderTheSystemClockATimerFiresByRealTime) {
    // Under a manual clock left by another test this timer would not fire, and the wait below
    // would run out.
    ASSERT_FALSE(Clock::shared()->isManual());
    int fired = 0;
    auto timer = RunLoop::main()->addTimer(0.01, false, [&](Timer&) { ++fired; });
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return fired == 1; }, 10));
}

TEST(RunLoop, AdvancingTheClockWakesALoopWaitingOnAnotherThread) {
    ombrik::test::ManualTime time;
    std::promise<std::shared_ptr<RunLoop>> made;
    auto ready = made.get_future();
    std::atomic<bool> waiting{false};
    std::promise<double> firedAt;
    std::thread t([&] {
        auto loop = RunLoop::current();
        double at = 0;
        // Added before the loop is handed over, so its date is already set when the test advances
        // the clock.
        auto timer = loop->addTimer(60, false, [&](Timer&) { at = platform::now(); });
        made.set_value(loop);
        // Says that the thread is about to wait, not that it sleeps. If the advance comes in
        // between, the timer is simply due at the first look.
        waiting = true;
        loop->runUntil([&] { return at > 0; }, 30);
        firedAt.set_value(at);
    });
    ready.get();
    while (!waiting) std::this_thread::yield();
    const double start = time.now();
    time.advance(60);
    auto answer = firedAt.get_future();
    // Shorter than the 30 seconds of the loop's own limit, so an answer here means the advance
    // woke it.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The callback reads the manual clock, which stands at exactly 60 past the start.
    EXPECT_EQ(answer.get(), start + 60);
    t.join();
}

TEST(RunLoop, TimersMayBeAddedFromAnyThread) {
    ombrik::test::ManualTime time;
    int fired = 0;
    std::shared_ptr<Timer> timer;
    // Only the adding happens on the other thread. The callback runs on the main loop, here, so
    // the counter needs no lock, and join() makes the handle visible.
    std::thread([&] { timer = RunLoop::main()->addTimer(2, false, [&](Timer&) { ++fired; }); }).join();
    time.runFor(1.9);
    EXPECT_EQ(fired, 0);
    time.runFor(0.1);
    EXPECT_EQ(fired, 1);
}

// MARK: - Sources

TEST(RunLoopSource, SignalFromAnotherThreadWakesTheLoopWhichPerformsOnItsThread) {
    LoopThread worker;
    std::promise<std::thread::id> performedOn;
    std::atomic<int> performed{0};
    auto source = worker.loop()->addSource("discovery", [&] {
        // A promise can be fulfilled once and a second set_value() throws, so only the first call
        // sets it.
        if (++performed == 1) performedOn.set_value(std::this_thread::get_id());
    });
    EXPECT_EQ(source->name(), "discovery");
    EXPECT_TRUE(source->isValid());
    source->signal();
    auto on = performedOn.get_future();
    ASSERT_EQ(on.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(on.get(), std::this_thread::get_id());
    // The callback uses locals that are destroyed before the worker, which was declared first; the
    // source has to end while they still exist.
    source->invalidate();
}

TEST(RunLoopSource, SignalsBeforeTheLoopRunsArePerformedOnce) {
    // On the main loop, run here on purpose only after the signals.
    int performed = 0;
    auto source = RunLoop::main()->addSource("batch", [&] { ++performed; });
    std::thread([&] {
        // Signals are not counted: three of them before the loop runs leave one call to make.
        for (int i = 0; i < 3; ++i) source->signal();
    }).join();
    RunLoop::main()->runUntilIdle();
    EXPECT_EQ(performed, 1);
    // A signal after the call starts anew, so the count goes to 2.
    source->signal();
    RunLoop::main()->runUntilIdle();
    EXPECT_EQ(performed, 2);

    // Invalidating drops the signal that is still pending, and the one sent afterwards has no
    // effect; the count stays at 2.
    source->signal();
    source->invalidate();
    EXPECT_FALSE(source->isValid());
    RunLoop::main()->runUntilIdle();
    source->signal();
    RunLoop::main()->runUntilIdle();
    EXPECT_EQ(performed, 2);
}

// MARK: - File watches

namespace {

// Both ends of a pipe, closed when the object goes.
struct Pipe {
    // Non-blocking ends keep a read from hanging when the pipe is empty. If pipe2 fails, both ends
    // stay -1 and the destructor closes nothing.
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            in = fds[0];
            out = fds[1];
        }
    }
    ~Pipe() {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
    }
    // The few bytes written here fit in an empty pipe, so a short write counts as a failure.
    void write(const std::string& bytes) const { ASSERT_EQ(::write(out, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    int in = -1;
    int out = -1;
};

// Waits (up to 20 s) until the thread sleeps in the kernel: a loop thread
// with nothing to do is then in its wait, which only a wake-up ends.
bool waitUntilAsleep(pid_t thread) {
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/stat";
    const auto start = std::chrono::steady_clock::now();
    while (elapsedSince(start) < 20) {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The line starts like "123 (name) S 1". The name may itself hold spaces or parentheses,
        // so the last ") " is searched for and the state letter stands two characters after it. S
        // is an interruptible sleep.
        const auto end = text.rfind(") ");
        if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S') return true;
        std::this_thread::yield();
    }
    // Also the answer for a thread that has gone: its file cannot be opened, the text stays empty
    // and the time runs out.
    return false;
}

}  // namespace

TEST(FileWatch, InputWakesTheLoopWhichReadsOnItsThreadUntilNothingIsLeft) {
    // Declared before the pipe, so the pipe is closed while the loop thread still runs; the watch
    // is invalidated at the end of the test for that reason.
    LoopThread worker;
    Pipe pipe;
    // Reads one byte per call: the loop calls again while input is left.
    std::mutex mutex;
    std::string read;
    std::vector<std::thread::id> readOn;
    std::promise<void> readAll;
    auto watch = worker.loop()->watchReadable(pipe.in, [&] {
        char byte = 0;
        // A read that brings no byte is passed over, so three recorded calls mean three bytes.
        if (::read(pipe.in, &byte, 1) != 1) return;
        std::lock_guard lock(mutex);
        read += byte;
        readOn.push_back(std::this_thread::get_id());
        // True for one state of the text only, so the promise is fulfilled once.
        if (read == "abc") readAll.set_value();
    });
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->fd(), pipe.in);
    EXPECT_TRUE(watch->isValid());

    // The loop must already be in its wait, so that the input has to wake it and is not merely
    // found on the way in.
    EXPECT_TRUE(waitUntilAsleep(worker.tid()));
    pipe.write("abc");
    ASSERT_EQ(readAll.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The promise is fulfilled while the callback holds the mutex, so taking it here also waits
    // for that call to finish.
    std::lock_guard lock(mutex);
    ASSERT_EQ(readOn.size(), 3u);
    EXPECT_NE(readOn[0], std::this_thread::get_id());
    EXPECT_EQ(readOn[0], readOn[1]);
    EXPECT_EQ(readOn[1], readOn[2]);
    watch->invalidate();
}

TEST(FileWatch, PostedWorkTimersAndStopStillWakeALoopThatWatchesAQuietDescriptor) {
    ombrik::test::ManualTime time;
    Pipe quiet;
    std::promise<std::shared_ptr<RunLoop>> made;
    auto ready = made.get_future();
    std::promise<void> timerFired;
    // Read from the test's thread while the loop thread is running, hence atomic.
    std::atomic<pid_t> tid{0};
    std::thread t([&] {
        tid = ::gettid();
        auto loop = RunLoop::current();
        // Nothing is written to this pipe. The watch is there so that the loop waits on a
        // descriptor too, and the other ways of waking it are tried in that state.
        auto watch = loop->watchReadable(quiet.in, [] {});
        auto timer = loop->addTimer(60, false, [&](Timer&) { timerFired.set_value(); });
        // Handed over after the watch and the timer exist, so the test does not move the clock
        // before the timer has its date.
        made.set_value(loop);
        loop->run();  // until stopped from the test's thread
        watch->invalidate();
    });
    auto loop = ready.get();

    // Work posted from another thread wakes the loop out of its wait.
    EXPECT_TRUE(waitUntilAsleep(tid));
    std::promise<void> ran;
    loop->post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // Moving the manual clock wakes it for its timer.
    EXPECT_TRUE(waitUntilAsleep(tid));
    // Exactly the timer's delay. The thread sleeps in the kernel, so changing the clock has to
    // wake it as well.
    time.advance(60);
    EXPECT_EQ(timerFired.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    EXPECT_TRUE(waitUntilAsleep(tid));
    loop->stop();
    t.join();  // hangs if the stop were lost in poll()
}

TEST(FileWatch, EndedInvalidatedAndClosedDescriptorsAreNotCalledAgain) {
    auto loop = RunLoop::main();

    // At the end of input the watch is called; it sees the end and lets go.
    auto ended = std::make_unique<Pipe>();
    int endCalls = 0;
    // Declared apart from its assignment because the callback captures the variable by reference
    // to end its own watch.
    std::shared_ptr<platform::FileWatch> endWatch;
    endWatch = loop->watchReadable(ended->in, [&] {
        ++endCalls;
        char byte = 0;
        // A pipe whose writing end is closed stays readable and gives 0 bytes each time. The watch
        // has to be ended here, or the loop would keep calling it and not become idle.
        if (::read(ended->in, &byte, 1) == 0) endWatch->invalidate();
    });
    ::close(ended->out);
    // Keeps the destructor from closing the number again, when it may belong to another
    // descriptor.
    ended->out = -1;
    loop->runUntilIdle();
    EXPECT_EQ(endCalls, 1);
    EXPECT_FALSE(endWatch->isValid());

    // An invalidated watch is not called, though its input waits.
    Pipe waiting;
    waiting.write("x");
    int waitingCalls = 0;
    auto waitingWatch = loop->watchReadable(waiting.in, [&] { ++waitingCalls; });
    // The byte is already waiting, so without this the next turn of the loop would call the watch.
    waitingWatch->invalidate();
    EXPECT_FALSE(waitingWatch->isValid());
    loop->runUntilIdle();
    EXPECT_EQ(waitingCalls, 0);

    // A descriptor closed under its watch ends the watch (a number far above
    // those in use, so that no other open takes it meanwhile).
    Pipe closing;
    // Gives the lowest free number from 900 up, or -1 when the limit on open files is too low,
    // which the assertion catches.
    const int high = ::fcntl(closing.in, F_DUPFD_CLOEXEC, 900);
    ASSERT_GE(high, 900);
    int closedCalls = 0;
    auto closedWatch = loop->watchReadable(high, [&] { ++closedCalls; });
    ::close(high);
    loop->runUntilIdle();
    EXPECT_EQ(closedCalls, 0);
    EXPECT_FALSE(closedWatch->isValid());

    // A negative descriptor cannot be watched; the answer is a null pointer and not an invalid
    // watch.
    EXPECT_EQ(loop->watchReadable(-1, [] {}), nullptr);
}

// MARK: - Thread

#include "platform/Thread.h"

TEST(PlatformThreadTest, RunsItsBodyOnceAndJoins) {
    std::atomic<int> runs{0};
    {
        platform::Thread thread;
        EXPECT_FALSE(thread.isStarted());
        thread.start("test.thread", [&] { ++runs; });
        // If this second start were honoured, the count at the end would be 2.
        thread.start("again", [&] { ++runs; });  // already started
        thread.join();
        // Asked from the test's thread, which is not the one the object started.
        EXPECT_FALSE(thread.isCurrent());
    }
    EXPECT_EQ(runs.load(), 1);
}
