// Dispatch queues (main, serial, global), groups and semaphores.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "testing/ManualTime.h"
#include "testing/ProcessCounts.h"

using platform::DispatchGroup;
using platform::DispatchQueue;
using platform::DispatchSemaphore;
using platform::RunLoop;

namespace {

// The kernel's id of the thread that serves `queue`.
pid_t threadOf(const std::shared_ptr<DispatchQueue>& queue) {
    pid_t tid = 0;
    queue->sync([&] { tid = ::gettid(); });
    return tid;
}

// Whether the thread `tid` of this process still runs.
bool threadAlive(pid_t tid) {
    return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

}  // namespace

// MARK: - Main queue

TEST(DispatchQueue, MainQueueWorkRunsOnlyWhenTheMainThreadRunsItsLoop) {
    auto background = DispatchQueue::serial("poster");
    std::atomic<bool> posted{false};
    bool ranOnMain = false;
    bool mainWasCurrent = false;
    background->async([&] {
        DispatchQueue::main()->async([&] {
            ranOnMain = RunLoop::isMainThread();
            mainWasCurrent = DispatchQueue::main()->isCurrent() &&
                             DispatchQueue::current() == DispatchQueue::main();
        });
        posted = true;
    });
    background->sync([] {});
    ASSERT_TRUE(posted);
    EXPECT_FALSE(ranOnMain);  // waits for the main loop
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return ranOnMain; }, 5));
    EXPECT_TRUE(mainWasCurrent);
    EXPECT_EQ(DispatchQueue::main()->label(), "main");
    EXPECT_TRUE(DispatchQueue::main()->isSerial());
}

TEST(DispatchQueue, SyncOnTheQueueYouAreOnRunsInline) {
    std::vector<std::string> order;
    // On the main thread, outside any work.
    DispatchQueue::main()->sync([&] { order.push_back("main inline"); });

    // From inside serial work onto the same queue.
    auto queue = DispatchQueue::serial("inline");
    queue->sync([&] {
        order.push_back("outer");
        queue->sync([&] { order.push_back("inner"); });
        order.push_back("after");
    });
    EXPECT_EQ(order, (std::vector<std::string>{"main inline", "outer", "inner", "after"}));
}

TEST(DispatchQueue, SyncOntoMainFromAnotherThreadWaitsForTheMainLoop) {
    auto queue = DispatchQueue::serial("to-main");
    std::atomic<bool> returned{false};
    bool ranOnMain = false;
    queue->async([&] {
        DispatchQueue::main()->sync([&] { ranOnMain = RunLoop::isMainThread(); });
        returned = true;
    });
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return returned.load(); }, 5));
    EXPECT_TRUE(ranOnMain);
}

TEST(DispatchQueue, PerformRunsInlineOnlyWhenAlreadyOnTheQueue) {
    bool ran = false;
    DispatchQueue::main()->perform([&] { ran = true; });
    EXPECT_TRUE(ran);  // on the main thread: inline

    auto queue = DispatchQueue::serial("perform");
    std::atomic<bool> inlineRan{false};
    std::atomic<bool> queued{false};
    queue->sync([&] {
        queue->perform([&] { inlineRan = true; });
        EXPECT_TRUE(inlineRan);
        DispatchQueue::main()->perform([&] { queued = true; });
        EXPECT_FALSE(queued);  // posted to main, which is not running
    });
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return queued.load(); }, 5));
}

// MARK: - Serial queues

TEST(DispatchQueue, SerialQueueRunsWorkInOrderOnOneThreadAndKnowsItIsCurrent) {
    auto queue = DispatchQueue::serial("ordered");
    EXPECT_EQ(queue->label(), "ordered");
    EXPECT_TRUE(queue->isSerial());
    EXPECT_FALSE(queue->isCurrent());

    std::vector<int> order;
    std::vector<std::thread::id> threads;
    bool alwaysCurrent = true;
    // Posted from several threads at once: each poster's own order holds.
    std::vector<std::thread> posters;
    for (int p = 0; p < 3; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < 100; ++i) {
                queue->async([&, value = p * 1000 + i] {
                    order.push_back(value);
                    threads.push_back(std::this_thread::get_id());
                    alwaysCurrent = alwaysCurrent && queue->isCurrent() &&
                                    DispatchQueue::current() == queue &&
                                    !DispatchQueue::main()->isCurrent();
                });
            }
        });
    }
    for (auto& t : posters) t.join();
    queue->sync([] {});  // everything posted before has run

    ASSERT_EQ(order.size(), 300u);
    int last[3] = {-1, -1, -1};
    for (int value : order) {
        EXPECT_GT(value % 1000, last[value / 1000]);
        last[value / 1000] = value % 1000;
    }
    for (auto id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    EXPECT_TRUE(alwaysCurrent);
    EXPECT_EQ(DispatchQueue::current(), DispatchQueue::main());  // here, on the main thread
}

TEST(DispatchQueue, WorkPostedAsTheMainLoopStopsStayingAwakeStillWakesIt) {
    // After short waits the main loop stays awake a while before it sleeps:
    // work posted at any moment around the change (just before, while and
    // just after it lets the spell go) must still reach it. The loop runs
    // without a deadline, so a lost wake-up leaves the piece waiting.
    using Steady = std::chrono::steady_clock;
    auto loop = RunLoop::main();
    std::atomic<int> missed{-1};
    std::thread poster([&] {
        for (int i = 0; i < 20000 && missed < 0; ++i) {
            DispatchSemaphore done;
            DispatchQueue::main()->async([done]() mutable { done.signal(); });
            if (!done.wait(10)) missed = i;
            // Gaps from none to 150 us in uneven steps, across the spell's end.
            const auto until = Steady::now() + std::chrono::nanoseconds((i * 50'111) % 150'000);
            while (Steady::now() < until) {
            }
        }
        loop->stop();
    });
    loop->run();
    poster.join();
    EXPECT_EQ(missed.load(), -1) << "the main loop slept with a piece of work queued";
}

TEST(DispatchQueue, CurrentFollowsTheInnermostQueue) {
    auto outer = DispatchQueue::serial("outer");
    auto inner = DispatchQueue::serial("inner");
    std::shared_ptr<DispatchQueue> seenInside, seenAfter;
    bool outerCurrentInside = true;
    outer->sync([&] {
        inner->sync([&] {
            seenInside = DispatchQueue::current();
            outerCurrentInside = outer->isCurrent();
        });
        seenAfter = DispatchQueue::current();
    });
    EXPECT_EQ(seenInside, inner);
    EXPECT_FALSE(outerCurrentInside);
    EXPECT_EQ(seenAfter, outer);

    std::shared_ptr<DispatchQueue> onPlainThread = DispatchQueue::main();
    std::thread([&] { onPlainThread = DispatchQueue::current(); }).join();
    EXPECT_EQ(onPlainThread, nullptr);
}

// Polls (real time, bounded) until `done` answers true.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(DispatchQueue, ReleasedSerialQueueFinishesItsWorkThenItsThreadEnds) {
    auto queue = DispatchQueue::serial("ends-when-free");
    const pid_t tid = threadOf(queue);
    ASSERT_TRUE(threadAlive(tid));

    DispatchSemaphore gate;
    std::atomic<int> ran{0};
    queue->async([&] { gate.wait(); });
    for (int i = 0; i < 50; ++i) queue->async([&] { ++ran; });
    queue.reset();  // work still pending holds the queue
    gate.signal();

    EXPECT_TRUE(eventually([&] { return ran == 50 && !threadAlive(tid); }));
    EXPECT_EQ(ran, 50);
}

using ombrik::test::threadsNamed;

TEST(DispatchQueue, SerialQueueStartsItsThreadWithItsFirstWork) {
    auto idle = DispatchQueue::serial("never-used");
    auto used = DispatchQueue::serial("used-later");
    EXPECT_EQ(threadsNamed("never-used"), 0u);
    EXPECT_EQ(threadsNamed("used-later"), 0u);
    EXPECT_FALSE(used->isCurrent());

    // The first work starts it, on a thread of its own that knows its queue;
    // delayed work and sync work reach the same thread.
    DispatchSemaphore ran;
    std::shared_ptr<DispatchQueue> seen;
    used->async([&] {
        seen = DispatchQueue::current();
        ran.signal();
    });
    ASSERT_TRUE(ran.wait(10));
    EXPECT_EQ(seen, used);
    EXPECT_EQ(threadsNamed("used-later"), 1u);
    const pid_t tid = threadOf(used);
    EXPECT_NE(tid, ::gettid());
    EXPECT_EQ(threadsNamed("used-later"), 1u);

    // A queue released before any work ends nothing and leaves nothing behind.
    idle.reset();
    seen.reset();
    used.reset();
    EXPECT_TRUE(eventually([&] { return !threadAlive(tid); }));
}

TEST(DispatchQueue, QueueReleasedLastByItsOwnWorkEndsItsThread) {
    auto* holder = new std::shared_ptr<DispatchQueue>(DispatchQueue::serial("self-release"));
    const pid_t tid = threadOf(*holder);
    DispatchSemaphore done;
    (*holder)->async([holder, &done] {
        delete holder;  // the queue now lives only through this running work
        done.signal();
    });
    EXPECT_TRUE(done.wait(10));
    // Its last owner let go on its own thread, which then ended (a join of
    // itself would keep it alive for ever).
    EXPECT_TRUE(eventually([&] { return !threadAlive(tid); }));
}

// MARK: - Delayed work

TEST(DispatchQueue, AfterOnMainFiresWhenTheManualClockPassesIt) {
    ombrik::test::ManualTime time;
    const double start = time.now();
    double ranAt = 0;
    DispatchQueue::main()->after(5, [&] { ranAt = platform::now(); });
    time.runFor(4.9);
    EXPECT_EQ(ranAt, 0);
    time.runFor(0.1);
    EXPECT_EQ(ranAt, start + 5);
}

TEST(DispatchQueue, AfterOnOtherQueuesFiresWhenTheManualClockPassesIt) {
    ombrik::test::ManualTime time;
    auto serial = DispatchQueue::serial("delayed");
    auto pooled = DispatchQueue::pooledSerial("delayed-pooled");
    struct Case {
        const char* name;
        std::shared_ptr<DispatchQueue> queue;
    } cases[] = {{"serial", serial}, {"pooled serial", pooled}, {"global", DispatchQueue::global()}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        DispatchSemaphore ran;
        std::atomic<bool> wasCurrent{false};
        c.queue->after(5, [&, queue = c.queue] {
            wasCurrent = queue->isCurrent();
            ran.signal();
        });
        time.advance(4.9);
        EXPECT_FALSE(ran.wait(0.05));
        time.advance(0.1);
        EXPECT_TRUE(ran.wait(10));
        EXPECT_TRUE(wasCurrent);
    }
}

TEST(DispatchQueue, PendingDelayedWorkDoesNotKeepASerialQueueAlive) {
    // A connection's queue with a long timer armed (a keep-alive, say) whose
    // owner goes away: the queue and its thread end now, not when the timer
    // would have fired, and the work is dropped with what it holds.
    ombrik::test::ManualTime time;
    auto queue = DispatchQueue::serial("delayed-owner");
    const pid_t tid = threadOf(queue);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> ran{false};
    queue->after(300, [held = std::move(held), &ran] { ran = true; });
    queue.reset();
    EXPECT_TRUE(eventually([&] { return !threadAlive(tid); }));
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    time.advance(301);
    EXPECT_FALSE(ran);
}


// MARK: - Queues sharing a serial queue's thread

TEST(DispatchQueue, QueuesOnATargetRunInTurnOnItsThreadUnderTheirOwnLabels) {
    auto target = DispatchQueue::serial("shared-target");
    auto uploads = DispatchQueue::serial("uploads", target);
    auto lookups = DispatchQueue::serial("lookups", target);
    EXPECT_EQ(uploads->label(), "uploads");
    EXPECT_TRUE(uploads->isSerial());
    EXPECT_FALSE(uploads->isCurrent());
    const pid_t targetThread = threadOf(target);

    // Posted from two threads at once: one thread, one piece at a time, each
    // queue's work in its order, each piece seeing its own queue current.
    std::vector<std::string> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false}, ownQueues{true}, oneThread{true};
    auto piece = [&](const std::shared_ptr<DispatchQueue>& queue, std::string name) {
        return [&, queue, name] {
            if (++inside != 1) overlapped = true;
            order.push_back(name);
            ownQueues = ownQueues && DispatchQueue::current() == queue && queue->isCurrent() && target->isCurrent();
            oneThread = oneThread && ::gettid() == targetThread;
            --inside;
        };
    };
    std::thread other([&] {
        for (int i = 0; i < 100; ++i) lookups->async(piece(lookups, "l" + std::to_string(i)));
    });
    for (int i = 0; i < 100; ++i) uploads->async(piece(uploads, "u" + std::to_string(i)));
    other.join();
    uploads->sync([] {});
    lookups->sync([] {});
    ASSERT_EQ(order.size(), 200u);
    int next[2] = {0, 0};
    for (const auto& name : order) {
        const int which = name[0] == 'u' ? 0 : 1;
        EXPECT_EQ(std::stoi(name.substr(1)), next[which]++) << name;
    }
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(ownQueues);
    EXPECT_TRUE(oneThread);

    // sync from work of one queue into the other runs inline (both on the
    // target); inside it both are current, the inner one innermost.
    bool bothCurrent = false;
    std::shared_ptr<DispatchQueue> innermost, afterInner;
    uploads->sync([&] {
        lookups->sync([&] {
            bothCurrent = uploads->isCurrent() && lookups->isCurrent();
            innermost = DispatchQueue::current();
        });
        afterInner = DispatchQueue::current();
    });
    EXPECT_TRUE(bothCurrent);
    EXPECT_EQ(innermost, lookups);
    EXPECT_EQ(afterInner, uploads);
    EXPECT_FALSE(uploads->isCurrent());
}

TEST(DispatchQueue, AQueueOnATargetLivesWhileItsWorkWaitsAndDropsItsDelayedWorkWhenItGoes) {
    ombrik::test::ManualTime time;
    auto target = DispatchQueue::serial("shared-target-life");
    auto queue = DispatchQueue::serial("on-target", target);
    std::weak_ptr<DispatchQueue> watchQueue = queue;

    // Posted work holds the queue until it ran.
    DispatchSemaphore gate;
    target->async([&] { gate.wait(); });
    std::atomic<bool> ran{false};
    queue->async([&] { ran = true; });

    // Delayed work fires on the target, as the queue's work.
    std::shared_ptr<DispatchQueue> firedOn;
    DispatchSemaphore fired;
    queue->after(1, [&] {
        firedOn = DispatchQueue::current();
        fired.signal();
    });
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watchHeld = held;
    std::atomic<bool> lateRan{false};
    queue->after(300, [held = std::move(held), &lateRan] { lateRan = true; });

    gate.signal();
    time.advance(1);
    ASSERT_TRUE(fired.wait(10));
    EXPECT_EQ(firedOn, queue);
    firedOn = nullptr;
    target->sync([] {});
    EXPECT_TRUE(ran);

    queue.reset();
    EXPECT_TRUE(watchQueue.expired());
    EXPECT_TRUE(watchHeld.expired());  // dropped with what it holds
    time.advance(300);
    target->sync([] {});
    EXPECT_FALSE(lateRan);
}

// MARK: - Pooled serial queues

TEST(DispatchQueue, PooledQueueRunsOneBlockAtATimeInEachPostersOrder) {
    auto queue = DispatchQueue::pooledSerial("pooled-order");
    EXPECT_EQ(queue->label(), "pooled-order");
    EXPECT_TRUE(queue->isSerial());
    EXPECT_FALSE(queue->isCurrent());

    // Three threads post at once; the third also waits on the queue with sync
    // every few posts, so the queue keeps passing between the shared workers
    // and that thread.
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false}, alwaysCurrent{true};
    auto block = [&](int value) {
        if (++inside != 1) overlapped = true;
        order.push_back(value);
        alwaysCurrent = alwaysCurrent && queue->isCurrent() && DispatchQueue::current() == queue &&
                        !DispatchQueue::main()->isCurrent();
        --inside;
    };
    std::vector<std::thread> posters;
    for (int p = 0; p < 3; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < 300; ++i) {
                const int value = p * 1000 + i;
                if (p == 2 && i % 10 == 0) queue->sync([&, value] { block(value); });
                else queue->async([&, value] { block(value); });
            }
        });
    }
    for (auto& t : posters) t.join();
    queue->sync([] {});  // everything posted before has run

    ASSERT_EQ(order.size(), 900u);
    int last[3] = {-1, -1, -1};
    for (int value : order) {
        EXPECT_GT(value % 1000, last[value / 1000]);
        last[value / 1000] = value % 1000;
    }
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(alwaysCurrent);
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_EQ(DispatchQueue::current(), DispatchQueue::main());
}

TEST(DispatchQueue, PooledQueueSyncWaitsItsTurnThenRunsOnTheCallersThread) {
    auto queue = DispatchQueue::pooledSerial("pooled-sync");
    auto other = DispatchQueue::pooledSerial("pooled-other");
    DispatchSemaphore gate, started;
    std::vector<std::string> order;
    queue->async([&] {
        started.signal();
        gate.wait();
        order.push_back("earlier");
    });
    ASSERT_TRUE(started.wait(10));

    std::atomic<bool> syncReturned{false};
    std::thread::id ranOn;
    std::shared_ptr<DispatchQueue> innermost, afterInner;
    bool nestedInline = false, performedInline = false, stillCurrentInOther = false;
    std::thread caller([&] {
        queue->sync([&] {
            order.push_back("sync");
            ranOn = std::this_thread::get_id();
            queue->sync([&] { nestedInline = true; });  // already on the queue: inline
            queue->perform([&] { performedInline = true; });
            other->sync([&] {
                innermost = DispatchQueue::current();
                stillCurrentInOther = queue->isCurrent();
            });
            afterInner = DispatchQueue::current();
            // Posted while the caller holds the queue: runs once it lets go.
            queue->async([&] { order.push_back("posted inside"); });
        });
        syncReturned = true;
    });
    // Its turn comes only after the earlier work.
    EXPECT_FALSE(gate.wait(0.05));
    EXPECT_FALSE(syncReturned);
    gate.signal();
    const auto callerId = caller.get_id();
    caller.join();
    queue->sync([] {});

    EXPECT_EQ(order, (std::vector<std::string>{"earlier", "sync", "posted inside"}));
    EXPECT_EQ(ranOn, callerId);
    EXPECT_TRUE(nestedInline);
    EXPECT_TRUE(performedInline);
    EXPECT_EQ(innermost, other);
    EXPECT_TRUE(stillCurrentInOther);  // the thread still holds the outer queue
    EXPECT_EQ(afterInner, queue);
    EXPECT_FALSE(queue->isCurrent());
}

TEST(DispatchQueue, ReleasedPooledQueueFinishesItsWorkThenGoes) {
    auto queue = DispatchQueue::pooledSerial("pooled-ends");
    std::weak_ptr<DispatchQueue> watch = queue;
    DispatchSemaphore gate;
    std::atomic<int> ran{0};
    queue->async([&] { gate.wait(); });
    for (int i = 0; i < 50; ++i) queue->async([&] { ++ran; });
    queue.reset();  // work still pending holds the queue
    EXPECT_FALSE(watch.expired());
    gate.signal();
    EXPECT_TRUE(eventually([&] { return ran == 50 && watch.expired(); }));
    EXPECT_EQ(ran, 50);

    // Released last by its own work, on a shared worker.
    auto* holder = new std::shared_ptr<DispatchQueue>(DispatchQueue::pooledSerial("pooled-self"));
    watch = *holder;
    DispatchSemaphore done;
    (*holder)->async([holder, &done] {
        delete holder;
        done.signal();
    });
    EXPECT_TRUE(done.wait(10));
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST(DispatchQueue, PendingDelayedWorkDoesNotKeepAPooledQueueAlive) {
    ombrik::test::ManualTime time;
    auto queue = DispatchQueue::pooledSerial("pooled-delayed");
    std::weak_ptr<DispatchQueue> watchQueue = queue;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> ran{false};
    queue->after(300, [held = std::move(held), &ran] { ran = true; });
    // Delayed work that fired keeps its place among the queue's other work.
    DispatchSemaphore fired;
    std::vector<int> order;
    queue->after(1, [&] {
        order.push_back(1);
        fired.signal();
    });
    queue->async([&] { order.push_back(0); });
    time.advance(1);
    ASSERT_TRUE(fired.wait(10));
    queue->sync([] {});
    EXPECT_EQ(order, (std::vector<int>{0, 1}));

    queue.reset();
    EXPECT_TRUE(eventually([&] { return watchQueue.expired(); }));
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));  // dropped with what it holds
    time.advance(300);
    EXPECT_FALSE(ran);
}

TEST(DispatchQueue, IdlePooledQueuesHoldNoThreads) {
    // Two hundred queues, each used in turn and then left idle but alive,
    // share the workers: none keeps a thread of its own.
    using ombrik::test::threadCount;
    // Counted once a worker (and whatever thread a sanitizer adds with the
    // first one) is there.
    {
        DispatchSemaphore warm;
        DispatchQueue::pooledSerial("pooled-warm-up")->async([&] { warm.signal(); });
        ASSERT_TRUE(warm.wait(10));
    }
    const std::size_t before = threadCount();
    std::vector<std::shared_ptr<DispatchQueue>> queues;
    for (int i = 0; i < 200; ++i) {
        queues.push_back(DispatchQueue::pooledSerial("pooled-idle-" + std::to_string(i)));
        DispatchSemaphore ran;
        queues.back()->async([&] { ran.signal(); });
        ASSERT_TRUE(ran.wait(10));
        queues.back()->sync([] {});
    }
    // One queue busy at a time: one worker serves them all.
    EXPECT_LE(threadCount(), before + 1);

    // A queue handed over while the only worker is busy with a long piece
    // of work gets a worker of its own.
    DispatchSemaphore gate, started, ran;
    queues[0]->async([&] {
        started.signal();
        gate.wait();
    });
    ASSERT_TRUE(started.wait(10));
    queues[1]->async([&] { ran.signal(); });
    EXPECT_TRUE(ran.wait(10));
    gate.signal();
    queues[0]->sync([] {});
}

TEST(DispatchQueue, PooledQueuesWithWorkAtOnceShareAFreeWorker) {
    // Many queues handed over at the same moment, each with a short piece of
    // work, while the workers are all busy: they don't each start a worker.
    using ombrik::test::threadCount;
    std::vector<std::shared_ptr<DispatchQueue>> queues;
    for (int i = 0; i < 50; ++i) queues.push_back(DispatchQueue::pooledSerial("pooled-burst-" + std::to_string(i)));
    DispatchSemaphore gate, started;
    auto busy = DispatchQueue::pooledSerial("pooled-busy");
    busy->async([&] {
        started.signal();
        gate.wait();
    });
    ASSERT_TRUE(started.wait(10));
    const std::size_t before = threadCount();
    std::atomic<int> ran{0};
    for (auto& queue : queues) queue->async([&] { ++ran; });
    EXPECT_TRUE(eventually([&] { return ran == 50; }));
    // Each worker started runs a piece before another one starts, so far
    // fewer than one worker a queue.
    EXPECT_LT(threadCount(), before + 25);

    // Work of one pooled queue that waits with sync for another queue that is
    // still waiting for a worker does not wait for itself.
    bool reached = false;
    auto outer = DispatchQueue::pooledSerial("pooled-outer");
    auto inner = DispatchQueue::pooledSerial("pooled-inner");
    DispatchSemaphore outerDone;
    outer->async([&] {
        inner->async([] {});
        inner->sync([&] { reached = true; });
        outerDone.signal();
    });
    EXPECT_TRUE(outerDone.wait(10));
    EXPECT_TRUE(reached);
    gate.signal();
    busy->sync([] {});
}

TEST(DispatchQueue, PooledQueuesBusyAtOnceTakeTurnsWithoutAWorkerEach) {
    // Three queues handed a backlog each at the same moment share one worker
    // (or the ones already idle), piece by piece: no queue waits for another's
    // whole backlog, and the burst starts at most one thread.
    using ombrik::test::threadCount;
    constexpr int kQueues = 3, kPieces = 100;
    std::vector<std::shared_ptr<DispatchQueue>> queues;
    for (int q = 0; q < kQueues; ++q) queues.push_back(DispatchQueue::pooledSerial("pooled-turns-" + std::to_string(q)));
    // Counted once whatever thread a sanitizer adds with the first thread
    // started is there.
    std::thread([] {}).join();
    const std::size_t before = threadCount();
    std::mutex mutex;
    std::vector<std::pair<int, int>> ran;  // (queue, piece) in the order they ran
    std::atomic<int> done{0};
    for (int i = 0; i < kPieces; ++i) {
        for (int q = 0; q < kQueues; ++q) {
            queues[q]->async([&, q, i] {
                {
                    std::lock_guard lock(mutex);
                    ran.emplace_back(q, i);
                }
                ++done;
            });
        }
    }
    ASSERT_TRUE(eventually([&] { return done == kQueues * kPieces; }));
    EXPECT_LE(threadCount(), before + 1);
    std::lock_guard lock(mutex);
    std::vector<std::size_t> first(kQueues, ran.size()), last(kQueues, 0);
    for (std::size_t at = 0; at < ran.size(); ++at) {
        first[ran[at].first] = std::min(first[ran[at].first], at);
        last[ran[at].first] = at;
    }
    for (int q = 0; q < kQueues; ++q) {
        for (int other = 0; other < kQueues; ++other) EXPECT_LT(first[q], last[other]) << q << " after " << other;
    }
}

TEST(DispatchQueue, APooledWorkerWaitingForAnotherQueueLetsTheQueuesInLineGoOn) {
    // Work of one pooled queue waits for work of another, posted before its
    // wait or during it, through each kind of wait: the worker that waits
    // doesn't hold up the other queue, however few workers there are.
    auto serial = DispatchQueue::serial("pooled-wait-serial");
    struct Case {
        const char* name;
        // Waits on the calling thread until `post` has run `work` on the other queue.
        std::function<bool(const std::function<void(std::function<void()>)>& post)> waitFor;
    };
    const std::vector<Case> cases = {
        {"semaphore",
         [](const auto& post) {
             DispatchSemaphore reached;
             post([&] { reached.signal(); });
             return reached.wait(10);
         }},
        {"group",
         [](const auto& post) {
             DispatchGroup group;
             group.enter();
             post([&] { group.leave(); });
             return group.wait(10);
         }},
        {"sync on a serial queue that waits for it",
         [&serial](const auto& post) {
             bool reached = false;
             serial->sync([&] {
                 DispatchSemaphore inner;
                 post([&] { inner.signal(); });
                 reached = inner.wait(10);
             });
             return reached;
         }},
    };
    for (const auto& c : cases) {
        for (const bool postedFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (postedFirst ? ", posted before the wait" : ", posted during it"));
            auto waiting = DispatchQueue::pooledSerial("pooled-waiting");
            auto other = DispatchQueue::pooledSerial("pooled-other");
            DispatchSemaphore waitStarts, post, finished;
            std::function<void()> posted;
            std::atomic<bool> reached{false};
            waiting->async([&] {
                reached = c.waitFor([&](std::function<void()> work) {
                    if (postedFirst) {
                        other->async(std::move(work));
                        return;
                    }
                    posted = std::move(work);
                    waitStarts.signal();
                    post.wait(10);  // the test thread posts it
                });
                finished.signal();
            });
            if (!postedFirst) {
                ASSERT_TRUE(waitStarts.wait(10));
                other->async(std::move(posted));
                post.signal();
            }
            EXPECT_TRUE(finished.wait(10));
            EXPECT_TRUE(reached);
        }
    }
}

// MARK: - Global pool

TEST(DispatchQueue, GlobalQueueRunsWorkConcurrently) {
    auto global = DispatchQueue::global();
    EXPECT_FALSE(global->isSerial());
    EXPECT_EQ(global->label(), "global");
    // Three pieces that can only finish together prove three threads.
    constexpr int kPieces = 3;
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> finished{0};
    std::atomic<bool> allCurrent{true};
    for (int i = 0; i < kPieces; ++i) {
        global->async([&] {
            allCurrent = allCurrent && global->isCurrent() && DispatchQueue::current() == global;
            bool together;
            {
                std::unique_lock lock(mutex);
                ++arrived;
                cv.notify_all();
                together = cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == kPieces; });
            }
            if (together) ++finished;  // the last touch of this test's state
        });
    }
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return finished == kPieces; }, 10));
    EXPECT_TRUE(allCurrent);
    EXPECT_FALSE(global->isCurrent());

    bool syncRanHere = false;
    global->sync([&] { syncRanHere = RunLoop::isMainThread() && global->isCurrent(); });
    EXPECT_TRUE(syncRanHere);
}

// MARK: - Groups

TEST(DispatchGroup, NotifyRunsOnItsQueueOnceEveryTaskHasLeft) {
    DispatchGroup group;
    auto queue = DispatchQueue::serial("group");
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i) group.async(DispatchQueue::global(), [&] { ++done; });
    group.enter();
    int notifiedWith = -1;
    group.notify(DispatchQueue::main(), [&] { notifiedWith = done; });
    EXPECT_FALSE(group.wait(0.02));  // one task is still inside

    queue->async([&] { group.leave(); });
    EXPECT_TRUE(group.wait(10));
    EXPECT_EQ(notifiedWith, -1);  // on the main queue: not before the main loop runs
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return notifiedWith != -1; }, 5));
    EXPECT_EQ(notifiedWith, 5);
}

TEST(DispatchGroup, NotifyOnAnEmptyGroupRunsAtOnceAndStrayLeavesAreIgnored) {
    DispatchGroup group;
    group.leave();  // no matching enter: ignored, the count stays at zero
    bool notified = false;
    group.notify(DispatchQueue::main(), [&] { notified = true; });
    RunLoop::main()->runUntilIdle();
    EXPECT_TRUE(notified);
    EXPECT_TRUE(group.wait(0));

    group.enter();
    EXPECT_FALSE(group.wait(0));
    group.leave();
    EXPECT_TRUE(group.wait(0));
}

// MARK: - Semaphores

TEST(DispatchSemaphore, CountsSignalsAndTimesOut) {
    DispatchSemaphore zero;
    EXPECT_FALSE(zero.wait(0));
    EXPECT_FALSE(zero.wait(0.01));
    zero.signal();
    EXPECT_TRUE(zero.wait(0));
    EXPECT_FALSE(zero.wait(0));

    DispatchSemaphore two(2);
    EXPECT_TRUE(two.wait(0));
    EXPECT_TRUE(two.wait(0));
    EXPECT_FALSE(two.wait(0));
}

TEST(DispatchSemaphore, SignalFromAnotherThreadWakesAWaiter) {
    DispatchSemaphore semaphore;
    auto queue = DispatchQueue::serial("signaller");
    queue->async([&] { semaphore.signal(); });
    EXPECT_TRUE(semaphore.wait());  // for ever: returns because of the signal
}
