#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform {

// A named thread of the process's own (the name shows in debuggers and
// process listings; Linux keeps its first 15 bytes).
class Thread {
public:
    Thread() = default;
    // Waits for the body to end.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Runs the body on a new thread; a second start does nothing.
    void start(std::string name, std::function<void()> body);
    // Waits for the body to end; nothing when not started or called on the
    // thread itself.
    void join();
    bool isStarted() const { return thread_.joinable(); }
    // Whether the caller runs on this thread.
    bool isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

private:
    std::thread thread_;
};

using WorkerThreadId = std::uint64_t;

// Runs `work` on a new thread named `name` that nobody waits for. The thread
// owns what `work` captures and ends with it; once ended it is joined by the
// next worker thread started or at the process's exit.
WorkerThreadId startWorkerThread(std::string name, std::function<void()> work);

// Says that the worker thread was told to end: the process's exit gives it a
// moment to do so before the libraries clean up.
void workerThreadWillEnd(WorkerThreadId id);

// Joins the ended worker threads when the process exits, before the clean-up
// of every library set up before this call (call it right after setting up
// one, e.g. the TLS library: exit handlers run in reverse order).
void joinEndedThreadsAtExit();

}  // namespace platform
