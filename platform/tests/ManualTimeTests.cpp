// The ManualTime test helper: stepping the clock through due timers.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "testing/ManualTime.h"

using ombrik::test::ManualTime;
using platform::DispatchQueue;
using platform::RunLoop;
using platform::Timer;

TEST(ManualTime, InstallsAManualClockForItsScopeOnly) {
    ASSERT_FALSE(platform::Clock::shared()->isManual());
    {
        ManualTime time(5000);
        EXPECT_EQ(platform::Clock::shared(), time.clock());
        EXPECT_EQ(platform::now(), 5000);
        time.advance(1);
        EXPECT_EQ(platform::now(), 5001);
    }
    EXPECT_FALSE(platform::Clock::shared()->isManual());
}

TEST(ManualTime, RunForStepsToEachTimerAtItsOwnTime) {
    ManualTime time;
    const double start = time.now();
    std::vector<std::pair<std::string, double>> fired;
    auto record = [&](std::string name) {
        return [&fired, name, start](Timer&) { fired.push_back({name, platform::now() - start}); };
    };
    auto repeating = RunLoop::main()->addTimer(10, true, record("every 10"));
    auto once = RunLoop::main()->addTimer(15, false, [&](Timer& t) {
        record("at 15")(t);
        // Scheduled inside the span: fires inside it too, at its own time.
        DispatchQueue::main()->after(4, [&] { fired.push_back({"after 4", platform::now() - start}); });
    });
    auto beyond = RunLoop::main()->addTimer(40, false, record("at 40"));

    time.runFor(35);
    std::vector<std::pair<std::string, double>> expected = {
        {"every 10", 10}, {"at 15", 15}, {"after 4", 19}, {"every 10", 20}, {"every 10", 30}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(time.now(), start + 35);  // ends exactly at the end of the span
    repeating->invalidate();
    beyond->invalidate();
}

TEST(ManualTime, RunForRunsWorkPostedWithoutTimers) {
    ManualTime time;
    int ran = 0;
    DispatchQueue::main()->async([&] { ++ran; });
    time.runFor(0);
    EXPECT_EQ(ran, 1);
}

TEST(ManualTime, RunMainUntilWaitsForWorkFromOtherThreadsWithoutMovingTime) {
    ManualTime time;
    const double start = time.now();
    auto queue = DispatchQueue::serial("worker");
    bool delivered = false;
    queue->async([&] { DispatchQueue::main()->async([&] { delivered = true; }); });
    EXPECT_TRUE(time.runMainUntil([&] { return delivered; }, 10));
    EXPECT_EQ(time.now(), start);
    EXPECT_FALSE(time.runMainUntil([] { return false; }, 0.02));
}

// A worker that paces itself with sleepFor wakes only when time is moved past
// its wake time; a test sees when it sleeps and until when; a clock that is
// replaced lets its sleepers go.
TEST(ManualTime, ThreadsSleepOnTheManualClockUntilTimeMoves) {
    std::atomic<int> woke{0};
    std::thread worker;
    {
        ManualTime time(1000);
        EXPECT_FALSE(time.clock()->waitForSleeper(0.0));
        worker = std::thread([&] {
            platform::sleepFor(0.004);
            woke = 1;
            platform::sleepFor(5.0);  // still asleep when the clock goes
            woke = 2;
        });
        auto wake = time.clock()->waitForSleeper(5.0);
        ASSERT_TRUE(wake);
        EXPECT_DOUBLE_EQ(*wake, 1000.004);
        time.advance(0.003);
        EXPECT_NEAR(time.clock()->waitForSleeper(0.0).value_or(0), 1000.004, 1e-9);  // not yet
        EXPECT_EQ(woke, 0);
        time.advance(0.001);  // steps that add up to the pause wake it
        wake = time.clock()->waitForSleeper(5.0);
        ASSERT_TRUE(wake);
        EXPECT_NEAR(*wake, 1005.004, 1e-9);
        EXPECT_EQ(woke, 1);
    }
    // The system clock is back: the sleeper goes on at once.
    worker.join();
    EXPECT_EQ(woke, 2);
}
