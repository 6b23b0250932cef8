#pragma once

#include <memory>
#include <optional>

namespace platform {

// The one source of time. Production uses the system clock; tests install a
// ManualClock and move it forward, and every run-loop timer and delayed
// dispatch that falls due fires without anyone sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970 (UTC).
    virtual double now() const = 0;
    virtual bool isManual() const { return false; }
    // Blocks the calling thread until the clock has moved on by `seconds`:
    // for a worker thread that paces what it sends, never for a run loop
    // (those use timers). Sleeps in real time unless a clock says otherwise.
    virtual void sleepFor(double seconds) const;

    // The clock in force for the whole process.
    static std::shared_ptr<Clock> shared();
    // Installs a clock (nullptr restores the system clock) and wakes every
    // run loop so that waits are measured on the new clock.
    static void setShared(std::shared_ptr<Clock> clock);

private:
    // Told when another clock takes this one's place.
    virtual void replaced() {}
};

class SystemClock final : public Clock {
public:
    double now() const override;
};

// Time that moves only when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 1'700'000'000.0);
    double now() const override;
    bool isManual() const override { return true; }
    // Moves time forward (never back) and wakes every run loop.
    void advance(double seconds);
    void set(double secondsSince1970);
    // A thread sleeping on this clock wakes once time has been moved past
    // its wake time, or when the clock stops being the shared one.
    void sleepFor(double seconds) const override;
    // The earliest wake time of the threads sleeping on this clock, waiting
    // up to `realTimeoutSeconds` of real time for one to fall asleep; none
    // when no thread sleeps by then.
    std::optional<double> waitForSleeper(double realTimeoutSeconds) const;

private:
    void replaced() override;
    struct State;
    std::shared_ptr<State> state_;
};

// Clock::shared()->now().
double now();
// Clock::shared()->sleepFor(seconds); nothing for no time.
void sleepFor(double seconds);

}  // namespace platform
