// The notification centre: synchronous and queued delivery, filtering by name
// and sender, removal, and re-entry from callbacks.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

using platform::DispatchQueue;
using platform::DispatchSemaphore;
using platform::Notification;
using platform::NotificationCenter;
using platform::RunLoop;
using platform::Value;

namespace {

// A type of the test's own, to show that a notification can carry a typed object beside its plain
// user info.
struct Account {
    std::string id;
};

}  // namespace

TEST(NotificationCenter, PostCallsObserversSynchronouslyInOrderWithTheirUserInfo) {
    NotificationCenter center;
    std::vector<std::string> calls;
    int observer = 0;
    auto first = center.addObserver(&observer, "login", nullptr, nullptr, [&](const Notification& n) {
        calls.push_back("first:" + n.userInfo.getString("user").value_or("?"));
    });
    auto second = center.addObserver(nullptr, "login", nullptr, nullptr, [&](const Notification& n) {
        // The lookup needs both the key and the right type; asking for the same key as an int
        // gives null instead of a wrongly typed pointer.
        auto account = n.object<Account>("account");
        calls.push_back("second:" + (account ? account->id : std::string("none")));
        EXPECT_EQ(n.object<int>("account"), nullptr);  // another type: none
    });
    // Registered with the same observer pointer as the first one, but for another name. It must
    // stay silent, which the exact list of calls below confirms.
    auto other = center.addObserver(&observer, "logout", nullptr, nullptr,
                                    [&](const Notification&) { calls.push_back("logout"); });

    Notification n{"login", nullptr, {}, {}};
    n.userInfo["user"] = "42";
    n.objects["account"] = std::make_shared<Account>(Account{"a-1"});
    center.post(n);
    // Delivered before post() returns, on this thread.
    EXPECT_EQ(calls, (std::vector<std::string>{"first:42", "second:a-1"}));

    // A post that no observation matches is no error and calls nobody, so the count stays at 2.
    center.post("nobody-listens");
    EXPECT_EQ(calls.size(), 2u);
}

TEST(NotificationCenter, ObserversFilterBySenderAndName) {
    NotificationCenter center;
    int a = 0, b = 0;
    // The expected lists are in order of registration, as the comparison is exact. An anonymous
    // post doesn't reach the observer bound to a sender: null stands for "any sender" when
    // observing, but matches no particular one when posting.
    struct Case {
        const char* what;
        std::string name;
        const void* sender;
        std::vector<std::string> expected;  // which observers hear it
    } cases[] = {
        {"from a", "changed", &a, {"any", "only-a", "every-name"}},
        {"from b", "changed", &b, {"any", "every-name"}},
        {"anonymous", "changed", nullptr, {"any", "every-name"}},
        {"other name from a", "other", &a, {"every-name"}},
    };
    std::vector<std::string> heard;
    auto any = center.addObserver(nullptr, "changed", nullptr, nullptr,
                                  [&](const Notification&) { heard.push_back("any"); });
    auto onlyA = center.addObserver(nullptr, "changed", &a, nullptr,
                                    [&](const Notification&) { heard.push_back("only-a"); });
    // An empty name observes all names, so this one also hears "other", which the two before it
    // don't.
    auto everyName = center.addObserver(nullptr, "", nullptr, nullptr,
                                        [&](const Notification&) { heard.push_back("every-name"); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        heard.clear();
        center.post(c.name, c.sender);
        EXPECT_EQ(heard, c.expected);
    }
}

TEST(NotificationCenter, QueuedObserverHearsOnItsQueueLater) {
    NotificationCenter center;
    // Main queue: nothing arrives until the main loop runs.
    std::vector<std::string> heard;
    auto token = center.addObserver(nullptr, "tick", nullptr, DispatchQueue::main(),
                                    [&](const Notification& n) {
                                        EXPECT_TRUE(RunLoop::isMainThread());
                                        heard.push_back(n.userInfo.getString("n").value_or(""));
                                    });
    // Each post gets its own user info. Both deliveries wait in the main queue, and each must
    // still carry the value it was posted with, in the order of posting.
    for (const char* v : {"1", "2"}) {
        Value info;
        info["n"] = v;
        center.post("tick", nullptr, info);
    }
    EXPECT_TRUE(heard.empty());
    RunLoop::main()->runUntilIdle();
    EXPECT_EQ(heard, (std::vector<std::string>{"1", "2"}));

    // A serial queue: heard on its thread, with the queue current.
    auto queue = DispatchQueue::serial("observer");
    // The callback runs on another thread, so the test waits for the signal before it reads the
    // flag. The flag is set before the signal, so it is final once the wait succeeds.
    DispatchSemaphore arrived;
    std::atomic<bool> onQueue{false};
    auto serial = center.addObserver(nullptr, "work", nullptr, queue, [&](const Notification&) {
        onQueue = queue->isCurrent();
        arrived.signal();
    });
    center.post("work");
    EXPECT_TRUE(arrived.wait(10));
    EXPECT_TRUE(onQueue);
}

// A queued observer is called some time after the post, so its removal must also count for
// deliveries that are already waiting. One observation is removed by its token, the other by its
// observer pointer.
TEST(NotificationCenter, ObservationRemovedBeforeDeliveryIsNotCalled) {
    NotificationCenter center;
    int observer = 0;
    int byToken = 0, byObserver = 0;
    auto token = center.addObserver(nullptr, "late", nullptr, DispatchQueue::main(),
                                    [&](const Notification&) { ++byToken; });
    auto grouped = center.addObserver(&observer, "late", nullptr, DispatchQueue::main(),
                                      [&](const Notification&) { ++byObserver; });
    center.post("late");
    center.removeObserver(token);
    center.removeObserver(&observer);
    // Runs the deliveries left in the main queue; without this the zero counts would prove
    // nothing.
    RunLoop::main()->runUntilIdle();
    EXPECT_EQ(byToken, 0);
    EXPECT_EQ(byObserver, 0);
}

// Each case removes something from the same four observations, then posts "a" and "b" from the
// sender. With nothing removed, the order heard is observer:a, other:a, observer:a/sender,
// observer:b, as in the last case. Naming only "a" ends both of the observer's entries for it,
// while adding the sender ends just the entry registered with that sender and leaves observer:a.
TEST(NotificationCenter, RemovalEndsExactlyWhatItNames) {
    int observer = 0, other = 0, sender = 0;
    struct Case {
        const char* what;
        std::function<void(NotificationCenter&)> remove;
        std::vector<std::string> stillHeard;
    } cases[] = {
        {"every name of the observer",
         [&](NotificationCenter& c) { c.removeObserver(&observer); },
         {"other:a"}},
        {"one name of the observer, whatever the sender",
         [&](NotificationCenter& c) { c.removeObserver(&observer, "a"); },
         {"other:a", "observer:b"}},
        {"one name and sender of the observer",
         [&](NotificationCenter& c) { c.removeObserver(&observer, "a", &sender); },
         {"observer:a", "other:a", "observer:b"}},
        {"a null observer removes nothing",
         [&](NotificationCenter& c) { c.removeObserver(static_cast<const void*>(nullptr)); },
         {"observer:a", "other:a", "observer:a/sender", "observer:b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh centre for each case, so that one removal doesn't affect the next.
        NotificationCenter center;
        std::vector<std::string> heard;
        auto record = [&](std::string what) {
            return [&heard, what](const Notification&) { heard.push_back(what); };
        };
        auto t1 = center.addObserver(&observer, "a", nullptr, nullptr, record("observer:a"));
        auto t2 = center.addObserver(&observer, "b", nullptr, nullptr, record("observer:b"));
        auto t3 = center.addObserver(&other, "a", nullptr, nullptr, record("other:a"));
        auto t4 = center.addObserver(&observer, "a", &sender, nullptr, record("observer:a/sender"));
        c.remove(center);
        center.post("a", &sender);
        center.post("b", &sender);
        EXPECT_EQ(heard, c.stillHeard);
    }
}

// The returned token is thrown away at once. It is a handle for removal and doesn't own the
// observation, which lasts until it is removed.
TEST(NotificationCenter, DroppingTheTokenDoesNotEndTheObservation) {
    NotificationCenter center;
    int heard = 0;
    center.addObserver(nullptr, "keep", nullptr, nullptr, [&](const Notification&) { ++heard; });
    center.post("keep");
    EXPECT_EQ(heard, 1);
}

TEST(NotificationCenter, CallbacksMayObserveRemoveAndPostWithoutDeadlock) {
    NotificationCenter center;
    std::vector<std::string> heard;
    // Declared before the first callback so that it can capture them by reference; second is
    // filled in only after that callback has been registered, but before anything is posted.
    std::shared_ptr<platform::ObservationToken> second, added;
    auto first = center.addObserver(nullptr, "go", nullptr, nullptr, [&](const Notification&) {
        heard.push_back("first");
        // Runs while "go" is being delivered, and takes out an observer whose turn has not come
        // yet. It must be skipped in this same post, so a list copied at the start is not enough:
        // each observer has to be checked again before its call.
        center.removeObserver(second);  // not called in this post any more
        // Adds the observer only once, so the second post finds one "added" and not two.
        if (!added) {
            added = center.addObserver(nullptr, "go", nullptr, nullptr,
                                       [&](const Notification&) { heard.push_back("added"); });
        }
        // A post from inside a callback is delivered in full before the outer one goes on. That is
        // why "echo" comes before "added" in the second round.
        center.post("echo");
    });
    second = center.addObserver(nullptr, "go", nullptr, nullptr,
                                [&](const Notification&) { heard.push_back("second"); });
    auto echo = center.addObserver(nullptr, "echo", nullptr, nullptr,
                                   [&](const Notification&) { heard.push_back("echo"); });

    center.post("go");
    // The observer added during the post hears only later posts.
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "echo"}));
    heard.clear();
    center.post("go");
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "echo", "added"}));
}

TEST(NotificationCenter, ObserverMayRemoveItselfFromItsOwnCallback) {
    NotificationCenter center;
    int heard = 0;
    // Captured by reference, because the token doesn't exist until addObserver returns. By the
    // time of the first post it is set, and the callback can name itself.
    std::shared_ptr<platform::ObservationToken> token;
    token = center.addObserver(nullptr, "once", nullptr, nullptr, [&](const Notification&) {
        ++heard;
        center.removeObserver(token);
    });
    center.post("once");
    center.post("once");
    EXPECT_EQ(heard, 1);
}

// Four threads post 200 times each while adding and removing observations of their own. The steady
// observer must hear each post exactly once, 4 * 200 = 800 in all, however the other observations
// come and go.
TEST(NotificationCenter, PostingAndObservingFromManyThreadsIsSafe) {
    NotificationCenter center;
    std::atomic<int> heard{0};
    auto steady = center.addObserver(nullptr, "ping", nullptr, nullptr,
                                     [&](const Notification&) { ++heard; });
    constexpr int kThreads = 4, kPosts = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by copy, so inside the thread &t is the address of that thread's
        // own copy. This gives each thread a distinct observer pointer, and its removal ends only
        // its own observations.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                center.post("ping");
                // Observations come and go while others post.
                auto passing = center.addObserver(&t, "ping", nullptr, nullptr,
                                                  [](const Notification&) {});
                center.removeObserver(&t);
            }
        });
    }
    // All the posts deliver on the posting threads, so once these are joined the count is final.
    for (auto& t : threads) t.join();
    EXPECT_EQ(heard, kThreads * kPosts);
}

TEST(NotificationCenter, DefaultCenterIsOneSharedCentre) {
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
    int heard = 0;
    int observer = 0;
    // The default centre outlives this test and the callback refers to a local variable, so the
    // observation has to be removed before the test returns. The dropped token would not do it.
    NotificationCenter::defaultCenter().addObserver(&observer, "default-test", nullptr, nullptr,
                                                    [&](const Notification&) { ++heard; });
    NotificationCenter::defaultCenter().post("default-test");
    NotificationCenter::defaultCenter().removeObserver(&observer);
    // Posted after the removal and not heard, so the count stays at 1.
    NotificationCenter::defaultCenter().post("default-test");
    EXPECT_EQ(heard, 1);
}
