/*
 * Writes socket addresses as neutral byte records and runs DNS service discovery through a
 * DnsSdBackend that does the real work. Backend reports may come from any thread, so services and
 * browsers post them to the run loop captured when the operation started, and update their state
 * and call the delegate there. Each object guards its mutable state with a mutex and numbers its
 * operations with a generation, and a report carrying an outdated number is dropped. Callbacks
 * hold weak references, so a pending operation does not keep its service or browser alive.
 */
#include "platform/DnsSd.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>

#include "platform/Context.h"
#include "platform/NetworkFacts.h"
#include "platform/RunLoop.h"

namespace platform {

// The port is split by shifts, so the record is the same on any host byte order: port 5353
// (0x14E9) gives 0x14 at byte 2 and 0xE9 at byte 3. Bytes 8 to 15 stay zero.
Bytes addressRecordIPv4(const std::uint8_t (&address)[4], std::uint16_t port) {
    Bytes out(16, 0);
    out[0] = 16;
    out[1] = kAddressFamilyIPv4;
    out[2] = static_cast<std::uint8_t>(port >> 8);
    out[3] = static_cast<std::uint8_t>(port & 0xFF);
    std::memcpy(out.data() + 4, address, 4);
    return out;
}

// Bytes 4 to 7, the flow label, stay zero.
Bytes addressRecordIPv6(const std::uint8_t (&address)[16], std::uint16_t port, std::uint32_t scopeId) {
    Bytes out(28, 0);
    out[0] = 28;
    out[1] = kAddressFamilyIPv6;
    out[2] = static_cast<std::uint8_t>(port >> 8);
    out[3] = static_cast<std::uint8_t>(port & 0xFF);
    std::memcpy(out.data() + 8, address, 16);
    // Most significant byte first, by shifts of 24, 16, 8 and 0: scope 3 is stored as 0, 0, 0, 3.
    for (int i = 0; i < 4; ++i) out[24 + i] = static_cast<std::uint8_t>(scopeId >> (24 - 8 * i));
    return out;
}

std::string addressText(const std::uint8_t* address, bool ipv6, std::uint32_t scopeId) {
    std::string text = net::numericAddress(std::span<const std::uint8_t>(address, ipv6 ? 16 : 4)).value_or("");
    if (text.empty() || !ipv6 || scopeId == 0) return text;
    char name[IF_NAMESIZE] = {};
    // An index that no longer names an interface falls back to its number, so scope 3 then gives
    // "%3".
    return text + "%" + (::if_indextoname(scopeId, name) ? std::string(name) : std::to_string(scopeId));
}

namespace {
// Gives the default backend a context entry of its own type, separate from the DnsSdBackend entry
// that current() looks up first. A backend put into the context later therefore still wins on the
// next call, while objects already built keep the one they hold.
struct BackendSlot {
    std::shared_ptr<DnsSdBackend> backend;
};
}  // namespace

std::shared_ptr<DnsSdBackend> DnsSdBackend::current() {
    // A test puts its own backend into the context first.
    if (auto put = Context::current()->find<DnsSdBackend>()) return put;
    return Context::current()->instance<BackendSlot>([] {
               auto slot = std::make_shared<BackendSlot>();
               slot->backend = makeMdnsDaemonBackend();
               return slot;
           })->backend;
}

// ---- DnsService -------------------------------------------------------------------------

DnsService::DnsService(DnsServiceKey key, std::shared_ptr<DnsSdBackend> backend)
    : key_(std::move(key)), backend_(std::move(backend)) {}

// No lock is needed: the callbacks hold weak references, and those can no longer be locked once
// destruction has begun.
DnsService::~DnsService() {
    if (operation_) operation_->cancel();
    if (timer_) timer_->invalidate();
}

std::vector<Bytes> DnsService::addresses() const {
    std::lock_guard lock(mutex_);
    return addresses_;
}

// Empty until the first resolution. Starting a new resolve clears neither this nor the addresses,
// so the old values stay readable until a resolution replaces them.
std::optional<Bytes> DnsService::TXTRecordData() const {
    std::lock_guard lock(mutex_);
    return txt_;
}

void DnsService::setDelegate(std::weak_ptr<DnsServiceDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void DnsService::resolveWithTimeout(double timeout) {
    stop();
    auto loop = RunLoop::current();
    // The service must be owned by a shared_ptr. Otherwise this reference is empty and each report
    // is silently dropped.
    std::weak_ptr<DnsService> weak = weak_from_this();
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        // Gives this resolve its own number. On a fresh service stop() moves it from 0 to 1 and
        // this line to 2; a later stop() makes it 3, and reports still carrying 2 are ignored.
        generation = ++generation_;
        resolvedOnce_ = false;
    }
    auto timer = loop->addTimer(timeout, false, [weak, generation](Timer&) {
        if (auto self = weak.lock()) self->finishResolve(std::nullopt, kDnsSdErrorTimeout, generation);
    });
    auto operation = backend_->resolve(
        key_,
        [weak, loop, generation](const DnsResolution& found) {
            loop->post([weak, found, generation] {
                if (auto self = weak.lock()) self->finishResolve(found, 0, generation);
            });
        },
        [weak, loop, generation](std::int64_t error) {
            loop->post([weak, error, generation] {
                if (auto self = weak.lock()) self->finishResolve(std::nullopt, error, generation);
            });
        });
    std::lock_guard lock(mutex_);
    // The mutex was free while the backend started, so another thread may have called stop() or
    // begun a new resolve. The timer and operation made here are then outdated and must not
    // overwrite the newer ones.
    if (generation_ != generation) {
        timer->invalidate();
        if (operation) operation->cancel();
        return;
    }
    timer_ = std::move(timer);
    operation_ = std::move(operation);
}

// Ends or advances the resolve numbered `generation`. A success cancels the timer but keeps the
// operation and the generation, so later resolutions are reported too. A failure ends both and
// raises the generation, so nothing more of this resolve gets through.
void DnsService::finishResolve(std::optional<DnsResolution> found, std::int64_t error, std::uint64_t generation) {
    std::shared_ptr<DnsServiceDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
        if (found) {
            addresses_ = found->addresses;
            txt_ = found->txtRecord;
            resolvedOnce_ = true;
            if (timer_) timer_->invalidate();
            timer_.reset();
        } else {
            // A time-out after a resolution only ends the resolve.
            if (timer_) timer_->invalidate();
            timer_.reset();
            if (operation_) operation_->cancel();
            operation_.reset();
            ++generation_;
            if (resolvedOnce_) return;
        }
        delegate = delegate_.lock();
    }
    // The mutex is released by now, so the delegate may call addresses(), stop() or
    // resolveWithTimeout(), which lock it themselves.
    if (!delegate) return;
    if (found) delegate->netServiceDidResolveAddress(*this);
    else delegate->netServiceDidNotResolve(*this, error);
}

// The generation is raised first, so reports already posted are dropped even if they run before
// cancel() returns.
void DnsService::stop() {
    std::shared_ptr<DnsSdOperation> operation;
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        operation.swap(operation_);
        timer.swap(timer_);
    }
    if (operation) operation->cancel();
    if (timer) timer->invalidate();
}

std::map<std::string, std::optional<Bytes>> DnsService::dictionaryFromTXTRecordData(const Bytes& txt) {
    std::map<std::string, std::optional<Bytes>> out;
    std::size_t at = 0;
    while (at < txt.size()) {
        const std::size_t length = txt[at++];
        // `at` is at most txt.size() after the length byte is read, so the subtraction can't wrap
        // around.
        if (length > txt.size() - at) break;  // a string running past the end ends the record
        const auto begin = txt.begin() + static_cast<std::ptrdiff_t>(at);
        const auto end = begin + static_cast<std::ptrdiff_t>(length);
        at += length;
        const auto equals = std::find(begin, end, std::uint8_t('='));
        std::string key(begin, equals);
        // Skips zero-length strings and strings that begin with "=".
        if (key.empty()) continue;
        // The first occurrence of a key counts.
        if (out.count(key)) continue;
        // The bytes 1 'a' give "a" without a value, 2 'a' '=' give "a" with an empty value, and 4
        // 'a' '=' 'b' '=' give the value "b=", since only the first "=" splits.
        if (equals == end) out.emplace(std::move(key), std::nullopt);
        else out.emplace(std::move(key), Bytes(equals + 1, end));
    }
    return out;
}

// ---- DnsServiceBrowser --------------------------------------------------------------

DnsServiceBrowser::DnsServiceBrowser(std::shared_ptr<DnsSdBackend> backend) : backend_(std::move(backend)) {}

DnsServiceBrowser::~DnsServiceBrowser() {
    if (operation_) operation_->cancel();
}

void DnsServiceBrowser::setDelegate(std::weak_ptr<DnsServiceBrowserDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// Posts `report` to the run loop of the latest search; before any search there is none and the
// report is dropped. Generation and delegate are checked when the posted work runs, not here, so a
// stop() or setDelegate() in between still takes effect. The delegate is called without the mutex.
void DnsServiceBrowser::deliver(std::uint64_t generation, std::function<void(DnsServiceBrowserDelegate&)> report) {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(mutex_);
        loop = loop_;
    }
    if (!loop) return;
    std::weak_ptr<DnsServiceBrowser> weak = weak_from_this();
    loop->post([weak, generation, report = std::move(report)] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<DnsServiceBrowserDelegate> delegate;
        {
            std::lock_guard lock(self->mutex_);
            if (generation != self->generation_) return;
            delegate = self->delegate_.lock();
        }
        if (delegate) report(*delegate);
    });
}

void DnsServiceBrowser::searchForServicesOfType(const std::string& type, const std::string& domain) {
    stop();
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        loop_ = RunLoop::current();
        generation = generation_;
        // A new search starts with no known services, so a service found again is handed out as a
        // new object.
        services_.clear();
    }
    std::weak_ptr<DnsServiceBrowser> weak = weak_from_this();
    // Posted before the backend starts, so it is queued ahead of anything this browse finds.
    deliver(generation, [weak](DnsServiceBrowserDelegate& d) {
        if (auto self = weak.lock()) d.netServiceBrowserWillSearch(*self);
    });
    // The backend keeps the report, so the report keeps the backend weakly.
    std::weak_ptr<DnsSdBackend> backendRef = backend_;
    auto operation = backend_->browse(
        type, domain,
        [weak, generation, backendRef](const DnsServiceKey& key, bool added, bool moreComing) {
            auto self = weak.lock();
            if (!self) return;
            self->deliver(generation, [weak, key, added, moreComing, backendRef](DnsServiceBrowserDelegate& d) {
                auto self = weak.lock();
                auto backend = backendRef.lock();
                if (!self || !backend) return;
                std::shared_ptr<DnsService> service;
                {
                    std::lock_guard lock(self->mutex_);
                    auto found = self->services_.find(key);
                    if (added) {
                        // A service announced again under the same key keeps its object.
                        if (found == self->services_.end())
                            found = self->services_.emplace(key, std::make_shared<DnsService>(key, backend)).first;
                        service = found->second;
                    } else {
                        // A removal of a service that was not handed out still gives the delegate
                        // an object with the right key. The pointer is copied before the erase,
                        // which destroys the map's entry.
                        service = found == self->services_.end() ? std::make_shared<DnsService>(key, backend)
                                                                 : found->second;
                        if (found != self->services_.end()) self->services_.erase(found);
                    }
                }
                if (added) d.netServiceBrowserDidFindService(*self, service, moreComing);
                else d.netServiceBrowserDidRemoveService(*self, service, moreComing);
            });
        },
        [weak, generation](std::int64_t error) {
            auto self = weak.lock();
            if (!self) return;
            // A failure is only reported; operation_ stays set until a stop, a new search or
            // destruction.
            self->deliver(generation, [weak, error](DnsServiceBrowserDelegate& d) {
                if (auto self = weak.lock()) d.netServiceBrowserDidNotSearch(*self, error);
            });
        });
    std::lock_guard lock(mutex_);
    if (generation != generation_) {
        if (operation) operation->cancel();
        return;
    }
    operation_ = std::move(operation);
}

void DnsServiceBrowser::stop() {
    std::shared_ptr<DnsSdOperation> operation;
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        // Taking the operation out under the mutex lets just one of several concurrent callers
        // cancel it; the others find it empty and return.
        operation.swap(operation_);
        generation = generation_;
    }
    if (!operation) return;
    operation->cancel();
    std::lock_guard lock(mutex_);
    // Reports of the stopped browse still in flight are dropped.
    if (generation == generation_) ++generation_;
}

}  // namespace platform
