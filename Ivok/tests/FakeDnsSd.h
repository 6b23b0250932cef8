/*
 * Two tables share one mutex: the answer that a resolve gives for each service key, and the
 * browses that have been started. They are independent, so a test that wants a service both found
 * and resolved fills the first with setService and reports to the second with announce. Nothing is
 * replayed: a browse hears of the announcements made after it started. Callbacks run with the
 * mutex released, so they may call back into this object. A browse and the operation returned for
 * it share one flag, and that flag is how a stop reaches the reports.
 */
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/DnsSd.h"

// A simulated network of DNS-SD services for tests: the test announces and
// withdraws services and decides how each resolve ends. Reports are made on
// the calling thread (the platform's browser and service hand them to their
// own loops).
class FakeDnsSd final : public platform::DnsSdBackend, public std::enable_shared_from_this<FakeDnsSd> {
public:
    // Answer and Fail call back before resolve returns. Never calls neither callback, which is
    // also what a key without an entry gets.
    enum class ResolveMode { Answer, Fail, Never };

    struct Announced {
        platform::DnsResolution resolution;
        ResolveMode mode = ResolveMode::Answer;
    };

    static platform::DnsServiceKey key(std::string name, std::string type) {
        return {std::move(name), std::move(type), "local."};
    }

    // Each entry becomes one length byte followed by key=value, so {"a", "1"} gives 3, 'a', '=',
    // '1'.
    static platform::Bytes txt(const std::vector<std::pair<std::string, std::string>>& entries) {
        platform::Bytes out;
        for (const auto& [k, v] : entries) {
            const std::string item = k + "=" + v;
            out.push_back(static_cast<std::uint8_t>(item.size()));
            out.insert(out.end(), item.begin(), item.end());
        }
        return out;
    }

    static platform::Bytes ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                std::uint16_t port = 54321) {
        const std::uint8_t bytes[4] = {a, b, c, d};
        return platform::addressRecordIPv4(bytes, port);
    }

    static platform::Bytes ipv6(const std::uint8_t (&address)[16], std::uint16_t port = 54321,
                                std::uint32_t scope = 0) {
        return platform::addressRecordIPv6(address, port, scope);
    }

    // Sets what a resolve of the service answers (without announcing it).
    void setService(const platform::DnsServiceKey& key, platform::DnsResolution resolution,
                    ResolveMode mode = ResolveMode::Answer) {
        std::lock_guard lock(mutex_);
        services_[key] = {std::move(resolution), mode};
    }

    void announce(const platform::DnsServiceKey& key, bool moreComing) { report(key, true, moreComing); }
    void withdraw(const platform::DnsServiceKey& key, bool moreComing) { report(key, false, moreComing); }

    // Stopped browses stay in the list until the next browse call, so they have to be left out of
    // the count here.
    int activeBrowses() const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& b : browses_)
            if (!*b->cancelled) ++n;
        return n;
    }

    std::shared_ptr<platform::DnsSdOperation> browse(const std::string& type, const std::string&,
                                                     BrowseReport report, FailReport) override {
        auto entry = std::make_shared<Browse>();
        // report compares types exactly, so the final dot is added here: "_x._udp" is stored as
        // "_x._udp.", and announced keys need the dot too. The type must not be empty, as back()
        // reads its last character.
        entry->type = type.back() == '.' ? type : type + ".";
        entry->report = std::move(report);
        std::lock_guard lock(mutex_);
        // Stopped browses are forgotten, so a long run keeps few.
        std::erase_if(browses_, [](const std::shared_ptr<Browse>& b) { return b->cancelled->load(); });
        browses_.push_back(entry);
        return std::make_shared<Cancel>(entry->cancelled);
    }

    std::shared_ptr<platform::DnsSdOperation> resolve(const platform::DnsServiceKey& key, ResolveReport resolved,
                                                      FailReport failed) override {
        Announced found;
        {
            // The entry is copied under the lock so that the callbacks below can run without it.
            std::lock_guard lock(mutex_);
            auto it = services_.find(key);
            if (it == services_.end()) found.mode = ResolveMode::Never;
            else found = it->second;
        }
        if (found.mode == ResolveMode::Answer) resolved(found.resolution);
        if (found.mode == ResolveMode::Fail) failed(platform::kDnsSdErrorUnknown);
        // The outcome has already been delivered by now, so this flag is a fresh one that nothing
        // reads.
        return std::make_shared<Cancel>(std::make_shared<std::atomic<bool>>(false));
    }

private:
    struct Browse {
        std::string type;
        BrowseReport report;
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    };
    struct Cancel final : platform::DnsSdOperation {
        explicit Cancel(std::shared_ptr<std::atomic<bool>> flag) : flag(std::move(flag)) {}
        void cancel() override { *flag = true; }
        std::shared_ptr<std::atomic<bool>> flag;
    };

    void report(const platform::DnsServiceKey& key, bool added, bool moreComing) {
        // The targets are shared pointers copied under the lock: a callback may start a browse,
        // which erases stopped entries from browses_, and the loop below must not be walking that
        // list.
        std::vector<std::shared_ptr<Browse>> targets;
        {
            std::lock_guard lock(mutex_);
            for (const auto& b : browses_)
                if (!*b->cancelled && b->type == key.type) targets.push_back(b);
        }
        for (const auto& b : targets) b->report(key, added, moreComing);
    }

    mutable std::mutex mutex_;
    std::map<platform::DnsServiceKey, Announced> services_;
    std::vector<std::shared_ptr<Browse>> browses_;
};
