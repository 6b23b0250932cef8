// The composition root's store of shared objects and the debug sequence check.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/Context.h"
#include "platform/DispatchQueue.h"
#include "platform/SequenceChecker.h"

namespace {

struct Engine {
    int uses = 0;
};

// Records the order in which objects go.
struct Goes {
    Goes(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
    ~Goes() { log->push_back(name); }
    std::vector<std::string>* log;
    std::string name;
};
struct First : Goes {
    using Goes::Goes;
};
struct Second : Goes {
    using Goes::Goes;
};

TEST(Context, EachContextHasItsOwnObjectsAndAnInstalledOneAnswersTheAccessors) {
    const auto outer = platform::Context::current();
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer, platform::Context::current());

    std::shared_ptr<Engine> seen;
    {
        platform::CurrentContext installed;
        EXPECT_EQ(platform::Context::current(), installed.context());
        seen = platform::Context::current()->instance<Engine>();
        seen->uses = 3;
        EXPECT_EQ(platform::Context::current()->instance<Engine>(), seen);
        EXPECT_NE(outer->find<Engine>(), seen);
    }
    // The previous context is back, and the object outlives its context for
    // whoever still holds it.
    EXPECT_EQ(platform::Context::current(), outer);
    EXPECT_EQ(seen->uses, 3);
    platform::CurrentContext fresh;
    EXPECT_EQ(platform::Context::current()->find<Engine>(), nullptr);
    EXPECT_EQ(platform::Context::current()->instance<Engine>()->uses, 0);
}

TEST(Context, AnObjectPutBeforeUseIsTheOneAnsweredAndAPutAfterUseChangesNothing) {
    auto context = platform::Context::create();
    auto mine = std::make_shared<Engine>();
    mine->uses = 7;
    EXPECT_TRUE(context->put(mine));
    EXPECT_EQ(context->instance<Engine>(), mine);
    EXPECT_FALSE(context->put(std::make_shared<Engine>()));
    EXPECT_EQ(context->instance<Engine>(), mine);
}

TEST(Context, AFactoryMayAskForOtherObjectsAndObjectsGoNewestFirst) {
    std::vector<std::string> log;
    {
        auto context = platform::Context::create();
        auto second = context->instance<Second>([&] {
            // The first is made while the second is being made.
            context->instance<First>([&] { return std::make_shared<First>(&log, "first"); });
            return std::make_shared<Second>(&log, "second");
        });
        EXPECT_TRUE(context->find<First>());
    }
    EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
}

TEST(Context, ManyThreadsAskingAtOnceGetOneObject) {
    auto context = platform::Context::create();
    std::vector<std::shared_ptr<Engine>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] { got[i] = context->instance<Engine>(); });
    }
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(Context, AnObjectMadeBeforeIsAnsweredWhileAnotherIsBeingMade) {
    // A factory waits for work on another thread that looks up an object made
    // long before: the look-up must not wait for the factory.
    std::vector<std::string> log;  // outlives the context, whose objects write to it as they go
    auto context = platform::Context::create();
    auto engine = context->instance<Engine>();
    std::future<std::shared_ptr<Engine>> lookedUp;
    bool answered = false;
    context->instance<First>([&] {
        lookedUp = std::async(std::launch::async, [&] { return context->instance<Engine>(); });
        answered = lookedUp.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        return std::make_shared<First>(&log, "first");
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(lookedUp.get(), engine);
}

TEST(SequenceChecker, BindsToTheFirstSequenceThatUsesIt) {
    platform::SequenceChecker checker;
    EXPECT_TRUE(checker.calledOnValidSequence());
    EXPECT_TRUE(checker.calledOnValidSequence());
    bool elsewhere = true;
    std::thread([&] { elsewhere = checker.calledOnValidSequence(); }).join();
    auto queue = platform::DispatchQueue::serial("test.sequence");
    bool onQueue = true;
    queue->sync([&] { onQueue = checker.calledOnValidSequence(); });
#ifdef NDEBUG
    // Release builds check nothing.
    EXPECT_TRUE(elsewhere);
    EXPECT_TRUE(onQueue);
#else
    EXPECT_FALSE(elsewhere);
    EXPECT_FALSE(onQueue);
    // Handed over: the next user binds it.
    checker.detach();
    queue->sync([&] { onQueue = checker.calledOnValidSequence(); });
    EXPECT_TRUE(onQueue);
    queue->async([&] { onQueue = checker.calledOnValidSequence(); });
    queue->sync([] {});
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(checker.calledOnValidSequence());
#endif
}

}  // namespace
