#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace platform {
class RunLoop;
class Timer;
}  // namespace platform

// The resend timers of the local exchanges, on one run loop: a single timer
// of that loop stands for all of them, set for the earliest and left alone
// when a later one comes or an earlier one is cancelled, so that an
// exchange's send and its end don't each wake the loop's thread (a cancelled
// one costs at most a wake with nothing to do). Times are on the shared
// clock. Safe from any thread.
class QZUdpResendTimers : public std::enable_shared_from_this<QZUdpResendTimers> {
public:
    using Id = std::uint64_t;

    explicit QZUdpResendTimers(std::shared_ptr<platform::RunLoop> loop);
    ~QZUdpResendTimers();
    QZUdpResendTimers(const QZUdpResendTimers&) = delete;
    QZUdpResendTimers& operator=(const QZUdpResendTimers&) = delete;

    // Runs `fire` once on the loop's thread `seconds` from now, unless it is
    // cancelled first. Never 0.
    Id schedule(double seconds, std::function<void()> fire);
    // Drops a timer that has not fired; nothing for one that has.
    void cancel(Id id);
    // Timers scheduled and neither fired nor cancelled.
    std::size_t pending() const;

private:
    // Fires the timers that are due, in order, and sets the loop's timer for
    // the next one.
    void fireDue();
    // Sets the loop's timer for `date` unless it is set for that or earlier.
    void armLocked(double date, double now);

    const std::shared_ptr<platform::RunLoop> loop_;
    mutable std::mutex mutex_;
    std::map<std::pair<double, Id>, std::function<void()>> byDate_;
    std::unordered_map<Id, double> dates_;
    Id nextId_ = 1;
    std::shared_ptr<platform::Timer> armed_;
    double armedFor_ = 0;
};
