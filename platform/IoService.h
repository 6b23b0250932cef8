#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <future>
#include <thread>
#include <type_traits>

namespace platform {

// The I/O thread of the sockets: one Asio context run by one thread for the
// life of the process. Socket state is touched only on this thread, so the
// sockets need no locks of their own; their results go to the caller's
// queue, never to callers directly from here.
class IoService {
public:
    static IoService& shared();

    asio::io_context& context() { return context_; }
    bool isIoThread() const { return std::this_thread::get_id() == threadId_; }

    template <typename F>
    void post(F&& work) {
        asio::post(context_, std::forward<F>(work));
    }

    // Runs the work on the I/O thread and waits for its result; runs it at
    // once when already there.
    template <typename F>
    auto call(F&& work) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (isIoThread()) return work();
        std::packaged_task<R()> task(std::forward<F>(work));
        auto result = task.get_future();
        asio::post(context_, [&task] { task(); });
        return result.get();
    }

private:
    IoService();

    asio::io_context context_;
    std::thread::id threadId_;
};

}  // namespace platform
