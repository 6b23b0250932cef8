#include "platform/IoService.h"

#include <asio/executor_work_guard.hpp>
#include <pthread.h>

#include <condition_variable>
#include <mutex>

namespace platform {

IoService& IoService::shared() {
    // Never destroyed: sockets may still finish their work while the process exits.
    static IoService* service = new IoService();
    return *service;
}

IoService::IoService() {
    std::mutex mutex;
    std::condition_variable started;
    bool ready = false;
    std::thread([this, &mutex, &started, &ready] {
        pthread_setname_np(pthread_self(), "io");
        auto guard = asio::make_work_guard(context_);
        {
            // Notified under the lock: the waiter's condition variable lives
            // on its stack and goes as soon as it wakes.
            std::lock_guard lock(mutex);
            threadId_ = std::this_thread::get_id();
            ready = true;
            started.notify_all();
        }
        context_.run();
    }).detach();
    std::unique_lock lock(mutex);
    started.wait(lock, [&] { return ready; });
}

}  // namespace platform
