#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ZoPushSDK/xmpp/KNQueueBatch.h"
#include "platform/DispatchQueue.h"

namespace {

// What ran, in order, from any thread.
struct Log {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(e));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

void drainQueue(const std::shared_ptr<platform::DispatchQueue>& queue) { queue->sync([] {}); }

}  // namespace

// A flood from one sender runs in its order, in batches framed by the hooks;
// work handed over on the queue itself runs in place only when nothing of the
// sender's waits.
TEST(KNQueueBatch, KeepsTheSendersOrderAndFramesEachBatch) {
    auto queue = platform::DispatchQueue::serial("batchTestQueue");
    Log log;
    KNQueueBatch batch(queue, [&] { log.add("("); }, [&] { log.add(")"); });
    // Hold the queue so that the flood piles up behind one post.
    std::atomic<bool> release{false};
    queue->async([&] {
        while (!release) std::this_thread::yield();
    });
    for (int i = 0; i < 200; ++i) batch.perform([&log, i] { log.add(std::to_string(i)); });
    release = true;
    drainQueue(queue);
    auto entries = log.take();
    std::vector<std::string> numbers;
    int open = 0;
    for (const auto& e : entries) {
        if (e == "(") ++open;
        else if (e == ")") --open;
        else numbers.push_back(e);
        EXPECT_GE(open, 0);
        EXPECT_LE(open, 1);
    }
    ASSERT_EQ(numbers.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(numbers[i], std::to_string(i));
    EXPECT_EQ(entries.front(), "(");
    EXPECT_EQ(entries.size(), 202u) << "the held flood went in one batch";

    // On the queue, with nothing waiting: in place, framed.
    queue->sync([&] {
        batch.perform([&] { log.add("inPlace"); });
        log.add("after");
    });
    entries = log.take();
    ASSERT_GE(entries.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(entries.end() - 4, entries.end()),
              (std::vector<std::string>{"(", "inPlace", ")", "after"}));
}

// While a thread defers, what it hands over waits for the end of the
// deferral and then runs in one batch, in order; work for the thread's own
// queue is not deferred.
TEST(KNQueueBatch, ADeferralPostsWhatItHeldAtItsEnd) {
    auto target = platform::DispatchQueue::serial("batchTestTarget");
    auto sender = platform::DispatchQueue::serial("batchTestSender");
    Log log;
    KNQueueBatch toTarget(target, [&] { log.add("("); }, [&] { log.add(")"); });
    KNQueueBatch toSender(sender);
    sender->sync([&] {
        KNQueueBatch::Deferral together;
        for (int i = 0; i < 5; ++i) toTarget.perform([&log, i] { log.add(std::to_string(i)); });
        toSender.perform([&] { log.add("own"); });
        // Nothing went to the target yet.
        drainQueue(target);
        log.add("end");
    });
    drainQueue(target);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"own", "end", "(", "0", "1", "2", "3", "4", ")"}));
}
