#include "platform/Thread.h"

#include <pthread.h>

namespace platform {

namespace {

void nameCurrentThread(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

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

void startWorkerThread(std::string name, std::function<void()> work) {
    std::thread([name = std::move(name), work = std::move(work)]() mutable {
        nameCurrentThread(name);
        work();
        work = nullptr;
    }).detach();
}

void Thread::join() {
    if (thread_.joinable() && !isCurrent()) thread_.join();
}

}  // namespace platform
