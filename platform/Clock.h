#pragma once

#include <memory>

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

    // The clock in force for the whole process.
    static std::shared_ptr<Clock> shared();
    // Installs a clock (nullptr restores the system clock) and wakes every
    // run loop so that waits are measured on the new clock.
    static void setShared(std::shared_ptr<Clock> clock);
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

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Clock::shared()->now().
double now();

}  // namespace platform
