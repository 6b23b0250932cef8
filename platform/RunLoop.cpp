#include "platform/RunLoop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace platform {

namespace {

using Steady = std::chrono::steady_clock;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// runUntil asks its condition again at least this often (real seconds), so a
// condition that another thread changes without waking the loop is still seen.
constexpr double kConditionPollSeconds = 0.01;
// The shortest interval of a repeating timer, so that catching up never spins.
constexpr double kMinimumRepeatInterval = 0.0001;
// The longest single real-time wait; longer waits are measured again after it.
constexpr double kLongestWaitSeconds = 86'400;
// The main loop, where results are delivered, stays awake this long before
// it sleeps on its condition variable when its waits for work end within
// this time (work handed back by another thread a short round trip after the
// main thread sent it out: a reply read and decoded by the HTTP thread), so
// that such a hand-off costs no wake-up of a sleeping thread (tens of
// microseconds on a busy machine). The habit is kept for kAwakeCredit longer
// waits after the last short one, then the loop sleeps at once again: a loop
// gone idle spends at most that many of these spells, and one that waits
// long between pieces of work none. The serial queues' loops sleep at once:
// with them awake too, the push stream left the end of a burst written in
// small pieces unread (its test of split writes hangs), not understood yet.
constexpr auto kAwakeWait = std::chrono::microseconds(100);
constexpr int kAwakeCredit = 4;
// A loop awake for work that didn't come in time (or that lost its processor
// meanwhile: a gap this long between two looks at the clock) sleeps at once
// for its next waits, twice as many after each such miss up to kMostRestingWaits,
// and stays awake again once a wait catches its work. On a machine whose
// processors are all busy the awake spell mostly misses, and a thread that
// spent it is served after the others when it does sleep: round trips through
// the HTTP thread took two to three times as long as with no spell at all.
constexpr auto kLostProcessor = std::chrono::microseconds(20);
constexpr int kMostRestingWaits = 64;

// The real-time point `seconds` from now, clamped to a sane range.
Steady::time_point steadyAfter(double seconds) {
    if (!(seconds > 0)) return Steady::now();
    seconds = std::min(seconds, kLongestWaitSeconds);
    return Steady::now() + std::chrono::duration_cast<Steady::duration>(
                               std::chrono::duration<double>(seconds));
}

// Bumped in the child of a fork, whose one thread is its initial thread.
std::atomic<unsigned> forkGeneration{0};

// Whether the calling thread is the process's initial thread. Asked for
// every request the HTTP client sends and every reply it hands over, so a
// thread works it out once (two system calls) and again only after a fork.
bool onInitialThread() {
    static const bool watchingForks = [] {
        return ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); }) == 0;
    }();
    thread_local unsigned knownFor = ~0u;
    thread_local bool initial = false;
    const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    if (!watchingForks || knownFor != generation) {
        initial = ::gettid() == ::getpid();
        knownFor = generation;
    }
    return initial;
}

class RunLoopImpl;

class TimerImpl final : public Timer {
public:
    TimerImpl(std::weak_ptr<RunLoopImpl> loop, double fireDate, double interval, bool repeats,
              std::uint64_t order, std::function<void(Timer&)> fire)
        : loop_(std::move(loop)), fireDate_(fireDate), interval_(interval), repeats_(repeats),
          order_(order), fire_(std::move(fire)) {}

    void invalidate() override;
    bool isValid() const override { return valid_.load(); }
    double fireDate() const override { return fireDate_.load(); }
    double interval() const override { return interval_; }

private:
    friend class RunLoopImpl;

    std::weak_ptr<RunLoopImpl> loop_;
    std::atomic<bool> valid_{true};
    std::atomic<double> fireDate_;
    const double interval_;
    const bool repeats_;
    // Breaks ties between timers due at the same date: the older fires first.
    const std::uint64_t order_;
    // Touched only on the loop's thread. Released once the timer is invalid
    // and not firing, so that whatever it captured is let go.
    std::function<void(Timer&)> fire_;
    int firing_ = 0;
};

class SourceImpl final : public RunLoopSource {
public:
    SourceImpl(std::weak_ptr<RunLoopImpl> loop, std::string name, std::function<void()> perform)
        : loop_(std::move(loop)), name_(std::move(name)), perform_(std::move(perform)) {}

    const std::string& name() const override { return name_; }
    void signal() override;
    void invalidate() override;
    bool isValid() const override { return valid_.load(); }

private:
    friend class RunLoopImpl;

    std::weak_ptr<RunLoopImpl> loop_;
    const std::string name_;
    const std::function<void()> perform_;
    std::atomic<bool> valid_{true};
    bool signalled_ = false;  // guarded by the loop's mutex
};

class WatchImpl final : public FileWatch {
public:
    WatchImpl(std::weak_ptr<RunLoopImpl> loop, int fd, std::function<void()> readable)
        : loop_(std::move(loop)), fd_(fd), readable_(std::move(readable)) {}

    int fd() const override { return fd_; }
    void invalidate() override;
    bool isValid() const override { return valid_.load(); }

private:
    friend class RunLoopImpl;

    std::weak_ptr<RunLoopImpl> loop_;
    const int fd_;
    const std::function<void()> readable_;
    std::atomic<bool> valid_{true};
};

// The real-time wait until `until` in whole milliseconds for poll(), rounded
// up so that a wait shorter than one millisecond doesn't spin; -1 for none.
int pollTimeout(Steady::time_point until) {
    if (until == Steady::time_point::max()) return -1;
    const auto left = until - Steady::now();
    if (left <= Steady::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

// Every live loop, so that a change of clock can wake them all.
struct Registry {
    std::mutex mutex;
    std::vector<RunLoopImpl*> loops;
};

Registry& registry() {
    static auto* r = new Registry;  // never destroyed: loops may outlive static teardown
    return *r;
}

class RunLoopImpl final : public RunLoop {
public:
    explicit RunLoopImpl(bool isMain) : isMain_(isMain), owner_(std::this_thread::get_id()) {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.loops.push_back(this);
    }

    ~RunLoopImpl() override {
        // Waits for a wakeUpAll in progress, which holds the registry's mutex
        // while it touches this loop.
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.loops.erase(std::remove(r.loops.begin(), r.loops.end(), this), r.loops.end());
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

    std::shared_ptr<RunLoopImpl> self() {
        return std::static_pointer_cast<RunLoopImpl>(shared_from_this());
    }

    void post(std::function<void()> work) override {
        if (!work) return;
        // Once the loop can take the work, it may run it and let go of this
        // loop before this call returns: the loop is held until the wake-up
        // is done, which happens after the lock is let go, so that the woken
        // thread doesn't wake only to wait for the lock this call still holds.
        auto keep = weak_from_this().lock();
        bool writeWakeFd = false;
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(work));
            changes_.fetch_add(1, std::memory_order_release);
            if (!keep) {
                notifyLocked();
                return;
            }
            writeWakeFd = polling_;
        }
        cv_.notify_all();
        if (writeWakeFd) writeWake();
    }

    std::shared_ptr<Timer> addTimer(double interval, bool repeats,
                                    std::function<void(Timer&)> fire) override {
        if (!(interval >= 0)) interval = 0;  // negative or NaN: due now
        if (repeats) interval = std::max(interval, kMinimumRepeatInterval);
        const double fireDate = Clock::shared()->now() + interval;
        std::shared_ptr<TimerImpl> timer;
        {
            std::lock_guard lock(mutex_);
            timer = std::make_shared<TimerImpl>(self(), fireDate, interval, repeats, nextOrder_++,
                                                std::move(fire));
            timers_.push_back(timer);
            notifyLocked();  // a waiting loop measures its wait again
        }
        return timer;
    }

    std::shared_ptr<RunLoopSource> addSource(std::string name,
                                             std::function<void()> perform) override {
        auto source = std::make_shared<SourceImpl>(self(), std::move(name), std::move(perform));
        std::lock_guard lock(mutex_);
        sources_.push_back(source);
        return source;
    }

    std::shared_ptr<FileWatch> watchReadable(int fd, std::function<void()> readable) override {
        if (fd < 0 || !readable) return nullptr;
        auto watch = std::make_shared<WatchImpl>(self(), fd, std::move(readable));
        std::lock_guard lock(mutex_);
        if (wakeFd_ < 0) {
            // Wakes the loop out of poll() as the condition variable does out
            // of its wait; made with the first watch, kept for the loop's life.
            wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wakeFd_ < 0) return nullptr;
        }
        watches_.push_back(watch);
        notifyLocked();  // a waiting loop starts polling the descriptor
        return watch;
    }

    void run() override {
        auto stopAsked = [this] { return stopRequested_.load(); };
        while (true) {
            if (takeStop()) return;
            pass(stopAsked);
            if (takeStop()) return;
            waitForWork(Steady::time_point::max());
        }
    }

    bool runUntil(const std::function<bool()>& done, double timeoutSeconds) override {
        auto isDone = [&] { return done && done(); };
        const auto deadline = steadyAfter(timeoutSeconds);
        if (isDone()) return true;
        while (true) {
            bool finished = false;
            pass([&] { return (finished = isDone()) || stopRequested_.load(); });
            if (finished || isDone()) return true;
            if (takeStop()) return false;
            if (Steady::now() >= deadline) return false;
            waitForWork(std::min(deadline, steadyAfter(kConditionPollSeconds)));
        }
    }

    void runUntilIdle() override {
        while (pass(nullptr) > 0) {
        }
    }

    bool runOnce(double maxWaitSeconds) override {
        if (pass(nullptr) > 0) return true;
        waitForWork(steadyAfter(maxWaitSeconds));
        return pass(nullptr) > 0;
    }

    void stop() override {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        notifyLocked();
    }

    void wakeUp() override {
        std::lock_guard lock(mutex_);
        ++wakeGeneration_;
        notifyLocked();
    }

    bool isCurrent() const override {
        return isMain_ ? onInitialThread() : std::this_thread::get_id() == owner_;
    }

    double nextTimerDate() const override {
        std::lock_guard lock(mutex_);
        return nextTimerDateLocked();
    }

    // Called by the timer and source handles.

    void removeTimer(TimerImpl& timer) {
        std::shared_ptr<TimerImpl> keep;  // the handle may be the last owner
        {
            std::lock_guard lock(mutex_);
            auto it = std::find_if(timers_.begin(), timers_.end(),
                                   [&](const auto& t) { return t.get() == &timer; });
            if (it == timers_.end()) return;
            keep = std::move(*it);
            timers_.erase(it);
        }
        // Let go of the callback on the loop's own thread, once it is not running.
        if (isCurrent()) {
            if (keep->firing_ == 0) keep->fire_ = nullptr;
        } else {
            post([keep] {
                if (keep->firing_ == 0) keep->fire_ = nullptr;
            });
        }
    }

    void removeSource(SourceImpl& source) {
        std::shared_ptr<SourceImpl> keep;
        std::lock_guard lock(mutex_);
        auto it = std::find_if(sources_.begin(), sources_.end(),
                               [&](const auto& s) { return s.get() == &source; });
        if (it == sources_.end()) return;
        keep = std::move(*it);  // released after the lock (declared before it)
        sources_.erase(it);
    }

    void signalSource(SourceImpl& source) {
        std::lock_guard lock(mutex_);
        source.signalled_ = true;
        notifyLocked();
    }

    void removeWatch(WatchImpl& watch) {
        std::shared_ptr<WatchImpl> keep;
        std::lock_guard lock(mutex_);
        auto it = std::find_if(watches_.begin(), watches_.end(),
                               [&](const auto& w) { return w.get() == &watch; });
        if (it == watches_.end()) return;
        keep = std::move(*it);  // released after the lock (declared before it)
        watches_.erase(it);
    }

private:
    bool takeStop() { return stopRequested_.exchange(false); }

    // Wakes a waiting loop: the one on the condition variable, and the one
    // in poll() through its wake descriptor.
    void notifyLocked() {
        changes_.fetch_add(1, std::memory_order_release);
        cv_.notify_all();
        if (polling_) writeWake();
    }

    // A stray count left by a late writer only makes a later wait look again.
    void writeWake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    }

    // The valid watches whose descriptors have input now (without waiting).
    // Those whose descriptors were closed under them are invalidated.
    std::vector<std::shared_ptr<WatchImpl>> readableWatches() {
        std::vector<std::shared_ptr<WatchImpl>> watches;
        {
            std::lock_guard lock(mutex_);
            if (watches_.empty()) return {};
            watches = watches_;
        }
        std::vector<pollfd> fds;
        for (const auto& w : watches) fds.push_back(pollfd{w->fd_, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 0) <= 0) return {};
        std::vector<std::shared_ptr<WatchImpl>> readable;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & POLLNVAL) {
                watches[i]->invalidate();
            } else if (fds[i].revents != 0) {
                readable.push_back(watches[i]);
            }
        }
        return readable;
    }

    double nextTimerDateLocked() const {
        double next = kInfinity;
        for (const auto& t : timers_) next = std::min(next, t->fireDate_.load());
        return next;
    }

    bool anySignalledLocked() const {
        return std::any_of(sources_.begin(), sources_.end(),
                           [](const auto& s) { return s->signalled_; });
    }

    // Performs what is ready now, once: the work posted before this call (in
    // order), the signalled sources, then every timer due by now in order of
    // fire date. `shouldStop` is asked after each piece of work. Answers how
    // many pieces ran.
    std::size_t pass(const std::function<bool()>& shouldStop) {
        std::size_t ran = 0;
        auto stopNow = [&] { return shouldStop && shouldStop(); };

        std::size_t waiting;
        {
            std::lock_guard lock(mutex_);
            waiting = posted_.size();
        }
        for (std::size_t i = 0; i < waiting; ++i) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (posted_.empty()) break;  // a nested run took them
                work = std::move(posted_.front());
                posted_.pop_front();
            }
            work();
            work = nullptr;  // captures are released here, on the loop's thread
            ++ran;
            if (stopNow()) return ran;
        }

        std::vector<std::shared_ptr<SourceImpl>> signalled;
        {
            std::lock_guard lock(mutex_);
            for (const auto& s : sources_) {
                if (s->signalled_) {
                    s->signalled_ = false;
                    signalled.push_back(s);
                }
            }
        }
        for (const auto& s : signalled) {
            if (!s->isValid()) continue;
            if (s->perform_) s->perform_();
            ++ran;
            if (stopNow()) return ran;
        }

        for (const auto& w : readableWatches()) {
            if (!w->isValid()) continue;
            w->readable_();
            ++ran;
            if (stopNow()) return ran;
        }

        const auto clock = Clock::shared();
        const double now = clock->now();
        // Under a manual clock a repeating timer fires once for every interval
        // that elapsed, so a jump in time replays each tick in order. Under real
        // time, ticks missed while the loop was busy are skipped.
        const bool catchUp = clock->isManual();
        while (true) {
            std::shared_ptr<TimerImpl> timer;
            {
                std::lock_guard lock(mutex_);
                auto due = timers_.end();
                for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                    const double date = (*it)->fireDate_.load();
                    if (date > now) continue;
                    if (due == timers_.end() || date < (*due)->fireDate_.load() ||
                        (date == (*due)->fireDate_.load() && (*it)->order_ < (*due)->order_)) {
                        due = it;
                    }
                }
                if (due == timers_.end()) break;
                timer = *due;
                // Rescheduled (or retired) before it fires, so that its callback
                // may invalidate it or read its next date.
                if (timer->repeats_) {
                    double next = timer->fireDate_.load() + timer->interval_;
                    if (!catchUp && next <= now) {
                        const double missed = std::floor((now - next) / timer->interval_) + 1;
                        next += missed * timer->interval_;
                    }
                    timer->fireDate_ = next;
                } else {
                    timer->valid_ = false;
                    timers_.erase(due);
                }
            }
            ++timer->firing_;
            if (timer->fire_) timer->fire_(*timer);
            --timer->firing_;
            if (!timer->isValid() && timer->firing_ == 0) timer->fire_ = nullptr;
            ++ran;
            if (stopNow()) return ran;
        }
        return ran;
    }

    // Blocks until something may be ready, wakeUp() or stop() is called, or the
    // real-time `deadline` passes. Under a manual clock a timer never ends the
    // wait by real time: moving the clock wakes every loop instead. A loop that
    // watches descriptors waits in poll() on them and on its wake descriptor.
    void waitForWork(Steady::time_point deadline) {
        // Only the main loop judges its waits (see kAwakeWait); others take no clock reading for it.
        const auto began = isMain_ ? Steady::now() : Steady::time_point{};
        bool stayAwake = isMain_ && awakeCredit_ > 0;
        if (stayAwake && restingWaits_ > 0) {
            --restingWaits_;
            stayAwake = false;
        }
        std::unique_lock lock(mutex_);
        const auto generation = wakeGeneration_;
        // How long this wait took, for the next one to judge by.
        struct Measure {
            bool judged;
            Steady::time_point began;
            int& credit;
            ~Measure() {
                if (!judged) return;
                if (Steady::now() - began <= kAwakeWait) {
                    credit = kAwakeCredit;
                } else if (credit > 0) {
                    --credit;
                }
            }
        } measure{isMain_, began, awakeCredit_};
        bool awakeDone = !stayAwake;
        while (true) {
            if (stopRequested_ || wakeGeneration_ != generation || !posted_.empty() ||
                anySignalledLocked()) {
                return;
            }
            const auto clock = Clock::shared();
            const double now = clock->now();
            const double next = nextTimerDateLocked();
            if (next <= now) return;
            auto until = deadline;
            if (!clock->isManual() && next < kInfinity) until = std::min(until, steadyAfter(next - now));
            if (!watches_.empty()) {
                if (until != Steady::time_point::max() && Steady::now() >= deadline) return;
                if (pollForInput(lock, until)) return;
                continue;
            }
            if (!awakeDone) {
                awakeDone = true;
                if (awaitChange(lock, std::min(until, began + kAwakeWait))) continue;
            }
            if (until == Steady::time_point::max()) {
                cv_.wait(lock);
            } else {
                if (Steady::now() >= deadline) return;
                cv_.wait_until(lock, until);
            }
        }
    }

    // Stays awake, without the lock, until the loop's state changes (answers
    // true) or `until` passes, or until the thread is seen to have lost its
    // processor meanwhile. Called and returns with the lock held.
    bool awaitChange(std::unique_lock<std::mutex>& lock, Steady::time_point until) {
        const auto seen = changes_.load(std::memory_order_acquire);
        lock.unlock();
        bool changed = false;
        // It never offers its processor to other threads (a thread that does
        // so on a busy machine is put behind them for a whole time slice):
        // it spins a short while and gives up as soon as it was put off.
        auto last = Steady::now();
        for (unsigned round = 1;; ++round) {
            if (changes_.load(std::memory_order_acquire) != seen) {
                changed = true;
                break;
            }
            if (round % 8 == 0) {
                const auto now = Steady::now();
                if (now >= until || now - last > kLostProcessor) break;
                last = now;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        lock.lock();
        if (changed) {
            restingWaits_ = 0;
            missedSpells_ = 0;
        } else {
            missedSpells_ = std::min(missedSpells_ + 1, 6);
            restingWaits_ = std::min(1 << missedSpells_, kMostRestingWaits);
        }
        // A change made between the last look and taking the lock has already
        // notified; it is seen here, under the lock that every change holds.
        return changed || changes_.load(std::memory_order_acquire) != seen;
    }

    // Waits in poll() until a watched descriptor has input (answers true), the
    // loop is woken, or `until` passes. Called and returns with the lock held;
    // releases it while it waits. Whoever changes the loop's state under the
    // lock while `polling_` is set writes to the wake descriptor, so nothing
    // done between the caller's checks and the poll is missed.
    bool pollForInput(std::unique_lock<std::mutex>& lock, Steady::time_point until) {
        std::vector<pollfd> fds;
        fds.push_back(pollfd{wakeFd_, POLLIN, 0});
        for (const auto& w : watches_) fds.push_back(pollfd{w->fd_, POLLIN, 0});
        polling_ = true;
        lock.unlock();
        const int ready = ::poll(fds.data(), fds.size(), pollTimeout(until));
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(wakeFd_, &count, sizeof count);
        }
        lock.lock();
        polling_ = false;
        if (ready <= 0) return false;  // timed out, or interrupted: checked again
        return std::any_of(fds.begin() + 1, fds.end(), [](const pollfd& p) { return p.revents != 0; });
    }

    const bool isMain_;
    const std::thread::id owner_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> posted_;
    std::vector<std::shared_ptr<TimerImpl>> timers_;
    std::vector<std::shared_ptr<SourceImpl>> sources_;
    std::vector<std::shared_ptr<WatchImpl>> watches_;
    int wakeFd_ = -1;       // made with the first watch
    bool polling_ = false;  // the loop's thread waits in poll()
    std::uint64_t nextOrder_ = 0;
    std::uint64_t wakeGeneration_ = 0;
    std::atomic<bool> stopRequested_{false};
    // Bumped by whatever may end a wait (posted work, a signal, a new timer,
    // a wake-up), so that a loop staying awake sees it without the lock.
    std::atomic<std::uint64_t> changes_{0};
    // How many more waits stay awake first (the loop's thread alone).
    int awakeCredit_ = 0;
    // How many more waits sleep at once after awake spells that missed, and
    // how many spells in a row missed (the loop's thread alone).
    int restingWaits_ = 0;
    int missedSpells_ = 0;
};

void TimerImpl::invalidate() {
    if (!valid_.exchange(false)) return;
    if (auto loop = loop_.lock()) loop->removeTimer(*this);
}

void SourceImpl::signal() {
    if (!isValid()) return;
    if (auto loop = loop_.lock()) loop->signalSource(*this);
}

void SourceImpl::invalidate() {
    if (!valid_.exchange(false)) return;
    if (auto loop = loop_.lock()) loop->removeSource(*this);
}

void WatchImpl::invalidate() {
    if (!valid_.exchange(false)) return;
    if (auto loop = loop_.lock()) loop->removeWatch(*this);
}

}  // namespace

std::shared_ptr<RunLoop> RunLoop::main() {
    // Made on first use from whichever thread asks, and never destroyed, so
    // that other threads may post to it at any time.
    static auto* loop = new std::shared_ptr<RunLoop>(std::make_shared<RunLoopImpl>(true));
    return *loop;
}

std::shared_ptr<RunLoop> RunLoop::current() {
    if (onInitialThread()) return main();
    thread_local std::shared_ptr<RunLoop> loop;
    if (!loop) loop = std::make_shared<RunLoopImpl>(false);
    return loop;
}

bool RunLoop::isMainThread() { return onInitialThread(); }

void RunLoop::wakeUpAll() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto* loop : r.loops) loop->wakeUp();
}

}  // namespace platform
