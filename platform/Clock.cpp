#include "platform/Clock.h"

#include <chrono>
#include <mutex>

#include "platform/RunLoop.h"

namespace platform {

namespace {

// The clock in force. Guarded by a mutex rather than swapped atomically so
// that a reader always sees a fully built clock.
struct SharedClock {
    std::mutex mutex;
    std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
};

SharedClock& sharedClock() {
    // Never destroyed: threads may still read the time while the process exits.
    static auto* shared = new SharedClock;
    return *shared;
}

}  // namespace

std::shared_ptr<Clock> Clock::shared() {
    auto& s = sharedClock();
    std::lock_guard lock(s.mutex);
    return s.clock;
}

void Clock::setShared(std::shared_ptr<Clock> clock) {
    if (!clock) clock = std::make_shared<SystemClock>();
    {
        auto& s = sharedClock();
        std::lock_guard lock(s.mutex);
        s.clock = std::move(clock);
    }
    // Outside the lock: a waking loop reads the clock again at once.
    RunLoop::wakeUpAll();
}

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct ManualClock::State {
    mutable std::mutex mutex;
    double now = 0;
};

ManualClock::ManualClock(double start) : state_(std::make_shared<State>()) {
    state_->now = start;
}

double ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

void ManualClock::advance(double seconds) {
    if (!(seconds > 0)) return;  // never back; NaN ignored too
    {
        std::lock_guard lock(state_->mutex);
        state_->now += seconds;
    }
    RunLoop::wakeUpAll();
}

void ManualClock::set(double secondsSince1970) {
    if (secondsSince1970 != secondsSince1970) return;  // NaN
    {
        std::lock_guard lock(state_->mutex);
        state_->now = secondsSince1970;
    }
    RunLoop::wakeUpAll();
}

double now() { return Clock::shared()->now(); }

}  // namespace platform
