/*
 * Swaps a manual clock in as the shared clock for the object's lifetime and drives the main run
 * loop by it. runFor() alternates between draining the loop and jumping the clock to the next
 * timer date, until that date lies past the end.
 */
#include "testing/ManualTime.h"

#include <algorithm>

#include "platform/RunLoop.h"

namespace ombrik::test {

ManualTime::ManualTime(double start)
    : clock_(std::make_shared<platform::ManualClock>(start)),
      previous_(platform::Clock::shared()) {
    platform::Clock::setShared(clock_);
}

ManualTime::~ManualTime() { platform::Clock::setShared(previous_); }

void ManualTime::runFor(double seconds) {
    const auto loop = platform::RunLoop::main();
    const double end = clock_->now() + std::max(0.0, seconds);
    // Work already queued may add timers, so it runs before the first fire date is read.
    loop->runUntilIdle();
    while (true) {
        const double next = loop->nextTimerDate();
        if (next > end) break;
        // A timer added by another thread may already be due: running the
        // loop fires it without moving time.
        if (next > clock_->now()) clock_->set(next);
        loop->runUntilIdle();
    }
    if (end > clock_->now()) clock_->set(end);
    loop->runUntilIdle();
}

void ManualTime::runUntilIdle() { platform::RunLoop::main()->runUntilIdle(); }

bool ManualTime::runMainUntil(const std::function<bool()>& done, double realTimeoutSeconds) {
    return platform::RunLoop::main()->runUntil(done, realTimeoutSeconds);
}

}  // namespace ombrik::test
