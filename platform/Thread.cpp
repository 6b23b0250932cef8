#include "platform/Thread.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace platform {

namespace {

void nameCurrentThread(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Threads that nobody waits for are still joined once their work has ended:
// by the next such thread started, or at the process's exit. Whatever such a
// thread did last (its libraries' thread-exit clean-up included) then comes
// before what follows, the TLS library's own clean-up at exit among it.
class WorkerThreads {
public:
    static WorkerThreads& shared() {
        // Never destroyed: threads reach it while the process exits.
        static auto* threads = [] {
            auto* made = new WorkerThreads();
            std::atexit(joinAtExit);
            return made;
        }();
        return *threads;
    }

    // Threads told to end get a moment to do so; one still busy then (its
    // work waiting on something the exit won't bring) is let go. From the
    // first exit handler on, a thread that ends lets itself go: no one is
    // left to join it.
    static void joinAtExit() {
        auto& threads = shared();
        {
            std::unique_lock lock(threads.mutex_);
            if (!threads.exiting_) {
                threads.endedCv_.wait_for(lock, kEndingGrace, [&] { return threads.ending_.empty(); });
                threads.exiting_ = true;
            }
        }
        threads.joinEnded();
    }

    WorkerThreadId start(std::string name, std::function<void()> work) {
        joinEnded();
        std::lock_guard lock(mutex_);
        const WorkerThreadId id = nextId_++;
        // The new thread reports its end under the same lock, so not before
        // it is on the list.
        running_.emplace(id, std::thread([this, id, name = std::move(name), work = std::move(work)]() mutable {
                             nameCurrentThread(name);
                             work();
                             work = nullptr;
                             ended(id);
                         }));
        return id;
    }

    void willEnd(WorkerThreadId id) {
        std::lock_guard lock(mutex_);
        if (running_.count(id)) ending_.insert(id);
    }

    void joinEnded() {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(mutex_);
            ended.swap(ended_);
        }
        for (auto& thread : ended) thread.join();
    }

private:
    void ended(WorkerThreadId id) {
        std::lock_guard lock(mutex_);
        ending_.erase(id);
        endedCv_.notify_all();
        auto it = running_.find(id);
        if (it == running_.end()) return;
        if (exiting_) it->second.detach();
        else ended_.push_back(std::move(it->second));
        running_.erase(it);
    }

    static constexpr std::chrono::seconds kEndingGrace{2};

    std::mutex mutex_;
    std::condition_variable endedCv_;
    WorkerThreadId nextId_ = 0;
    std::map<WorkerThreadId, std::thread> running_;
    std::set<WorkerThreadId> ending_;
    std::vector<std::thread> ended_;
    bool exiting_ = false;
};

}  // namespace

Thread::~Thread() {
    if (!thread_.joinable()) return;
    if (isCurrent()) thread_.detach();  // the body is ending the object that runs it
    else thread_.join();
}

void Thread::start(std::string name, std::function<void()> body) {
    if (thread_.joinable()) return;
    thread_ = std::thread([name = std::move(name), body = std::move(body)] {
        nameCurrentThread(name);
        if (body) body();
    });
}

WorkerThreadId startWorkerThread(std::string name, std::function<void()> work) {
    return WorkerThreads::shared().start(std::move(name), std::move(work));
}

void workerThreadWillEnd(WorkerThreadId id) { WorkerThreads::shared().willEnd(id); }

void joinEndedThreadsAtExit() {
    static std::once_flag once;
    std::call_once(once, [] {
        WorkerThreads::shared();
        std::atexit(WorkerThreads::joinAtExit);
    });
}

void Thread::join() {
    if (thread_.joinable() && !isCurrent()) thread_.join();
}

}  // namespace platform
