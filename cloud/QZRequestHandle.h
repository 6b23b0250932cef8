#pragma once

#include <memory>
#include <mutex>

namespace platform {
class HttpTask;
}

// The handle of one request handed to the network engine. cancel() stops the
// request wherever it is: one not yet prepared on its queue is never sent, a
// running transfer is stopped, and after cancel() neither of the request's
// blocks is called. Cancelling twice, or after the request ended, does
// nothing.
class QZRequestHandle {
public:
    void cancel();
    bool isCancelled() const;
    // The transfer, once the request went out.
    std::shared_ptr<platform::HttpTask> task() const;

    // Engine side: the transfer the request became. A handle already
    // cancelled stops it at once.
    void attach(std::shared_ptr<platform::HttpTask> task);

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::shared_ptr<platform::HttpTask> task_;
};
