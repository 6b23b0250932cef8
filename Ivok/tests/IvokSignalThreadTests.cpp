// The signal thread (signals fired before and after its loop starts), the
// search-thread command queue, and the weak array.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Ivok/IvokSignalThread.h"
#include "Ivok/IvokWeakMutableArray.h"

namespace {

// What the handlers ran, in order, and on which thread.
class Journal {
public:
    // Called from the handlers' threads while the test thread reads, hence the lock around both
    // vectors. The two grow together, so index i in each describes the same call, and the id
    // stored is the caller's own.
    void add(const std::string& entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
    }
    // Returns a copy taken under the lock, so a test can compare it while handlers keep appending.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    // Waits (real time) until the journal holds `entry`.
    bool waitFor(const std::string& entry) {
        // The predicate is tested before any waiting, so an entry already journaled returns at
        // once. Entries are never consumed: a second wait for the same text doesn't prove a second
        // run. After ten seconds without a match the result is false.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& e : entries_)
                if (e == entry) return true;
            return false;
        });
    }
    std::size_t count(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : entries_) n += e == entry;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
    std::vector<std::thread::id> threads_;
};

class SignalThreadTest : public ::testing::Test {
protected:
    std::shared_ptr<IvokSignal> signal(const std::string& id) {
        // The id is captured by value because the handler runs later, after the argument may be
        // gone. It doubles as the journal entry.
        return std::make_shared<IvokSignal>(id, [this, id] { journal.add(id); });
    }
    // Declared before the thread so that it is destroyed after it; handlers write here for as long
    // as the loop runs.
    Journal journal;
    IvokSignalThread thread;
};

// A search thread that records its commands.
class RecordingSearchThread : public IvokSearchThread {
public:
    explicit RecordingSearchThread(Journal& journal) : journal_(journal) {}
    // Stops the thread here, while the overrides below and journal_ can still be used. In the base
    // destructor, virtual calls would no longer reach this class.
    ~RecordingSearchThread() override { stopThread(); }
    int clears = 0;

protected:
    void startSearchOnThread() override { journal_.add("start"); }
    void stopSearchOnThread() override { journal_.add("stop"); }
    void clearResults() override { ++clears; }

private:
    Journal& journal_;
};

}  // namespace

TEST_F(SignalThreadTest, SignalsFiredBeforeTheLoopRunOnceEachAtItsStart) {
    thread.addSignal(signal("A"));
    thread.addSignal(signal("B"));
    thread.addSignal(signal("probe"));
    thread.invokeSignalIdentifier("A");
    thread.invokeSignalIdentifier("B");
    thread.invokeSignalIdentifier("A");
    // The queue keeps duplicates and firing order; it is the start of the loop that folds the two
    // A entries into one run.
    EXPECT_EQ(thread.preLoopSignalQueue(), (std::vector<std::string>{"A", "B", "A"}));
    EXPECT_FALSE(thread.ready());
    thread.start();
    ASSERT_TRUE(journal.waitFor("B"));
    ASSERT_TRUE(journal.waitFor("A"));
    EXPECT_TRUE(thread.ready());
    EXPECT_TRUE(thread.preLoopSignalQueue().empty());
    // Anything still pending would run before this probe.
    thread.invokeSignalIdentifier("probe");
    ASSERT_TRUE(journal.waitFor("probe"));
    EXPECT_EQ(journal.count("A"), 1u);
    EXPECT_EQ(journal.count("B"), 1u);
    // The probe's thread is checked too: no handler may run on the thread that fired the signal.
    for (auto id : journal.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(SignalThreadTest, ASignalFiredThriceBeforeAPassRunsOnce) {
    thread.addSignal(signal("X"));
    thread.addSignal(signal("probe"));
    // Fired three times inside another handler, i.e. before the loop's next pass.
    thread.addSignal(std::make_shared<IvokSignal>("burst", [this] {
        // This handler occupies the loop's thread, so no pass can begin between the three firings
        // and they collapse into one run of X.
        for (int i = 0; i < 3; ++i) thread.invokeSignalIdentifier("X");
        journal.add("burst");
    }));
    thread.start();
    thread.invokeSignalIdentifier("burst");
    ASSERT_TRUE(journal.waitFor("X"));
    thread.invokeSignalIdentifier("probe");
    ASSERT_TRUE(journal.waitFor("probe"));
    EXPECT_EQ(journal.count("X"), 1u);
}

TEST_F(SignalThreadTest, UnknownEmptyAndRemovedSignalsDoNothing) {
    thread.addSignal(signal("kept"));
    thread.addSignal(signal("removed"));
    thread.addSignal(std::make_shared<IvokSignal>("", [this] { journal.add("empty"); }));  // not registered
    thread.start();
    thread.invokeSignalIdentifier("kept");
    // Proves the loop is running before the removal, so what follows tests a live loop and not the
    // queue kept before it.
    ASSERT_TRUE(journal.waitFor("kept"));
    thread.removeSignalIdentifier("removed");
    thread.invokeSignalIdentifier("removed");
    thread.invokeSignalIdentifier("");
    thread.invokeSignalIdentifier("unknown");
    // A signal added to a running loop joins it at once.
    thread.addSignal(signal("late"));
    thread.invokeSignalIdentifier("late");
    ASSERT_TRUE(journal.waitFor("late"));
    // Comparing the whole list covers the three firings that must do nothing: an entry from
    // "removed" or "empty" would make it longer.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"kept", "late"}));
}

TEST_F(SignalThreadTest, ASignalFiredWhileTheLoopStartsIsNeitherLostNorDoubled) {
    for (int round = 0; round < 10; ++round) {
        Journal local;
        IvokSignalThread t;
        t.addSignal(std::make_shared<IvokSignal>("X", [&local] { local.add("X"); }));
        t.addSignal(std::make_shared<IvokSignal>("probe", [&local] { local.add("probe"); }));
        // Races with start() below: the firing may land before, during or after the loop's start,
        // and each case must give exactly one X. The rounds give different interleavings a chance.
        std::thread firer([&t] { t.invokeSignalIdentifier("X"); });
        t.start();
        // Joined before the first ASSERT, which returns on failure; destroying a joinable
        // std::thread would end the program.
        firer.join();
        ASSERT_TRUE(local.waitFor("X"));
        t.invokeSignalIdentifier("probe");
        ASSERT_TRUE(local.waitFor("probe"));
        EXPECT_EQ(local.count("X"), 1u) << "round " << round;
    }
}

TEST(SearchThreadTest, CommandsGivenBeforeTheThreadStartsAreKept) {
    Journal journal;
    RecordingSearchThread thread(journal);
    thread.startSearch();
    thread.startSearch();  // already searching: nothing queued
    EXPECT_TRUE(thread.isSearching());
    EXPECT_EQ(thread.maniQueue(), std::vector<std::string>{"startSearch"});
    // Read before start(), so the clearing happened inside startSearch() on the calling thread,
    // and the ignored second call did not clear again.
    EXPECT_EQ(thread.clears, 1);
    thread.stopSearch();
    // Unlike a repeated start, a repeated stop is queued even though no search is on.
    thread.stopSearch();
    EXPECT_FALSE(thread.isSearching());
    EXPECT_EQ(thread.maniQueue(), (std::vector<std::string>{"startSearch", "stopSearch", "stopSearch"}));

    thread.start();
    ASSERT_TRUE(journal.waitFor("start"));
    // One pass runs every queued command in order.
    ASSERT_TRUE(journal.waitFor("stop"));
    thread.startSearch();
    while (journal.entries().size() < 4) ASSERT_TRUE(journal.waitFor("start"));
    // The waitFor in the loop above returns at once, since the first "start" is already journaled;
    // it is the size check that holds this back until the fourth entry.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"start", "stop", "stop", "start"}));
    EXPECT_TRUE(thread.maniQueue().empty());
}

// ---- weak array ---------------------------------------------------------------

TEST(WeakMutableArrayTest, GoneObjectsAreCountedButSkipped) {
    IvokWeakMutableArray<int> array;
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    auto c = std::make_shared<int>(3);
    array.addObject(a);
    array.addObject(b);
    array.addObject(c);
    // Drops the only strong reference, as the array holds none.
    b.reset();
    EXPECT_EQ(array.count(), 3);
    EXPECT_EQ(array.objectAtIndex(1), nullptr);
    std::vector<std::pair<int, std::int64_t>> seen;
    array.enumerateObjectsUsingBlock([&](const std::shared_ptr<int>& o, std::int64_t i, bool&) {
        seen.emplace_back(*o, i);
    });
    // Indices are positions in the list, gaps included: 3 is reported at 2, not 1.
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::int64_t>>{{1, 0}, {3, 2}}));
    array.clean();
    EXPECT_EQ(array.count(), 2);
    // Cleaning closed the gap, so c moved from index 2 to 1 and index 2 is now past the end.
    EXPECT_THROW(array.objectAtIndex(2), std::out_of_range);
    EXPECT_THROW(array.removeObjectAtIndex(-1), std::out_of_range);
}

TEST(WeakMutableArrayTest, RemovalAndEnumerationOnACopy) {
    IvokWeakMutableArray<int> array;
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    array.addObject(a);
    array.addObject(b);
    array.addObject(a);
    // The block changes the list; the walk goes on over the copy, and the
    // stop flag ends it.
    std::vector<int> seen;
    array.enumerateObjectsUsingBlock([&](const std::shared_ptr<int>& o, std::int64_t i, bool& stop) {
        seen.push_back(*o);
        array.removeObject(b);
        array.addObject(b);
        if (i == 1) stop = true;
    });
    // After the first call the list is a, a, b, so a walk over the live list would give 1, 1. The
    // copy still has b at index 1, and the stop set there skips its third entry.
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    array.removeObject(a);  // both entries of a
    EXPECT_EQ(array.count(), 1);
    EXPECT_EQ(array.objectAtIndex(0), b);
    array.removeAllObjects();
    EXPECT_EQ(array.count(), 0);
}
