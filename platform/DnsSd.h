#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

// DNS service discovery: browsers that find and lose services of a type in a
// domain, and services that resolve to addresses and a TXT record. Reports go
// to the delegate on the run loop of the thread that started the browse or
// the resolve, never inside the call that started it.
//
// Service types and domains are written with a trailing dot in reports
// ("_ivok._udp.", "local."), as announced on the wire.
namespace platform {

class RunLoop;
class Timer;

// Socket addresses in one neutral record form, the same on every system:
// byte 0 the record's length, byte 1 the family (kAddressFamilyIPv4 or
// kAddressFamilyIPv6), bytes 2-3 the port in network byte order, then for
// IPv4 the 4 address bytes at byte 4 (16 bytes in all, zero-padded) and for
// IPv6 the flow label at bytes 4-7, the 16 address bytes at byte 8 and the
// scope id at bytes 24-27 (28 bytes in all).
constexpr std::uint8_t kAddressFamilyIPv4 = 2;
constexpr std::uint8_t kAddressFamilyIPv6 = 30;
Bytes addressRecordIPv4(const std::uint8_t (&address)[4], std::uint16_t port);
Bytes addressRecordIPv6(const std::uint8_t (&address)[16], std::uint16_t port, std::uint32_t scopeId = 0);
// The text form of an IPv4 or IPv6 address (bytes in network order); empty
// when the conversion fails. A non-zero scope (an interface index) is added
// to an IPv6 address as "%name" ("%index" when the interface has no name),
// so that a link-local address stays reachable.
std::string addressText(const std::uint8_t* address, bool ipv6, std::uint32_t scopeId = 0);

// Identity of one announced service.
struct DnsServiceKey {
    std::string name;
    std::string type;
    std::string domain;
    bool operator==(const DnsServiceKey&) const = default;
    auto operator<=>(const DnsServiceKey&) const = default;
};

// What a resolve found.
struct DnsResolution {
    std::vector<Bytes> addresses;  // neutral address records
    Bytes txtRecord;               // TXT record in wire form
};

// Error codes of failed browses and resolves.
constexpr std::int64_t kDnsSdErrorUnknown = -72000;
constexpr std::int64_t kDnsSdErrorTimeout = -72007;

// A running browse or resolve of a backend; cancel() stops its reports.
class DnsSdOperation {
public:
    virtual ~DnsSdOperation() = default;
    virtual void cancel() = 0;
};

// Where discovery really happens: the mDNS daemon (the default), or a test's
// simulated network. Report functions may be called from any thread, also
// after cancel() (they are then ignored by the caller).
class DnsSdBackend {
public:
    virtual ~DnsSdBackend() = default;
    using BrowseReport = std::function<void(const DnsServiceKey&, bool added, bool moreComing)>;
    using FailReport = std::function<void(std::int64_t error)>;
    using ResolveReport = std::function<void(const DnsResolution&)>;

    virtual std::shared_ptr<DnsSdOperation> browse(const std::string& type, const std::string& domain,
                                                   BrowseReport report, FailReport failed) = 0;
    virtual std::shared_ptr<DnsSdOperation> resolve(const DnsServiceKey& service, ResolveReport resolved,
                                                    FailReport failed) = 0;

    // The current context's backend (the mDNS daemon's unless a test put
    // another one into the context).
    static std::shared_ptr<DnsSdBackend> current();
};

// The backend over the system's mDNS daemon (reached over the D-Bus system
// bus). A daemon that can't be reached makes each browse and resolve fail.
std::shared_ptr<DnsSdBackend> makeMdnsDaemonBackend();

class DnsService;
class DnsServiceBrowser;

class DnsServiceDelegate {
public:
    virtual ~DnsServiceDelegate() = default;
    virtual void netServiceDidResolveAddress(DnsService& service) = 0;
    virtual void netServiceDidNotResolve(DnsService& service, std::int64_t error) = 0;
};

class DnsServiceBrowserDelegate {
public:
    virtual ~DnsServiceBrowserDelegate() = default;
    virtual void netServiceBrowserWillSearch(DnsServiceBrowser&) {}
    virtual void netServiceBrowserDidStopSearch(DnsServiceBrowser&) {}
    virtual void netServiceBrowserDidNotSearch(DnsServiceBrowser&, std::int64_t error) {}
    virtual void netServiceBrowserDidFindService(DnsServiceBrowser& browser,
                                                 const std::shared_ptr<DnsService>& service, bool moreComing) = 0;
    virtual void netServiceBrowserDidRemoveService(DnsServiceBrowser& browser,
                                                   const std::shared_ptr<DnsService>& service, bool moreComing) = 0;
};

// One announced service. Its fields are safe to read from any thread.
class DnsService : public std::enable_shared_from_this<DnsService> {
public:
    DnsService(DnsServiceKey key, std::shared_ptr<DnsSdBackend> backend);
    ~DnsService();

    const std::string& name() const { return key_.name; }
    const std::string& type() const { return key_.type; }
    const std::string& domain() const { return key_.domain; }
    const DnsServiceKey& key() const { return key_; }
    // Services are equal when name, type and domain are.
    bool isEqual(const DnsService& other) const { return key_ == other.key_; }

    std::vector<Bytes> addresses() const;
    std::optional<Bytes> TXTRecordData() const;

    void setDelegate(std::weak_ptr<DnsServiceDelegate> delegate);
    // Resolves on the calling thread's run loop: each resolution reports
    // netServiceDidResolveAddress; none within `timeout` seconds (on the
    // platform clock) reports netServiceDidNotResolve with
    // kDnsSdErrorTimeout.
    void resolveWithTimeout(double timeout);
    void stop();

    // A TXT record in wire form as key → value; a key without "=" has no
    // value; a malformed record gives what was read before the fault.
    static std::map<std::string, std::optional<Bytes>> dictionaryFromTXTRecordData(const Bytes& txt);

private:
    void finishResolve(std::optional<DnsResolution> found, std::int64_t error, std::uint64_t generation);

    const DnsServiceKey key_;
    const std::shared_ptr<DnsSdBackend> backend_;
    mutable std::mutex mutex_;
    std::vector<Bytes> addresses_;
    std::optional<Bytes> txt_;
    std::weak_ptr<DnsServiceDelegate> delegate_;
    std::shared_ptr<DnsSdOperation> operation_;
    std::shared_ptr<Timer> timer_;
    std::uint64_t generation_ = 0;
    bool resolvedOnce_ = false;
};

// Browses one service type in one domain.
class DnsServiceBrowser : public std::enable_shared_from_this<DnsServiceBrowser> {
public:
    explicit DnsServiceBrowser(std::shared_ptr<DnsSdBackend> backend = DnsSdBackend::current());
    ~DnsServiceBrowser();

    void setDelegate(std::weak_ptr<DnsServiceBrowserDelegate> delegate);
    // Starts browsing on the calling thread's run loop (a running browse is
    // stopped first).
    void searchForServicesOfType(const std::string& type, const std::string& domain);
    void stop();

private:
    void deliver(std::uint64_t generation, std::function<void(DnsServiceBrowserDelegate&)> report);

    const std::shared_ptr<DnsSdBackend> backend_;
    mutable std::mutex mutex_;
    std::weak_ptr<DnsServiceBrowserDelegate> delegate_;
    std::shared_ptr<DnsSdOperation> operation_;
    std::shared_ptr<RunLoop> loop_;
    std::uint64_t generation_ = 0;
    // The service objects handed out, so a removal reports the same object.
    std::map<DnsServiceKey, std::shared_ptr<DnsService>> services_;
};

}  // namespace platform
