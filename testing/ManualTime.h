#pragma once

#include <functional>
#include <memory>

#include "platform/Clock.h"

namespace ombrik::test {

// Installs a ManualClock for the scope of a test and puts the previous clock
// (normally the system clock) back afterwards. Every run-loop timer and
// delayed dispatch then fires only when the test moves time.
//
//     ombrik::test::ManualTime time;
//     startSomethingWithA30sTimeout();
//     time.runFor(29.9);   // nothing yet
//     time.runFor(0.1);    // the time-out fires
//
// Must be used on the main thread, whose run loop it drives.
class ManualTime {
public:
    explicit ManualTime(double start = 1'700'000'000.0);
    ~ManualTime();
    ManualTime(const ManualTime&) = delete;
    ManualTime& operator=(const ManualTime&) = delete;

    const std::shared_ptr<platform::ManualClock>& clock() const { return clock_; }
    double now() const { return clock_->now(); }

    // Moves the clock only; nothing runs here (other threads' loops wake).
    void advance(double seconds) { clock_->advance(seconds); }

    // Moves time forward by `seconds`, stopping at the fire date of each main
    // run-loop timer due within the span so that timers fire in order at their
    // own times, and runs the main loop until idle at every step (work that
    // this work posts or schedules inside the span runs too). Ends with the
    // clock exactly `seconds` later.
    void runFor(double seconds);

    // Runs the main loop (without moving time) until idle.
    void runUntilIdle();

    // Runs the main loop until `done` answers true or `realTimeoutSeconds` of
    // real time pass, for waiting on work that other threads send to the main
    // queue; answers whether `done` became true. Time does not move.
    bool runMainUntil(const std::function<bool()>& done, double realTimeoutSeconds = 5.0);

private:
    std::shared_ptr<platform::ManualClock> clock_;
    std::shared_ptr<platform::Clock> previous_;
};

}  // namespace ombrik::test
