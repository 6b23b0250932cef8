/*
 * Serves many one-shot callbacks from a single loop timer. schedule files each by due date and
 * arms the loop for the earliest; fireDue takes out what is due, re-arms for the rest and runs the
 * callbacks. byDate_ gives the firing order and dates_ lets cancel find an entry by id, so both
 * change together under mutex_.
 */
#include "Ivok/QZUdpResendTimers.h"

#include <vector>

#include "platform/Clock.h"
#include "platform/RunLoop.h"

QZUdpResendTimers::QZUdpResendTimers(std::shared_ptr<platform::RunLoop> loop) : loop_(std::move(loop)) {}

QZUdpResendTimers::~QZUdpResendTimers() {
    if (armed_) armed_->invalidate();
}

QZUdpResendTimers::Id QZUdpResendTimers::schedule(double seconds, std::function<void()> fire) {
    const double now = platform::Clock::shared()->now();
    const double date = now + seconds;
    std::lock_guard lock(mutex_);
    const Id id = nextId_++;
    // The id breaks ties, so callbacks due at the same instant keep separate entries.
    byDate_.emplace(std::make_pair(date, id), std::move(fire));
    dates_.emplace(id, date);
    armLocked(date, now);
    return id;
}

void QZUdpResendTimers::cancel(Id id) {
    std::function<void()> dropped;  // let go once the lock is
    std::lock_guard lock(mutex_);
    auto found = dates_.find(id);
    if (found == dates_.end()) return;
    auto entry = byDate_.find({found->second, id});
    if (entry != byDate_.end()) {
        dropped = std::move(entry->second);
        byDate_.erase(entry);
    }
    dates_.erase(found);
}

std::size_t QZUdpResendTimers::pending() const {
    std::lock_guard lock(mutex_);
    return byDate_.size();
}

void QZUdpResendTimers::armLocked(double date, double now) {
    // Armed for 10.0, a date of 10.4 keeps the timer and 9.5 replaces it.
    if (armed_ && armedFor_ <= date) return;
    if (armed_) armed_->invalidate();
    std::weak_ptr<QZUdpResendTimers> weak = weak_from_this();
    armedFor_ = date;
    armed_ = loop_->addTimer(date - now, false, [weak](platform::Timer&) {
        if (auto self = weak.lock()) self->fireDue();
    });
}

void QZUdpResendTimers::fireDue() {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(mutex_);
        // This shot is spent; left set, it would make armLocked skip arming the next one.
        armed_.reset();
        const double now = platform::Clock::shared()->now();
        while (!byDate_.empty() && byDate_.begin()->first.first <= now) {
            auto first = byDate_.begin();
            due.push_back(std::move(first->second));
            dates_.erase(first->first.second);
            byDate_.erase(first);
        }
        if (!byDate_.empty()) armLocked(byDate_.begin()->first.first, now);
    }
    // Run unlocked: an engine's callback takes the engine's lock, and the engine calls schedule
    // and cancel while holding it, so the opposite order could deadlock. A cancel no longer stops
    // these.
    for (auto& fire : due) {
        fire();
        fire = nullptr;
    }
}
