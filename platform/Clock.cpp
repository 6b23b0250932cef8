#include "platform/Clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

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
    std::shared_ptr<Clock> previous;
    const Clock* installed = clock.get();
    {
        auto& s = sharedClock();
        std::lock_guard lock(s.mutex);
        previous = std::exchange(s.clock, std::move(clock));
    }
    // Outside the lock: a waking loop reads the clock again at once, and a
    // thread asleep on the old clock goes on.
    if (previous && previous.get() != installed) previous->replaced();
    RunLoop::wakeUpAll();
}

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void Clock::sleepFor(double seconds) const {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

struct ManualClock::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    double now = 0;
    bool released = false;
    // Wake times of the sleeping threads.
    mutable std::multiset<double> sleepers;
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
    state_->changed.notify_all();
    RunLoop::wakeUpAll();
}

void ManualClock::set(double secondsSince1970) {
    if (secondsSince1970 != secondsSince1970) return;  // NaN
    {
        std::lock_guard lock(state_->mutex);
        state_->now = secondsSince1970;
    }
    state_->changed.notify_all();
    RunLoop::wakeUpAll();
}

// Steps that add up to a pause may fall short of it by a rounding error.
constexpr double kWakeTolerance = 1e-9;

void ManualClock::sleepFor(double seconds) const {
    if (!(seconds > 0)) return;
    std::unique_lock lock(state_->mutex);
    const double wake = state_->now + seconds - kWakeTolerance;
    auto entry = state_->sleepers.insert(wake);
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return state_->now >= wake || state_->released; });
    state_->sleepers.erase(entry);
}

std::optional<double> ManualClock::waitForSleeper(double realTimeoutSeconds) const {
    std::unique_lock lock(state_->mutex);
    // A sleeper whose time has come is waking, not waiting.
    auto waiting = [&]() -> std::optional<double> {
        auto it = state_->sleepers.upper_bound(state_->now);
        if (it == state_->sleepers.end()) return std::nullopt;
        return *it + kWakeTolerance;
    };
    std::optional<double> found;
    state_->changed.wait_for(lock, std::chrono::duration<double>(realTimeoutSeconds),
                             [&] { return (found = waiting()).has_value(); });
    return found;
}

void ManualClock::replaced() {
    {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
    }
    state_->changed.notify_all();
}

double now() { return Clock::shared()->now(); }

void sleepFor(double seconds) {
    if (seconds > 0) Clock::shared()->sleepFor(seconds);
}

}  // namespace platform
