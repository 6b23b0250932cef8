#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

// Work queues: the main queue (served by the main run loop), labelled serial
// queues (each on a thread of its own with its own run loop), pooled serial
// queues (run on shared workers, no thread of their own), and one global
// concurrent pool.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    virtual ~DispatchQueue() = default;

    static const std::shared_ptr<DispatchQueue>& main();
    static const std::shared_ptr<DispatchQueue>& global();
    static std::shared_ptr<DispatchQueue> serial(std::string label);
    // A serial queue of its own label whose work runs on `target` (a serial
    // queue), in turn with the target's other work: several queues share the
    // target's thread. Inside its work, current() is this queue and both this
    // queue and the target are current. Posted work holds the queue until it
    // ran; delayed work does not, and is dropped unrun (with what it holds)
    // when the queue goes first.
    static std::shared_ptr<DispatchQueue> serial(std::string label, std::shared_ptr<DispatchQueue> target);
    // A serial queue with no thread of its own: its work runs in the order it
    // was posted, one piece at a time, on one of a set of shared workers while
    // the queue has work, so an idle queue costs no thread. sync() runs the
    // work on the caller's own thread once the queue's earlier work is done.
    // after() works as on any queue. For short work that needs no run loop of
    // its thread (RunLoop::current() there is a worker's, which nothing runs):
    // the queues busy at the same moment take turns on one worker, piece by
    // piece, so a queue may wait for one piece of work of each other busy
    // pooled queue. Another worker starts only while every worker waits in
    // a sync(), on a DispatchSemaphore or a DispatchGroup, so such waits are
    // safe; work that blocks otherwise, or for long (an upload, a look-up
    // that may take seconds), belongs on a queue of its own.
    static std::shared_ptr<DispatchQueue> pooledSerial(std::string label);
    // The queue whose work is running on this thread: the innermost one, the
    // serial queue the thread serves, or the main queue on the main thread;
    // nullptr elsewhere (on an idle shared worker too).
    static std::shared_ptr<DispatchQueue> current();

    virtual const std::string& label() const = 0;
    virtual bool isCurrent() const = 0;
    virtual bool isSerial() const = 0;

    virtual void async(std::function<void()> work) = 0;
    // Runs `work` and waits for it; runs inline when already on this queue.
    virtual void sync(std::function<void()> work) = 0;
    // Runs `work` after `seconds` measured on Clock::shared(). The pending
    // work does not keep the queue alive: when the last owner of a serial
    // queue lets go first, the work is dropped unrun (with whatever it holds)
    // and the queue's thread ends without waiting for it.
    virtual void after(double seconds, std::function<void()> work) = 0;

    // Runs inline when already on this queue, otherwise posts it.
    void perform(std::function<void()> work) {
        if (isCurrent()) work();
        else async(std::move(work));
    }
};

// One-time initialisation.
using OnceFlag = std::once_flag;
template <typename F>
void dispatchOnce(OnceFlag& flag, F&& f) {
    std::call_once(flag, std::forward<F>(f));
}

class DispatchGroup {
public:
    DispatchGroup();
    void enter();
    void leave();
    // Runs `work` on `queue` inside the group (enter, then leave once it ran).
    void async(std::shared_ptr<DispatchQueue> queue, std::function<void()> work);
    // Runs `work` on `queue` (the main queue when nullptr) once every entered
    // task has left; at once when none is inside.
    void notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> work);
    // Waits up to `timeoutSeconds` of real time (negative: for ever); answers
    // whether the group emptied. A leave() without its enter() is ignored.
    bool wait(double timeoutSeconds);

private:
    struct State;
    std::shared_ptr<State> state_;
};

class DispatchSemaphore {
public:
    explicit DispatchSemaphore(long value = 0);
    void signal();
    // Waits up to `timeoutSeconds` of real time (negative: for ever); answers
    // whether it was signalled.
    bool wait(double timeoutSeconds = -1);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
