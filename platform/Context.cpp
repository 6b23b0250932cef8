#include "platform/Context.h"

namespace platform {

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<Context> context;
};

Installed& installed() {
    // Never destroyed: objects running at exit may still ask for the context.
    static Installed* s = new Installed;
    return *s;
}

}  // namespace

Context::~Context() {
    // The newest first: an object may use those it was made with until it goes.
    slots_.clear();
    while (!order_.empty()) order_.pop_back();
}

std::shared_ptr<Context> Context::current() {
    Installed& s = installed();
    std::lock_guard lock(s.mutex);
    if (!s.context) s.context = create();
    return s.context;
}

std::shared_ptr<Context> Context::makeCurrent(std::shared_ptr<Context> context) {
    std::shared_ptr<Context> previous;
    {
        Installed& s = installed();
        std::lock_guard lock(s.mutex);
        previous = std::exchange(s.context, std::move(context));
    }
    return previous;
}

}  // namespace platform
