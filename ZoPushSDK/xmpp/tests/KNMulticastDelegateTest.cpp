/*
 * Tests a multicast delegate whose listeners are each registered together with a dispatch queue.
 * Listeners append their name and the sent value to a shared log, and the tests compare that log
 * with the expected order. Sends are made from inside a block on the sender's queue: listeners
 * registered on that queue run before the send returns, while the others are posted to their own
 * queue. A test therefore drains the other queue before it reads the final log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ZoPushSDK/xmpp/KNMulticastDelegate.h"

namespace {

class Listener {
public:
    virtual ~Listener() = default;
    virtual void event(int value) {}
};

struct Log {
    std::mutex m;
    std::vector<std::string> entries;
    void add(std::string s) {
        std::lock_guard lock(m);
        entries.push_back(std::move(s));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(m);
        return entries;
    }
};

// Holds the log by reference, so the log must outlive every listener. The entry is written before
// the hook runs, so a listener that removes itself in `onEvent` still shows up in the log.
struct Named : Listener {
    Named(std::string n, Log& l) : name(std::move(n)), log(l) {}
    void event(int value) override {
        log.add(name + std::to_string(value));
        if (onEvent) onEvent();
    }
    std::string name;
    Log& log;
    std::function<void()> onEvent;
};

// Runs a send on `queue` and waits for everything posted to `others` to run.
void sendOn(const std::shared_ptr<platform::DispatchQueue>& queue, KNMulticastDelegate<Listener>& m, int value) {
    // The inner lambda copies `value` because a call posted to another queue can run after this
    // function has returned. The outer one may capture by reference, since `sync` blocks until it
    // is done.
    queue->sync([&] { m.invoke([value](Listener& l) { l.event(value); }); });
}

// On a serial queue the empty block runs only after everything posted before it, so returning from
// `sync` means those calls are finished.
void drain(const std::shared_ptr<platform::DispatchQueue>& q) { q->sync([] {}); }

}  // namespace

TEST(KNMulticastDelegate, SlotsAndRemovalTable) {
    auto q = platform::DispatchQueue::serial("multicast-test");
    auto other = platform::DispatchQueue::serial("multicast-other");
    struct Case {
        const char* name;
        std::function<void(KNMulticastDelegate<Listener>&, std::vector<std::shared_ptr<Named>>&)> steps;
        std::vector<std::string> expected;
    };
    Log log;
    // Keeps each listener in `ds` until the row is checked, because being registered does not keep
    // a listener alive.
    auto make = [&](std::vector<std::shared_ptr<Named>>& ds, const char* n) {
        ds.push_back(std::make_shared<Named>(n, log));
        return ds.back();
    };
    const Case cases[] = {
        {"A, B, C, remove B, add D: D takes B's slot",
         [&](auto& m, auto& ds) {
             auto a = make(ds, "A"), b = make(ds, "B"), c = make(ds, "C"), d = make(ds, "D");
             m.addDelegate(a, q);
             m.addDelegate(b, q);
             m.addDelegate(c, q);
             // Leaves an empty slot at index 1, between A and C. D then fills it instead of going
             // to the end, which gives A, D, C rather than A, C, D.
             m.removeDelegate(b.get());
             m.addDelegate(d, q);
         },
         {"A1", "D1", "C1"}},
        {"a duplicate add, even on another queue, registers once",
         [&](auto& m, auto& ds) {
             auto a = make(ds, "A");
             m.addDelegate(a, q);
             m.addDelegate(a, other);
         },
         {"A1"}},
        {"removal with the wrong queue removes nothing",
         [&](auto& m, auto& ds) {
             auto a = make(ds, "A");
             m.addDelegate(a, q);
             m.removeDelegate(a.get(), other.get());
         },
         {"A1"}},
        {"removal without a queue removes whatever the queue",
         [&](auto& m, auto& ds) {
             auto a = make(ds, "A"), b = make(ds, "B");
             m.addDelegate(a, q);
             m.addDelegate(b, other);
             m.removeDelegate(b.get());
         },
         {"A1"}},
        {"null delegate and null queue are ignored",
         [&](auto& m, auto& ds) {
             auto a = make(ds, "A");
             m.addDelegate(nullptr, q);
             m.addDelegate(a, nullptr);
         },
         {}},
        {"a delegate that removes itself during its call leaves a tombstone; the walk goes on",
         [&](auto& m, auto& ds) {
             auto a = make(ds, "A"), b = make(ds, "B"), c = make(ds, "C");
             m.addDelegate(a, q);
             m.addDelegate(b, q);
             m.addDelegate(c, q);
             // Captures the raw pointer because a shared one stored in B's own hook would make B
             // own itself and never be freed.
             b->onEvent = [&m, raw = b.get()] { m.removeDelegate(raw); };
         },
         {"A1", "B1", "C1"}},
        {"removeAll during a call stops the walk",
         [&](auto& m, auto& ds) {
             auto a = make(ds, "A"), b = make(ds, "B"), c = make(ds, "C");
             m.addDelegate(a, q);
             m.addDelegate(b, q);
             m.addDelegate(c, q);
             a->onEvent = [&m] { m.removeAllDelegates(); };
         },
         {"A1"}},
        {"a delegate added during the walk in an appended slot is not reached",
         [&](auto& m, auto& ds) {
             auto a = make(ds, "A"), b = make(ds, "B");
             m.addDelegate(a, q);
             a->onEvent = [&m, b] { m.addDelegate(b, platform::DispatchQueue::serial("late")); };
         },
         {"A1"}},
    };
    for (const auto& c : cases) {
        // The rows share one log, so each has to start with it empty.
        log.entries.clear();
        KNMulticastDelegate<Listener> m;
        std::vector<std::shared_ptr<Named>> ds;
        c.steps(m, ds);
        sendOn(q, m, 1);
        // A call wrongly posted to `other` must land before the comparison. In the duplicate row,
        // a second registration would show up here as an extra A1.
        drain(other);
        EXPECT_EQ(log.get(), c.expected) << c.name;
    }
}

TEST(KNMulticastDelegate, InlineOnTheSendersQueuePostedElsewhere) {
    auto q = platform::DispatchQueue::serial("multicast-inline");
    auto other = platform::DispatchQueue::serial("multicast-posted");
    Log log;
    auto a = std::make_shared<Named>("A", log);
    auto b = std::make_shared<Named>("B", log);
    KNMulticastDelegate<Listener> m;
    // B is added first, yet A is logged first: A runs inline, while B has to wait for its own
    // queue.
    m.addDelegate(b, other);
    m.addDelegate(a, q);
    std::atomic<bool> release{false};
    // Blocks the queue so that B's posted call cannot run before `seenAtReturn` is read. The flag
    // must be set before the queue is drained, or the drain would never return.
    other->async([&] {
        while (!release) std::this_thread::yield();
    });
    std::vector<std::string> seenAtReturn;
    q->sync([&] {
        m.invoke([](Listener& l) { l.event(1); });
        seenAtReturn = log.get();
    });
    EXPECT_EQ(seenAtReturn, std::vector<std::string>{"A1"});  // B's call waits on its queue
    release = true;
    drain(other);
    EXPECT_EQ(log.get(), (std::vector<std::string>{"A1", "B1"}));
    EXPECT_TRUE(m.containDelegate(a.get()));
    auto twin = std::make_shared<Named>("A", log);
    EXPECT_FALSE(m.containDelegate(twin.get()));  // identity, not equality
}

TEST(KNMulticastDelegate, AQueuedCallNeverReachesADestroyedDelegate) {
    auto q = platform::DispatchQueue::serial("multicast-sender");
    auto other = platform::DispatchQueue::serial("multicast-slow");
    Log log;
    auto b = std::make_shared<Named>("B", log);
    KNMulticastDelegate<Listener> m;
    m.addDelegate(b, other);
    std::atomic<bool> release{false};
    other->async([&] {
        while (!release) std::this_thread::yield();
    });
    sendOn(q, m, 1);
    // Drops the last shared reference. Neither the registration nor the waiting call owns the
    // listener, so the call finds nothing to run on and the log stays empty.
    b.reset();  // gone while its call waits
    release = true;
    drain(other);
    EXPECT_TRUE(log.get().empty());
    // The dead listener no longer counts, although `removeDelegate` was never called.
    EXPECT_EQ(m.count(), 0u);
}
