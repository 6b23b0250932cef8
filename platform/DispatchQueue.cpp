#include "platform/DispatchQueue.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

namespace platform {

namespace {

// The queue whose work runs on this thread right now (innermost first), and
// the serial queue this thread was made for.
thread_local DispatchQueue* tlsRunning = nullptr;
thread_local std::weak_ptr<DispatchQueue> tlsHome;

// Marks `queue` as the running queue for the scope of one piece of work.
class RunningScope {
public:
    explicit RunningScope(DispatchQueue* queue) : queue_(queue), outer_(tlsScope) {
        tlsScope = this;
        tlsRunning = queue;
    }
    ~RunningScope() {
        tlsScope = outer_;
        tlsRunning = outer_ ? outer_->queue_ : nullptr;
    }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

    // Whether work of `queue` runs on this thread, innermost or further out.
    static bool runs(const DispatchQueue* queue) {
        for (const RunningScope* scope = tlsScope; scope; scope = scope->outer_) {
            if (scope->queue_ == queue) return true;
        }
        return false;
    }

private:
    static thread_local RunningScope* tlsScope;

    DispatchQueue* const queue_;
    RunningScope* const outer_;
};

thread_local RunningScope* RunningScope::tlsScope = nullptr;

// Runs sync() work inline when the caller is already on `queue`.
bool ranInline(DispatchQueue& queue, const std::function<void()>& work) {
    if (!queue.isCurrent()) return false;
    RunningScope scope(&queue);
    work();
    return true;
}

// Whether this thread is one of the pooled serial queues' shared workers.
thread_local bool tlsPoolWorker = false;

void poolWorkerWillWait();
void poolWorkerDidWait();

// Marks a wait of this thread for something another thread does (a sync()
// turn, a semaphore, a group): on a shared worker of the pooled queues, the
// queues waiting for a worker get another one meanwhile, so that none waits
// for a worker that waits in its turn, maybe for them.
class WaitScope {
public:
    WaitScope() : worker_(tlsPoolWorker) {
        if (worker_) poolWorkerWillWait();
    }
    ~WaitScope() {
        if (worker_) poolWorkerDidWait();
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

private:
    const bool worker_;
};

// Blocks the caller of sync() until its work has run elsewhere. Shared by
// both sides, so neither outlives it.
class Completion {
public:
    void done() {
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        if (done_) return;
        WaitScope waiting;
        cv_.wait(lock, [&] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

void nameThread(const std::string& label) {
    // Linux keeps 15 bytes of a thread's name.
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
}

// The run loop, on a thread of its own started with the first delayed work,
// that keeps the delayed work of the queues without a loop of their own (the
// global pool and the pooled serial queues). Its timers only hand the work to
// its queue, so they never wait for one another's work.
RunLoop& timerLoop() {
    static RunLoop* loop = [] {
        std::promise<std::shared_ptr<RunLoop>> made;
        auto ready = made.get_future();
        std::thread([made = std::move(made)]() mutable {
            nameThread("queue.timers");
            auto loop = RunLoop::current();
            made.set_value(loop);
            while (true) loop->run();
        }).detach();
        // The thread keeps its loop for the process's life.
        return ready.get().get();
    }();
    return *loop;
}

// A queue served by one run loop: the main queue (the main thread's loop) and
// every serial queue (a loop on a thread of its own). Each piece of work posted
// with async or sync holds the queue, so a queue lives until all of it has run;
// delayed work does not hold it.
class LoopQueue : public DispatchQueue {
public:
    LoopQueue(std::string label, std::shared_ptr<RunLoop> loop) : label_(std::move(label)), loop_(std::move(loop)) {}

    const std::string& label() const override { return label_; }
    bool isCurrent() const override {
        const RunLoop* loop = startedLoop();
        return loop && loop->isCurrent();
    }
    bool isSerial() const override { return true; }

    void async(std::function<void()> work) override {
        if (!work) return;
        loop().post(wrap(std::move(work)));
    }

    void sync(std::function<void()> work) override {
        if (!work) return;
        if (ranInline(*this, work)) return;
        auto completion = std::make_shared<Completion>();
        loop().post(wrap([&work, completion] {
            work();
            completion->done();
        }));
        completion->wait();
    }

    // The pending timer holds the queue weakly: delayed work never keeps a
    // queue (and its thread) alive, so a queue whose owner let go ends at
    // once and its delayed work is dropped unrun.
    void after(double seconds, std::function<void()> work) override {
        if (!work) return;
        loop().addTimer(seconds, false,
                        [weak = weak_from_this(), work = std::move(work)](Timer&) {
                            auto self = weak.lock();
                            if (!self) return;
                            RunningScope scope(self.get());
                            work();
                        });
    }

protected:
    // The loop that serves the queue, started first if need be.
    virtual RunLoop& loop() { return *loop_; }
    // The loop once it serves the queue; nullptr before.
    virtual const RunLoop* startedLoop() const { return loop_.get(); }

    std::function<void()> wrap(std::function<void()> work) {
        return [self = shared_from_this(), work = std::move(work)] {
            RunningScope scope(self.get());
            work();
        };
    }

    const std::string label_;

private:
    const std::shared_ptr<RunLoop> loop_;
};

// A serial queue: a thread of its own running its own loop until the queue is
// released; by then every piece of posted work has run, since each holds the
// queue, and delayed work still pending goes with the loop, unrun.
// The thread starts with the first work handed to the queue, so a queue made
// but never used (a pool kept for a feature that stays idle) costs no thread.
class SerialQueue final : public LoopQueue {
public:
    explicit SerialQueue(std::string label) : LoopQueue(std::move(label), nullptr) {}

    // Runs on whichever thread lets go of the queue last, possibly the queue's
    // own: the thread is told to end; it is joined later, as every ended
    // worker thread is.
    ~SerialQueue() override {
        if (RunLoop* loop = started_.load(std::memory_order_acquire)) {
            *finished_ = true;
            workerThreadWillEnd(thread_);
            loop->stop();
        }
    }

    static std::shared_ptr<DispatchQueue> make(std::string label) {
        return std::make_shared<SerialQueue>(std::move(label));
    }

protected:
    RunLoop& loop() override {
        if (RunLoop* loop = started_.load(std::memory_order_acquire)) return *loop;
        std::call_once(start_, [this] { startThread(); });
        return *ownLoop_;
    }

    const RunLoop* startedLoop() const override { return started_.load(std::memory_order_acquire); }

private:
    void startThread() {
        auto made = std::make_shared<std::promise<std::shared_ptr<RunLoop>>>();
        auto ready = made->get_future();
        thread_ = startWorkerThread(label_, [finished = finished_, made] {
            auto loop = RunLoop::current();
            made->set_value(loop);
            while (!*finished) loop->run();
        });
        ownLoop_ = ready.get();
        // The queue's own thread knows the queue before any work of it runs.
        ownLoop_->post([home = weak_from_this()] { tlsHome = home; });
        started_.store(ownLoop_.get(), std::memory_order_release);
    }

    const std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
    std::once_flag start_;
    std::shared_ptr<RunLoop> ownLoop_;
    std::atomic<RunLoop*> started_{nullptr};
    WorkerThreadId thread_ = 0;
};

// A serial queue that runs its work on another serial queue's thread.
class TargetedQueue final : public DispatchQueue {
public:
    TargetedQueue(std::string label, std::shared_ptr<DispatchQueue> target)
        : label_(std::move(label)), target_(std::move(target)) {}

    const std::string& label() const override { return label_; }
    bool isCurrent() const override { return RunningScope::runs(this); }
    bool isSerial() const override { return true; }

    void async(std::function<void()> work) override {
        if (!work) return;
        target_->async([self = shared_from_this(), work = std::move(work)] {
            RunningScope scope(self.get());
            work();
        });
    }

    void sync(std::function<void()> work) override {
        if (!work) return;
        if (ranInline(*this, work)) return;
        target_->sync([&] {
            RunningScope scope(this);
            work();
        });
    }

    // The timer holds the work through a slot the queue owns, so that the
    // work goes with the queue.
    void after(double seconds, std::function<void()> work) override {
        if (!work) return;
        auto slot = std::make_shared<std::function<void()>>(std::move(work));
        {
            std::lock_guard lock(mutex_);
            delayed_.push_back(slot);
        }
        target_->after(seconds, [weak = weak_from_this(), slot = std::weak_ptr<std::function<void()>>(slot)] {
            auto self = std::static_pointer_cast<TargetedQueue>(weak.lock());
            auto work = slot.lock();
            if (!self || !work) return;
            {
                std::lock_guard lock(self->mutex_);
                auto& list = self->delayed_;
                list.erase(std::remove(list.begin(), list.end(), work), list.end());
            }
            RunningScope scope(self.get());
            (*work)();
        });
    }

private:
    const std::string label_;
    const std::shared_ptr<DispatchQueue> target_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<std::function<void()>>> delayed_;
};

// The global concurrent pool: up to kMaxThreads threads taking work from
// one queue, each started only when work arrives and no thread is idle; its
// delayed work waits on the shared timer loop. A process that decodes one large reply now and
// then runs one pool thread, not one per core.
class GlobalQueue final : public DispatchQueue {
public:
    static constexpr unsigned kMaxThreads = 4;

    const std::string& label() const override { return label_; }
    bool isCurrent() const override { return tlsRunning == this; }
    bool isSerial() const override { return false; }

    void async(std::function<void()> work) override {
        if (!work) return;
        bool grow = false;
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
            if (idle_ < work_.size() && threads_ < kMaxThreads) {
                ++threads_;
                ++idle_;
                grow = true;
            }
            cv_.notify_one();
        }
        if (grow) {
            std::thread([this] {
                nameThread("global");
                serve();
            }).detach();
        }
    }

    // Concurrent work keeps no order, so the caller's thread runs it.
    void sync(std::function<void()> work) override {
        if (!work) return;
        RunningScope scope(this);
        work();
    }

    void after(double seconds, std::function<void()> work) override {
        if (!work) return;
        timerLoop().addTimer(seconds, false,
                             [this, work = std::move(work)](Timer&) mutable { async(std::move(work)); });
    }

private:
    // A new thread counts as idle from its start, so that work posted before
    // it runs doesn't start another one.
    void serve() {
        while (true) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return !work_.empty(); });
                work = std::move(work_.front());
                work_.pop_front();
                --idle_;
            }
            {
                RunningScope scope(this);
                work();
                work = nullptr;
            }
            std::lock_guard lock(mutex_);
            ++idle_;
        }
    }

    const std::string label_ = "global";
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    unsigned threads_ = 0;
    std::size_t idle_ = 0;
};

class PooledSerialQueue;

// The shared workers of the pooled serial queues. A queue with work is handed
// to them and waits in line; a worker takes the first queue in line and runs
// one piece of its work, and more while no other queue waits, then puts the
// queue back at the end of the line if it has more. So the queues busy at the
// same moment take turns, piece by piece, on one worker: a queue waits at most
// for one piece of work of each queue in line before it, and a burst of work
// on several queues adds no thread. A worker is started only when a queue is
// handed over and no worker is running or free, that is when every worker
// waits (in a sync() turn, on a semaphore or a group: see WaitScope) for
// something that may need the queues in line; the waiting worker goes on
// once its wait ends. So there are never more workers than one plus those
// waiting at once. A worker left idle for kIdleEnd ends.
class SerialWorkers {
public:
    static SerialWorkers& shared() {
        // Never destroyed: queues are handed over while the process exits.
        static auto* workers = new SerialWorkers();
        return *workers;
    }

    void submit(std::shared_ptr<PooledSerialQueue> queue);
    // Whether a queue waits in line, read without the lock by a worker
    // between two pieces of work.
    bool queuesWaiting() const { return waiting_.load(std::memory_order_relaxed) > 0; }
    // A worker starts and ends a wait for another thread.
    void willWait() {
        {
            std::lock_guard lock(mutex_);
            --running_;
            if (ready_.empty() || idle_ > 0 || running_ > 0) return;
            ++idle_;
        }
        startWorker();
    }
    void didWait() {
        std::lock_guard lock(mutex_);
        ++running_;
    }

private:
    static constexpr std::chrono::seconds kIdleEnd{5};

    void serve();
    void startWorker() {
        startWorkerThread("serial.worker", [this] {
            tlsPoolWorker = true;
            serve();
        });
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<PooledSerialQueue>> ready_;
    // ready_.size(), readable without the lock.
    std::atomic<std::size_t> waiting_{0};
    // Workers waiting for a queue, counting those started but not yet
    // waiting.
    std::size_t idle_ = 0;
    // Workers holding a queue and not waiting for another thread: each looks
    // at the line again after its current piece of work.
    std::size_t running_ = 0;
};

void poolWorkerWillWait() { SerialWorkers::shared().willWait(); }
void poolWorkerDidWait() { SerialWorkers::shared().didWait(); }

// A serial queue without a thread: posted work waits in a list; the queue is
// held by one thread at a time (a shared worker draining it, or a caller of
// sync() running its work inline), which runs the work in order. Each piece of
// posted work keeps the queue alive through the worker handed the queue;
// delayed work does not, and what is still pending when the queue goes is
// dropped unrun.
class PooledSerialQueue final : public DispatchQueue {
public:
    explicit PooledSerialQueue(std::string label) : label_(std::move(label)) {}

    ~PooledSerialQueue() override {
        for (auto& timer : timers_) timer->invalidate();
    }

    const std::string& label() const override { return label_; }
    // The thread that holds the queue writes its own id here, and clears it
    // before letting go, so only that thread ever reads its own id.
    bool isCurrent() const override { return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    bool isSerial() const override { return true; }

    void async(std::function<void()> work) override {
        if (!work) return;
        bool hand = false;
        {
            std::lock_guard lock(mutex_);
            items_.push_back({std::move(work), nullptr});
            hand = !std::exchange(held_, true);
        }
        if (hand) SerialWorkers::shared().submit(self());
    }

    void sync(std::function<void()> work) override {
        if (!work) return;
        if (ranInline(*this, work)) return;
        const auto keep = self();
        std::shared_ptr<Completion> turn;
        {
            std::lock_guard lock(mutex_);
            if (std::exchange(held_, true)) {
                turn = std::make_shared<Completion>();
                items_.push_back({nullptr, turn});
            }
        }
        // The worker that reaches the turn hands the queue to this thread.
        // The caller may be a worker itself: the queues waiting don't wait
        // for it (see WaitScope).
        if (turn) turn->wait();
        struct Release {
            PooledSerialQueue& queue;
            ~Release() { queue.letGo(); }
        } release{*this};
        holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        RunningScope scope(this);
        work();
    }

    void after(double seconds, std::function<void()> work) override {
        if (!work) return;
        auto timer = timerLoop().addTimer(seconds, false,
                                          [weak = weak_from_this(), work = std::move(work)](Timer&) mutable {
                                              if (auto queue = weak.lock()) queue->async(std::move(work));
                                          });
        std::lock_guard lock(mutex_);
        timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [](const auto& t) { return !t->isValid(); }),
                      timers_.end());
        timers_.push_back(std::move(timer));
    }

    // On a shared worker: runs the queue's work until it has none, until a
    // caller of sync() takes its turn, or, after a piece of work, while other
    // queues wait for the worker. Answers whether the queue still has work
    // and goes back in line (it stays held meanwhile).
    bool drain() {
        holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        RunningScope scope(this);
        while (true) {
            Item item;
            {
                std::lock_guard lock(mutex_);
                if (items_.empty()) {
                    holder_.store(std::thread::id(), std::memory_order_relaxed);
                    held_ = false;
                    return false;
                }
                item = std::move(items_.front());
                items_.pop_front();
                if (item.turn) holder_.store(std::thread::id(), std::memory_order_relaxed);
            }
            if (item.turn) {
                item.turn->done();
                return false;
            }
            item.work();
            item.work = nullptr;  // what it holds goes before the queue passes on
            if (SerialWorkers::shared().queuesWaiting()) {
                std::lock_guard lock(mutex_);
                if (!items_.empty()) {
                    holder_.store(std::thread::id(), std::memory_order_relaxed);
                    return true;
                }
            }
        }
    }

private:
    struct Item {
        std::function<void()> work;
        std::shared_ptr<Completion> turn;  // a sync() caller waiting to hold the queue
    };

    std::shared_ptr<PooledSerialQueue> self() {
        return std::static_pointer_cast<PooledSerialQueue>(shared_from_this());
    }

    // Called by a sync() caller done with its work: the queue goes back to
    // the workers if work arrived meanwhile.
    void letGo() {
        holder_.store(std::thread::id(), std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) {
                held_ = false;
                return;
            }
        }
        SerialWorkers::shared().submit(self());
    }

    const std::string label_;
    std::mutex mutex_;
    std::deque<Item> items_;
    bool held_ = false;  // a worker has it, or a thread runs its work
    std::atomic<std::thread::id> holder_{};
    std::vector<std::shared_ptr<Timer>> timers_;
};

void SerialWorkers::submit(std::shared_ptr<PooledSerialQueue> queue) {
    bool grow = false;
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(queue));
        waiting_.store(ready_.size(), std::memory_order_relaxed);
        if (idle_ == 0 && running_ == 0) {
            ++idle_;
            grow = true;
        }
        cv_.notify_one();
    }
    if (grow) startWorker();
}

void SerialWorkers::serve() {
    std::string name;
    std::unique_lock lock(mutex_);
    // Counted idle from its start (see submit and willWait).
    while (true) {
        if (!cv_.wait_for(lock, kIdleEnd, [&] { return !ready_.empty(); })) {
            --idle_;
            return;
        }
        --idle_;
        ++running_;
        // Every queue handed over while this worker runs is in line when it
        // looks again: it doesn't wait while one is.
        while (!ready_.empty()) {
            auto queue = std::move(ready_.front());
            ready_.pop_front();
            waiting_.store(ready_.size(), std::memory_order_relaxed);
            lock.unlock();
            // The worker goes by the name of the queue it serves.
            if (queue->label() != name) {
                name = queue->label();
                nameThread(name);
            }
            const bool more = queue->drain();
            if (!more) queue.reset();  // let go of outside the lock
            lock.lock();
            if (more) {
                ready_.push_back(std::move(queue));
                waiting_.store(ready_.size(), std::memory_order_relaxed);
            }
        }
        --running_;
        ++idle_;
    }
}
}  // namespace

const std::shared_ptr<DispatchQueue>& DispatchQueue::main() {
    // Never destroyed: work may be posted to it while the process exits.
    static auto* queue =
        new std::shared_ptr<DispatchQueue>(std::make_shared<LoopQueue>("main", RunLoop::main()));
    return *queue;
}

const std::shared_ptr<DispatchQueue>& DispatchQueue::global() {
    static auto* queue = new std::shared_ptr<DispatchQueue>(std::make_shared<GlobalQueue>());
    return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label) {
    return SerialQueue::make(std::move(label));
}

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label, std::shared_ptr<DispatchQueue> target) {
    if (!target || !target->isSerial()) return serial(std::move(label));
    return std::make_shared<TargetedQueue>(std::move(label), std::move(target));
}

std::shared_ptr<DispatchQueue> DispatchQueue::pooledSerial(std::string label) {
    return std::make_shared<PooledSerialQueue>(std::move(label));
}

std::shared_ptr<DispatchQueue> DispatchQueue::current() {
    if (tlsRunning) return tlsRunning->shared_from_this();
    if (auto home = tlsHome.lock()) return home;
    if (RunLoop::isMainThread()) return main();
    return nullptr;
}

// MARK: - DispatchGroup

struct DispatchGroup::State {
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> notifies;
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
}

void DispatchGroup::leave() {
    // A waiter may return and destroy the group as soon as the count reaches
    // zero; this call keeps the state alive until it is done with it.
    const auto state = state_;
    decltype(State::notifies) ready;
    {
        std::lock_guard lock(state->mutex);
        if (state->count == 0) {
            log::error("dispatch", "DispatchGroup::leave without a matching enter; ignored");
            return;
        }
        if (--state->count > 0) return;
        ready.swap(state->notifies);
        state->cv.notify_all();
    }
    for (auto& [queue, work] : ready) queue->async(std::move(work));
}

void DispatchGroup::notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> work) {
    if (!work) return;
    if (!queue) queue = DispatchQueue::main();
    {
        std::lock_guard lock(state_->mutex);
        if (state_->count > 0) {
            state_->notifies.emplace_back(std::move(queue), std::move(work));
            return;
        }
    }
    queue->async(std::move(work));
}

bool DispatchGroup::wait(double timeoutSeconds) {
    std::unique_lock lock(state_->mutex);
    auto empty = [&] { return state_->count == 0; };
    if (empty()) return true;
    WaitScope waiting;
    if (timeoutSeconds < 0) {
        state_->cv.wait(lock, empty);
        return true;
    }
    return state_->cv.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), empty);
}

void DispatchGroup::async(std::shared_ptr<DispatchQueue> queue, std::function<void()> work) {
    if (!queue || !work) return;
    enter();
    queue->async([group = *this, work = std::move(work)]() mutable {
        work();
        group.leave();
    });
}

// MARK: - DispatchSemaphore

struct DispatchSemaphore::State {
    std::mutex mutex;
    std::condition_variable cv;
    long value = 0;
};

DispatchSemaphore::DispatchSemaphore(long value) : state_(std::make_shared<State>()) {
    state_->value = value;
}

void DispatchSemaphore::signal() {
    // The waiter may return and destroy the semaphore as soon as the value
    // moves; this call keeps the state alive until it is done with it.
    const auto state = state_;
    std::lock_guard lock(state->mutex);
    ++state->value;
    state->cv.notify_one();
}

bool DispatchSemaphore::wait(double timeoutSeconds) {
    std::unique_lock lock(state_->mutex);
    auto available = [&] { return state_->value > 0; };
    std::optional<WaitScope> waiting;
    if (!available()) waiting.emplace();
    if (timeoutSeconds < 0) {
        state_->cv.wait(lock, available);
    } else if (!state_->cv.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), available)) {
        return false;
    }
    --state_->value;
    return true;
}

}  // namespace platform
