// DNS service discovery through the system's mDNS daemon (its client library
// speaks to the daemon over the D-Bus system bus).
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/DnsSd.h"
#include "platform/Log.h"
#include "platform/SharedLibrary.h"

namespace platform {
namespace {

// The daemon's client library is loaded at the first browse or resolve
// (see SharedLibrary).
#define MDNS_CLIENT_FUNCTIONS(X)                                                                             \
    X(avahi_threaded_poll_new) X(avahi_threaded_poll_get) X(avahi_threaded_poll_start) X(avahi_threaded_poll_stop) \
    X(avahi_threaded_poll_free) X(avahi_threaded_poll_lock) X(avahi_threaded_poll_unlock) X(avahi_client_new)      \
    X(avahi_client_free) X(avahi_service_browser_new) X(avahi_service_browser_free) X(avahi_service_resolver_new)  \
    X(avahi_service_resolver_free) X(avahi_strerror) X(avahi_string_list_serialize)
// The code below reaches the client library through this table, so a newly used function has to be
// added to the list above first.
OMBRIK_LIBRARY_TABLE(MdnsClient, MDNS_CLIENT_FUNCTIONS)
#undef MDNS_CLIENT_FUNCTIONS

// None when the library can't be loaded; the backend makes no client then,
// so every other use has it.
const MdnsClient* mdnsClient() {
    return libraryTable<MdnsClient>({"libavahi-client.so.3"});
}

// Set on the daemon client's own thread: there the poll lock is already held.
thread_local bool onPollThread = false;

// Brings a name from the daemon into the form used in service keys: "local" becomes "local." and
// "local." stays. Null and empty text both give ".".
std::string withTrailingDot(const char* text) {
    std::string out = text ? text : "";
    if (out.empty() || out.back() != '.') out += '.';
    return out;
}

// The way back, for names handed to the client library. It removes one dot at most.
std::string withoutTrailingDot(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

class MdnsDaemonBackend;

// The state of one browse. Its address is the callback's user data, so it must outlive the
// browser; the operation's stop function holds it until the browser is freed.
struct BrowseEntry {
    MdnsDaemonBackend* owner = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    DnsSdBackend::BrowseReport report;
    DnsSdBackend::FailReport failed;
    // Interfaces and protocols each service is seen on: it is found at the
    // first and removed at the last.
    std::map<DnsServiceKey, int> seen;
    // Set under the poll lock and tested first in the callback, so nothing is reported after a
    // cancel.
    bool cancelled = false;
};

// The state of one resolve, shared by the operation's stop function and the backend's map. The map
// keeps it alive for the resolver's callback, and the entry leaves the map when it is answered or
// cancelled.
struct ResolveEntry {
    MdnsDaemonBackend* owner = nullptr;
    AvahiServiceResolver* resolver = nullptr;
    DnsSdBackend::ResolveReport resolved;
    DnsSdBackend::FailReport failed;
    bool cancelled = false;
};

// Holds the client's poll lock for a scope. On the poll thread, or with a null poll, it takes
// nothing, and the destructor then releases nothing. This lets an operation be cancelled from
// inside one of its own callbacks.
class PollLock {
public:
    explicit PollLock(AvahiThreadedPoll* poll) : poll_(onPollThread ? nullptr : poll) {
        if (poll_) mdnsClient()->avahi_threaded_poll_lock(poll_);
    }
    ~PollLock() {
        if (poll_) mdnsClient()->avahi_threaded_poll_unlock(poll_);
    }

private:
    AvahiThreadedPoll* poll_;
};

class MdnsDaemonBackend final : public DnsSdBackend, public std::enable_shared_from_this<MdnsDaemonBackend> {
public:
    ~MdnsDaemonBackend() override {
        // The order matters. Stopping the poll thread first means no callback runs during the
        // teardown. Freeing the client also frees its remaining browsers and resolvers, and the
        // poll object goes last because the client uses it.
        if (poll_) mdnsClient()->avahi_threaded_poll_stop(poll_);
        if (client_) mdnsClient()->avahi_client_free(client_);
        if (poll_) mdnsClient()->avahi_threaded_poll_free(poll_);
    }

    std::shared_ptr<DnsSdOperation> browse(const std::string& type, const std::string& domain, BrowseReport report,
                                           FailReport failed) override {
        auto entry = std::make_shared<BrowseEntry>();
        entry->owner = this;
        entry->report = std::move(report);
        entry->failed = std::move(failed);
        // A failure to start is told twice: through the callback, on the caller's thread before
        // browse returns, and by the null result.
        if (!ensureClient()) {
            entry->failed(kDnsSdErrorUnknown);
            return nullptr;
        }
        {
            // The poll thread may already be running. The lock keeps a callback from coming in
            // before the browser pointer is stored in the entry.
            PollLock lock(poll_);
            // Browsing covers all interfaces and both IP versions, so one service can be announced
            // several times. The entry's counts fold these into one.
            entry->browser = mdnsClient()->avahi_service_browser_new(
                client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, withoutTrailingDot(type).c_str(),
                withoutTrailingDot(domain).c_str(), AvahiLookupFlags(0), &MdnsDaemonBackend::onBrowse, entry.get());
        }
        if (!entry->browser) {
            entry->failed(kDnsSdErrorUnknown);
            return nullptr;
        }
        // The operation refers to the backend weakly and so doesn't keep it alive. The captured
        // entry is what keeps the callback's user data valid.
        return std::make_shared<Operation>(weak_from_this(), [entry](AvahiThreadedPoll* poll) {
            PollLock lock(poll);
            entry->cancelled = true;
            if (entry->browser) mdnsClient()->avahi_service_browser_free(entry->browser);
            entry->browser = nullptr;
        });
    }

    std::shared_ptr<DnsSdOperation> resolve(const DnsServiceKey& service, ResolveReport resolved,
                                            FailReport failed) override {
        auto entry = std::make_shared<ResolveEntry>();
        entry->owner = this;
        entry->resolved = std::move(resolved);
        entry->failed = std::move(failed);
        if (!ensureClient()) {
            entry->failed(kDnsSdErrorUnknown);
            return nullptr;
        }
        {
            // Held until the entry is in the map: an answer arriving earlier would not find it
            // there.
            PollLock lock(poll_);
            entry->resolver = mdnsClient()->avahi_service_resolver_new(
                client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service.name.c_str(),
                withoutTrailingDot(service.type).c_str(), withoutTrailingDot(service.domain).c_str(),
                AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &MdnsDaemonBackend::onResolve, entry.get());
            // The entry lives while the resolver may still call back.
            if (entry->resolver) resolves_[entry.get()] = entry;
        }
        if (!entry->resolver) {
            entry->failed(kDnsSdErrorUnknown);
            return nullptr;
        }
        return std::make_shared<Operation>(weak_from_this(), [entry](AvahiThreadedPoll* poll) {
            PollLock lock(poll);
            entry->cancelled = true;
            // Null when the answer has already come, because onResolve frees the resolver itself.
            if (entry->resolver) mdnsClient()->avahi_service_resolver_free(entry->resolver);
            entry->resolver = nullptr;
            // Erasing an entry that has already left the map does nothing. The raw owner pointer
            // is valid here because cancel holds the backend while this function runs.
            entry->owner->resolves_.erase(entry.get());
        });
    }

private:
    // The handle given to the caller. Destroying it cancels the browse or resolve, so the caller
    // has to keep it for as long as answers are wanted.
    class Operation final : public DnsSdOperation {
    public:
        Operation(std::weak_ptr<MdnsDaemonBackend> owner, std::function<void(AvahiThreadedPoll*)> stop)
            : owner_(std::move(owner)), stop_(std::move(stop)) {}
        ~Operation() override { cancel(); }
        void cancel() override {
            std::function<void(AvahiThreadedPoll*)> stop;
            {
                std::lock_guard lock(mutex_);
                // Swapping the function out makes it run at most once, however many threads
                // cancel. It runs after this mutex is released, so the mutex is never held while
                // waiting for the poll lock.
                stop.swap(stop_);
            }
            // Locking the weak pointer keeps the backend alive through the stop. If the backend is
            // gone, its destructor has freed the client's objects and nothing is left to do.
            auto owner = owner_.lock();
            if (stop && owner) stop(owner->poll_);
        }

    private:
        std::weak_ptr<MdnsDaemonBackend> owner_;
        std::mutex mutex_;
        std::function<void(AvahiThreadedPoll*)> stop_;
    };

    // Creates the poll object and the client at first use and shares them among all operations.
    // The mutex keeps two first calls from making two clients. A failure is remembered, so this
    // backend doesn't try again.
    bool ensureClient() {
        std::lock_guard lock(mutex_);
        if (client_) return true;
        if (triedAndFailed_) return false;
        if (!mdnsClient()) {
            triedAndFailed_ = true;
            return false;
        }
        poll_ = mdnsClient()->avahi_threaded_poll_new();
        if (!poll_) {
            triedAndFailed_ = true;
            return false;
        }
        int error = 0;
        const MdnsClient& api = *mdnsClient();
        // No poll lock is needed, since the poll thread hasn't started. Without flags, creation
        // fails when the daemon isn't running.
        client_ = api.avahi_client_new(api.avahi_threaded_poll_get(poll_), AvahiClientFlags(0),
                                       &MdnsDaemonBackend::onClient, this, &error);
        if (!client_) {
            platform::log::warning("dnssd", "the mDNS daemon can't be reached (" +
                                                std::string(api.avahi_strerror(error)) + ")");
            mdnsClient()->avahi_threaded_poll_free(poll_);
            poll_ = nullptr;
            triedAndFailed_ = true;
            return false;
        }
        if (mdnsClient()->avahi_threaded_poll_start(poll_) < 0) {
            // Undone in reverse order, the client before the poll object it uses. The pointers are
            // cleared so that the destructor doesn't free them again.
            mdnsClient()->avahi_client_free(client_);
            client_ = nullptr;
            mdnsClient()->avahi_threaded_poll_free(poll_);
            poll_ = nullptr;
            triedAndFailed_ = true;
            return false;
        }
        return true;
    }

    // Also called on the creating thread, inside avahi_client_new: it marks
    // no thread.
    static void onClient(AvahiClient*, AvahiClientState, void*) {}

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char* name,
                         const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
        // Marked at each callback, as there is no hook at the thread's start. A cancel made from
        // within a report then skips the lock this thread already holds.
        onPollThread = true;
        auto* entry = static_cast<BrowseEntry*>(userdata);
        if (entry->cancelled) return;
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            DnsServiceKey key{name ? name : "", withTrailingDot(type), withTrailingDot(domain)};
            // A service seen over IPv4 and IPv6 on one interface counts 1, then 2, and only the
            // first is reported. Its removals count down to 1, then 0, and only the last is
            // reported.
            if (++entry->seen[key] == 1) entry->report(key, true, false);
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            DnsServiceKey key{name ? name : "", withTrailingDot(type), withTrailingDot(domain)};
            auto found = entry->seen.find(key);
            // A removal of a service that was never counted is ignored.
            if (found == entry->seen.end()) break;
            if (--found->second <= 0) {
                entry->seen.erase(found);
                entry->report(key, false, false);
            }
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            entry->failed(kDnsSdErrorUnknown);
            break;
        // The other events tell of the browse's progress and carry no service.
        default:
            break;
        }
    }

    static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                          AvahiResolverEvent event,
                          const char*, const char*, const char*, const char*, const AvahiAddress* address,
                          std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
        onPollThread = true;
        auto* entry = static_cast<ResolveEntry*>(userdata);
        if (entry->cancelled) return;
        // One answer ends the resolve.
        auto keep = entry->owner->resolves_[entry];
        // The local reference keeps the entry alive to the end of this function, even if a
        // callback below drops the operation.
        entry->owner->resolves_.erase(entry);
        mdnsClient()->avahi_service_resolver_free(resolver);
        // With the pointer cleared, a later cancel has no resolver left to free.
        entry->resolver = nullptr;
        entry->cancelled = true;
        // An answer without an address is reported as a failure too.
        if (event != AVAHI_RESOLVER_FOUND || !address) {
            entry->failed(kDnsSdErrorUnknown);
            return;
        }
        DnsResolution found;
        if (address->proto == AVAHI_PROTO_INET) {
            std::uint8_t bytes[4];
            // The address is already in network byte order, so its bytes are copied as they stand.
            std::memcpy(bytes, &address->data.ipv4.address, 4);
            found.addresses.push_back(addressRecordIPv4(bytes, port));
        } else if (address->proto == AVAHI_PROTO_INET6) {
            std::uint8_t bytes[16];
            std::memcpy(bytes, address->data.ipv6.address, 16);
            // A link-local address is only reachable through the interface
            // it was seen on: that is its scope.
            const bool linkLocal = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
            // FE 80 up to FE BF at the start is link-local; FE C0 is not, as C0 & C0 is C0. Other
            // addresses, and an unspecified interface index, get scope 0.
            found.addresses.push_back(
                addressRecordIPv6(bytes, port, linkLocal && interface > 0 ? static_cast<std::uint32_t>(interface) : 0));
        }
        // Called twice: without a buffer it tells the size needed, then it fills the record.
        const std::size_t size = mdnsClient()->avahi_string_list_serialize(txt, nullptr, 0);
        found.txtRecord.resize(size);
        if (size) mdnsClient()->avahi_string_list_serialize(txt, found.txtRecord.data(), size);
        entry->resolved(found);
    }

    // Guards the creation of the client and the three fields below, not the running operations,
    // which use the poll lock.
    std::mutex mutex_;
    bool triedAndFailed_ = false;
    // Outside ensureClient this and the client are either both set or both null.
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    // Guarded by the poll lock.
    std::map<ResolveEntry*, std::shared_ptr<ResolveEntry>> resolves_;
};

}  // namespace

// Cheap to call: the library and the thread wait for the first browse or resolve. The backend must
// be owned by a shared_ptr, because its operations take weak references to it.
std::shared_ptr<DnsSdBackend> makeMdnsDaemonBackend() { return std::make_shared<MdnsDaemonBackend>(); }

}  // namespace platform
