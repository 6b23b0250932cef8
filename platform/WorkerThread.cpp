/*
 * Starts a named, detached thread for a piece of work.
 */
#include "platform/WorkerThread.h"

#include <pthread.h>

#include <thread>

namespace platform {

void startWorkerThread(std::string name, std::function<void()> work) {
    std::thread([name = std::move(name), work = std::move(work)]() mutable {
        // Linux refuses names longer than 15 bytes.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        work();
        work = nullptr;
    }).detach();
}

}  // namespace platform
