/*
 * Runs two DNS-SD browsers on the thread's own loop and turns their reports into resolved and
 * removed callbacks. A found service goes into two lists and starts resolving; success takes it
 * off the pending list and calls back, failure only takes it off, and a removal drops it from both
 * and calls back. The lists and browsers have no lock because they belong to this thread alone.
 * main must build the browsers before a search starts.
 */
#include "Ivok/IvokBonjourThread.h"

#include <algorithm>

// One object serves the browsers and the services alike, so reports of both kinds end in the
// owner's private methods.
class IvokBonjourThread::Delegate final : public platform::DnsServiceBrowserDelegate,
                                          public platform::DnsServiceDelegate {
public:
    explicit Delegate(IvokBonjourThread* owner) : owner_(owner) {}

    void netServiceBrowserDidFindService(platform::DnsServiceBrowser&,
                                         const std::shared_ptr<platform::DnsService>& service,
                                         bool moreComing) override {
        owner_->didFindService(service, moreComing);
    }
    void netServiceBrowserDidRemoveService(platform::DnsServiceBrowser&,
                                           const std::shared_ptr<platform::DnsService>& service,
                                           bool moreComing) override {
        owner_->didRemoveService(service, moreComing);
    }
    void netServiceDidResolveAddress(platform::DnsService& service) override { owner_->didResolve(service); }
    void netServiceDidNotResolve(platform::DnsService& service, std::int64_t) override {
        owner_->didNotResolve(service);
    }

private:
    // The thread outlives every report: reports run on its own loop, which
    // ends before the thread object goes.
    IvokBonjourThread* owner_;
};

IvokBonjourThread::IvokBonjourThread(Callback callback, std::shared_ptr<platform::DnsSdBackend> backend)
    : IvokSearchThread("ivok.bonjour"),
      callback_(std::move(callback)),
      backend_(backend ? std::move(backend) : platform::DnsSdBackend::current()),
      delegate_(std::make_shared<Delegate>(this)) {}

IvokBonjourThread::~IvokBonjourThread() {
    // The handlers use this object's members: end the body first.
    stopThread();
}

void IvokBonjourThread::main() {
    netServiceArray_.clear();
    netServiceWillResolveArray_.clear();
    netServiceDidFindMoreComing_ = false;
    // The browsers are rebuilt for each run, before the base body starts, because
    // startSearchOnThread uses entries 0 and 1 without checking that they exist.
    initNetServiceBrowser();
    IvokSearchThread::main();
    // Reached once the base body has returned: stops the browsers and the resolves still pending.
    for (const auto& browser : netServiceBrowserArray_) browser->stop();
    for (const auto& service : netServiceWillResolveArray_) service->stop();
}

void IvokBonjourThread::initNetServiceBrowser() {
    netServiceBrowserArray_.clear();
    for (int i = 0; i < 2; ++i) {
        auto browser = std::make_shared<platform::DnsServiceBrowser>(backend_);
        browser->setDelegate(delegate_);
        netServiceBrowserArray_.push_back(std::move(browser));
    }
}

void IvokBonjourThread::startSearchOnThread() {
    // The lists are emptied here, on the thread that changes them.
    for (const auto& service : netServiceWillResolveArray_) service->stop();
    netServiceWillResolveArray_.clear();
    netServiceArray_.clear();
    netServiceBrowserArray_[0]->searchForServicesOfType(kDeviceServiceType, kDomain);
    netServiceBrowserArray_[1]->searchForServicesOfType(kTVServiceType, kDomain);
}

void IvokBonjourThread::stopSearchOnThread() {
    // Only browsing ends here. Services already found stay in the pending list, so a resolved
    // callback can still follow.
    for (const auto& browser : netServiceBrowserArray_) browser->stop();
}

namespace {
// Matches by isEqual and not by pointer, so another object for the same service is found too. At
// most one entry goes; without a match the list stays as it was.
void removeService(std::vector<std::shared_ptr<platform::DnsService>>& list, const platform::DnsService& service) {
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s->isEqual(service); });
    if (found != list.end()) list.erase(found);
}
}  // namespace

void IvokBonjourThread::didFindService(const std::shared_ptr<platform::DnsService>& service, bool moreComing) {
    netServiceArray_.push_back(service);
    // Listed before the resolve starts, so that an answer finds the service in the pending list.
    // The list also keeps the service alive meanwhile.
    netServiceWillResolveArray_.push_back(service);
    netServiceDidFindMoreComing_ = moreComing;
    service->setDelegate(delegate_);
    service->resolveWithTimeout(kResolveTimeout);
}

void IvokBonjourThread::didRemoveService(const std::shared_ptr<platform::DnsService>& service, bool moreComing) {
    removeService(netServiceArray_, *service);
    removeService(netServiceWillResolveArray_, *service);
    // A service that left is not resolved any more: a late answer would list
    // a device that is gone.
    service->stop();
    if (callback_) callback_(kKindRemoved, service, moreComing);
}

void IvokBonjourThread::didResolve(platform::DnsService& service) {
    removeService(netServiceWillResolveArray_, service);
    // Worked out after this service has left the list, so it does not count itself. With two
    // services pending and the last find flagged false, the first to resolve reports true and the
    // second false.
    const bool more = !netServiceWillResolveArray_.empty() || netServiceDidFindMoreComing_;
    if (callback_) callback_(kKindResolved, service.shared_from_this(), more);
}

void IvokBonjourThread::didNotResolve(platform::DnsService& service) {
    removeService(netServiceWillResolveArray_, service);
}
