#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

class RunLoop;

// A timer on one run loop. Its fire date is measured on Clock::shared().
class Timer {
public:
    virtual ~Timer() = default;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
    virtual double fireDate() const = 0;
    virtual double interval() const = 0;
};

// A source that other threads signal; the loop that owns it performs it once
// per signal batch on its own thread.
class RunLoopSource {
public:
    virtual ~RunLoopSource() = default;
    virtual const std::string& name() const = 0;
    // Marks the source ready and wakes its loop. Safe from any thread.
    virtual void signal() = 0;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

// A file descriptor that one run loop watches for input.
class FileWatch {
public:
    virtual ~FileWatch() = default;
    virtual int fd() const = 0;
    // Stops watching; the descriptor stays open (its owner closes it). Safe
    // from any thread.
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

// One event loop per thread: posted work, timers, signalled sources and
// watched file descriptors.
class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    virtual ~RunLoop() = default;

    // The loop of the calling thread, made on first use.
    static std::shared_ptr<RunLoop> current();
    // The loop of the process's main thread (its initial thread). Other
    // threads may post to it and add timers before the main thread runs it.
    static std::shared_ptr<RunLoop> main();
    static bool isMainThread();
    // Wakes every live run loop so that each re-measures its waits (used when
    // the clock is replaced or moved). Safe from any thread.
    static void wakeUpAll();

    // Queues work for the loop's thread. Safe from any thread.
    virtual void post(std::function<void()> work) = 0;
    // A timer that fires `interval` seconds from now on this loop, once or
    // repeatedly until invalidated. The loop keeps it until then, so the
    // handle may be dropped. Timers due at once fire in order of fire date.
    // Under a manual clock a repeating timer fires once for each interval
    // that elapsed; under real time, ticks missed while busy are skipped.
    // Safe from any thread.
    virtual std::shared_ptr<Timer> addTimer(double interval, bool repeats,
                                            std::function<void(Timer&)> fire) = 0;
    // A source performed on this loop's thread after each batch of signals;
    // the loop keeps it until invalidated. Safe from any thread.
    virtual std::shared_ptr<RunLoopSource> addSource(std::string name,
                                                     std::function<void()> perform) = 0;

    // Calls `readable` on this loop's thread while the descriptor has input
    // (or has reached its end or failed): `readable` reads it, else it is
    // called again on the next pass. The loop keeps the watch until it is
    // invalidated; one whose descriptor is closed under it is invalidated.
    // A loop that watches a descriptor waits in poll() instead of on its
    // condition variable alone. None when the loop can't watch descriptors.
    // Safe from any thread.
    virtual std::shared_ptr<FileWatch> watchReadable(int fd, std::function<void()> readable) = 0;

    // The following run the loop and must be called on its own thread.
    // Runs until stop().
    virtual void run() = 0;
    // Runs until `done` answers true (checked after each piece of work, and at
    // least every 10 ms while idle) or `timeoutSeconds` of real time pass;
    // answers whether `done` became true.
    virtual bool runUntil(const std::function<bool()>& done, double timeoutSeconds) = 0;
    // Performs everything that is ready now (posted work, signalled sources,
    // descriptors with input, due timers), including work that this work
    // posts, and returns.
    virtual void runUntilIdle() = 0;
    // Waits up to `maxWaitSeconds` of real time for something to do, does what
    // is ready, and answers whether anything ran.
    virtual bool runOnce(double maxWaitSeconds) = 0;

    // Safe from any thread.
    // Ends the run() or runUntil() in progress, or the next one to start.
    virtual void stop() = 0;
    // Ends a wait for work, so that the loop looks at everything again.
    virtual void wakeUp() = 0;
    virtual bool isCurrent() const = 0;
    // The earliest fire date of this loop's valid timers, or infinity.
    virtual double nextTimerDate() const = 0;
};

}  // namespace platform
