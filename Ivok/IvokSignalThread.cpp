/*
 * Runs named handlers on a dedicated thread and builds a start/stop command queue for searches on
 * top of that. Firing an identifier either queues it, until the loop is first entered, or signals
 * the run-loop source attached to its entry, and the source then calls the handler on the thread.
 * The table, the loop pointer, the ready flag and the early queue share one mutex, which is
 * released before a source is signalled or attached. A search command is stored first and
 * signalled second, so the handler finds it when it drains the queue.
 */
#include "Ivok/IvokSignalThread.h"

#include <chrono>

// ---- IvokSignal -------------------------------------------------------------------

IvokSignal::IvokSignal(std::string identifier, std::function<void()> handler)
    : identifier_(std::move(identifier)), handler_(std::move(handler)) {}

void IvokSignal::handle() {
    if (handler_) handler_();
}

std::shared_ptr<platform::RunLoopSource> IvokSignal::runLoopSource() const {
    std::lock_guard lock(mutex_);
    return source_;
}

void IvokSignal::setRunLoopSource(std::shared_ptr<platform::RunLoopSource> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
}

namespace {

// Adds the signal's source to the loop; the source refers to the signal
// without owning it (the thread's table owns the signal for as long as the
// source can perform).
void attach(const std::shared_ptr<IvokSignal>& signal, const std::shared_ptr<platform::RunLoop>& loop) {
    std::weak_ptr<IvokSignal> weak = signal;
    signal->setRunLoopSource(loop->addSource(signal->identifier(), [weak] {
        if (auto s = weak.lock()) s->handle();
    }));
}

}  // namespace

// ---- IvokSignalThread ------------------------------------------------------------

IvokSignalThread::IvokSignalThread(std::string name) : name_(std::move(name)) {}

// By now a subclass's part of the object is gone, so this join protects only the members declared
// here.
IvokSignalThread::~IvokSignalThread() { stopThread(); }

void IvokSignalThread::start() {
    std::lock_guard lock(threadMutex_);
    thread_.start(name_, [this] { main(); });
}

bool IvokSignalThread::isStarted() const {
    std::lock_guard lock(threadMutex_);
    return thread_.isStarted();
}

// quit() must come first: the body loops until the stop flag is set, and the join would otherwise
// wait on a loop that has no reason to end.
void IvokSignalThread::stopThread() {
    quit();
    std::lock_guard lock(threadMutex_);
    thread_.join();
}

void IvokSignalThread::addSignal(const std::shared_ptr<IvokSignal>& signal) {
    if (!signal || signal->identifier().empty()) return;
    std::shared_ptr<platform::RunLoop> loop;
    {
        // Storing the signal and reading the loop under one lock pairs with main(), which
        // publishes the loop and copies the table under the same lock. A signal is therefore
        // attached either here or there, not missed between the two.
        std::lock_guard lock(mutex_);
        signals_[signal->identifier()] = signal;
        loop = runLoop_;
    }
    if (loop) attach(signal, loop);
}

void IvokSignalThread::removeSignalIdentifier(const std::string& identifier) {
    if (identifier.empty()) return;
    std::shared_ptr<IvokSignal> signal;
    {
        std::lock_guard lock(mutex_);
        auto it = signals_.find(identifier);
        if (it == signals_.end()) return;
        signal = it->second;
    }
    // With the source dropped, a later fire finds the table entry but no source and ends quietly.
    if (auto source = signal->runLoopSource()) {
        source->invalidate();
        signal->setRunLoopSource(nullptr);
    }
}

void IvokSignalThread::invokeSignalIdentifier(const std::string& identifier) {
    if (identifier.empty()) return;
    std::shared_ptr<IvokSignal> signal;
    {
        std::lock_guard lock(mutex_);
        // Queued and drained under one lock: a signal fired while the loop
        // becomes ready is either queued before the drain or fired directly.
        if (!ready_) {
            preLoopSignalQueue_.push_back(identifier);
            return;
        }
        if (!runLoop_) return;
        auto it = signals_.find(identifier);
        if (it == signals_.end()) return;
        signal = it->second;
    }
    if (auto source = signal->runLoopSource()) source->signal();
}

void IvokSignalThread::quit() {
    // The identifiers are copied first because removeSignalIdentifier takes the same non-recursive
    // mutex and would deadlock if called from inside the walk.
    std::vector<std::string> identifiers;
    std::shared_ptr<platform::RunLoop> loop;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, signal] : signals_) identifiers.push_back(id);
        loop = runLoop_;
    }
    for (const auto& id : identifiers) removeSignalIdentifier(id);
    // Nothing clears this flag again, so a body started after quit() attaches no sources and ends
    // at once.
    needStop_ = true;
    pause_.notify_all();
    if (loop) loop->wakeUp();
}

bool IvokSignalThread::ready() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

std::shared_ptr<platform::RunLoop> IvokSignalThread::runLoop() const {
    std::lock_guard lock(mutex_);
    return runLoop_;
}

std::vector<std::string> IvokSignalThread::preLoopSignalQueue() const {
    std::lock_guard lock(mutex_);
    return preLoopSignalQueue_;
}

bool IvokSignalThread::hasActiveSources() const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, signal] : signals_)
        if (signal->runLoopSource()) return true;
    return false;
}

void IvokSignalThread::enterLoop() {
    std::vector<std::string> queued;
    {
        std::lock_guard lock(mutex_);
        // Called before every run of the loop, but only the first call gets past this test.
        if (ready_) return;
        ready_ = true;
        queued.swap(preLoopSignalQueue_);
    }
    // Fired after the lock is released, since invokeSignalIdentifier locks it again. With ready_
    // now true these calls reach the sources instead of being queued a second time; identifiers
    // without a table entry are dropped here.
    for (const auto& id : queued) invokeSignalIdentifier(id);
}

void IvokSignalThread::main() {
    auto loop = platform::RunLoop::current();
    std::vector<std::shared_ptr<IvokSignal>> signals;
    {
        std::lock_guard lock(mutex_);
        runLoop_ = loop;
        for (const auto& [id, signal] : signals_) signals.push_back(signal);
    }
    if (!needStop_)
        for (const auto& signal : signals) attach(signal, loop);

    while (!needStop_) {
        // A loop without sources returns at once and never counts as entered.
        if (hasActiveSources()) {
            enterLoop();
            loop->runOnce(1.0);
        }
        if (needStop_) break;
        std::unique_lock lock(mutex_);
        // Waiting releases the mutex, so other threads can add and fire signals during the pause.
        // The predicate ends the wait early once quit() has set the flag.
        pause_.wait_for(lock, std::chrono::duration<double>(kPauseBetweenRuns), [this] { return needStop_.load(); });
    }
}

// ---- IvokSearchThread ---------------------------------------------------------------

IvokSearchThread::IvokSearchThread(std::string name) : IvokSignalThread(std::move(name)) {
    maniQueue_.reserve(2);
    addSignal(std::make_shared<IvokSignal>(kSignalIdentifier, [this] { runCommands(); }));
}

// Joined here, while the command queue and its mutex still exist, because runCommands uses both on
// the thread.
IvokSearchThread::~IvokSearchThread() { stopThread(); }

void IvokSearchThread::startSearch() {
    {
        std::lock_guard lock(commandMutex_);
        // exchange returns the previous value, so of two callers racing to start, one sees false
        // and goes on and the other returns.
        if (isSearching_.exchange(true)) return;
    }
    // Cleared before the command is queued, so the clearing can't wipe out what the new search
    // finds.
    clearResults();
    queueCommand(kCommandStart);
}

void IvokSearchThread::stopSearch() {
    isSearching_.store(false);
    queueCommand(kCommandStop);
}

void IvokSearchThread::queueCommand(const char* command) {
    {
        std::lock_guard lock(commandMutex_);
        maniQueue_.emplace_back(command);
    }
    invokeSignalIdentifier(kSignalIdentifier);
}

std::vector<std::string> IvokSearchThread::maniQueue() const {
    std::lock_guard lock(commandMutex_);
    return maniQueue_;
}

// One pass drains everything, so signals merged by the loop lose no command: start, stop, start
// queued before a pass run as three calls in that order. The lock is held throughout, and being
// recursive it lets a hook queue a further command from this thread.
void IvokSearchThread::runCommands() {
    std::lock_guard lock(commandMutex_);
    // Taken out first: a command queued while these run waits for the next
    // pass.
    std::vector<std::string> commands;
    commands.swap(maniQueue_);
    for (const auto& command : commands) {
        if (command == kCommandStart) startSearchOnThread();
        else if (command == kCommandStop) stopSearchOnThread();
    }
}
