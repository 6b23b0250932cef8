#pragma once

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

// Runs `work` on a new detached thread named `name`. The thread owns what
// `work` captures and ends with it.
void startWorkerThread(std::string name, std::function<void()> work);

}  // namespace platform
