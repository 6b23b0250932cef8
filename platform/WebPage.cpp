/*
 * Holds the process's web page host in one slot that a mutex guards, and supplies a host without a
 * screen when none has been set.
 */
#include "platform/WebPage.h"

#include <mutex>

#include "platform/Log.h"

namespace platform {

namespace {

class HeadlessPage : public WebPageView {
public:
    void load(const HttpRequest&) override { log::info("web", "a web page was asked for; this host shows none"); }
    void stopLoading() override {}
    void dismiss() override {}
};

class HeadlessHost : public WebPageHost {
public:
    std::shared_ptr<WebPageView> present(std::weak_ptr<WebPageClient>) override {
        return std::make_shared<HeadlessPage>();
    }
    bool canShowPages() const override { return false; }
};

std::mutex& hostMutex() {
    static std::mutex m;
    return m;
}

// Call with hostMutex() held; the reference gives direct access to the shared slot.
std::shared_ptr<WebPageHost>& hostSlot() {
    static std::shared_ptr<WebPageHost> host;
    return host;
}

}  // namespace

std::shared_ptr<WebPageHost> WebPageHost::shared() {
    std::lock_guard lock(hostMutex());
    auto& slot = hostSlot();
    // Runs on first use and again after setShared(nullptr), so callers get a host, not null.
    if (!slot) slot = std::make_shared<HeadlessHost>();
    return slot;
}

void WebPageHost::setShared(std::shared_ptr<WebPageHost> host) {
    std::lock_guard lock(hostMutex());
    hostSlot() = std::move(host);
}

}  // namespace platform
