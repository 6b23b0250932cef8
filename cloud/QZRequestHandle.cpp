/*
 * Cancelling and attaching may come in either order from different threads; the flag and the task
 * change under one mutex, so whichever comes second stops the transfer.
 */
#include "cloud/QZRequestHandle.h"

#include "platform/HttpClient.h"

void QZRequestHandle::cancel() {
    std::shared_ptr<platform::HttpTask> task;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        task = std::move(task_);
    }
    if (task) task->cancel();
}

bool QZRequestHandle::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::shared_ptr<platform::HttpTask> QZRequestHandle::task() const {
    std::lock_guard lock(mutex_);
    return task_;
}

void QZRequestHandle::attach(std::shared_ptr<platform::HttpTask> task) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            task_ = std::move(task);
            return;
        }
    }
    // Reached only after cancel(), so the late transfer is never stored.
    if (task) task->cancel();
}
