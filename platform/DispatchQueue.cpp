#include "platform/DispatchQueue.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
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
    explicit RunningScope(DispatchQueue* queue) : previous_(tlsRunning) { tlsRunning = queue; }
    ~RunningScope() { tlsRunning = previous_; }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

private:
    DispatchQueue* previous_;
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
        if (isCurrent()) {
            RunningScope scope(this);
            work();
            return;
        }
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

// The global concurrent pool: up to kMaxThreads threads taking work from
// one queue, each started only when work arrives and no thread is idle, and
// one more thread, started with the first delayed work, whose run loop keeps
// the pool's delayed work. A process that decodes one large reply now and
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
        std::call_once(timersStarted_, [this] { timers_ = serialLoopThread("global.timers"); });
        timers_->addTimer(seconds, false,
                          [this, work = std::move(work)](Timer&) mutable { async(std::move(work)); });
    }

private:
    static std::shared_ptr<RunLoop> serialLoopThread(const std::string& name) {
        std::promise<std::shared_ptr<RunLoop>> made;
        auto ready = made.get_future();
        std::thread([name, made = std::move(made)]() mutable {
            nameThread(name);
            auto loop = RunLoop::current();
            made.set_value(loop);
            while (true) loop->run();
        }).detach();
        return ready.get();
    }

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
    std::once_flag timersStarted_;
    std::shared_ptr<RunLoop> timers_;
};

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
    if (timeoutSeconds < 0) {
        state_->cv.wait(lock, available);
    } else if (!state_->cv.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), available)) {
        return false;
    }
    --state_->value;
    return true;
}

}  // namespace platform
