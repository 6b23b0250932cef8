// The state-machine core and base.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bluetooth/QZFiniteStateMachine.h"

namespace {

using Core = QZFiniteStateMachineCore;
using Call = std::tuple<std::int64_t, std::int64_t, std::int64_t>;  // old, new, current inside

// Half-open range from 0 to n - 1, so range(12) holds neither 12 nor the start state -10. It is
// empty when n is 0 or less.
std::vector<std::int64_t> range(std::int64_t n) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < n; ++i) out.push_back(i);
    return out;
}

}  // namespace

TEST(QZFiniteStateMachineCoreTest, KeysAndLegalStates) {
    // A key is the old state times 10000 plus the new one: -10 * 10000 + 0 = -100000, and 13 *
    // 10000 + 11 = 130011.
    EXPECT_EQ(Core::keyOf(-10, 0), -100000);
    EXPECT_EQ(Core::keyOf(5, 4), 50004);
    EXPECT_EQ(Core::keyOf(13, 11), 130011);

    Core core(range(12));
    EXPECT_EQ(core.currentState(), 0);  // never started
    core.start();
    EXPECT_EQ(core.currentState(), -10);
    int calls = 0;
    core.setGeneralTransferCallback([&](std::int64_t, std::int64_t, const platform::Value&) { ++calls; });
    // The list covers 0 to 11, so both targets are refused. The state stays as it was and the
    // general callback is not run. -10 can be reached through start() but not through transfer().
    core.transfer(-10);
    core.transfer(12);
    EXPECT_EQ(core.currentState(), -10);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(core.trace());
}

TEST(QZFiniteStateMachineCoreTest, RegisteredGeneralAndNestedTransfers) {
    Core core(range(12));
    core.start();
    std::vector<Call> calls;
    std::vector<platform::Value> infos;
    core.setCallback(
        [&](std::int64_t o, std::int64_t n, const platform::Value& info) {
            calls.emplace_back(o, n, core.currentState());
            infos.push_back(info);
        },
        -10, 0);
    // 3 -> 4 transfers again to 5 from inside its callback.
    core.setCallback([&](std::int64_t o, std::int64_t n, const platform::Value&) {
        calls.emplace_back(o, n, core.currentState());
        // The inner transfer runs to its end before this callback returns, so the record after it
        // already sees state 5. The pair 4 to 5 has no callback of its own and falls to the
        // general one.
        core.transfer(5);
        calls.emplace_back(-1, -1, core.currentState());
    }, 3, 4);
    core.transfer(0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], Call(-10, 0, 0));  // already 0 inside the callback
    EXPECT_TRUE(infos[0].isNull());

    // No pair and no general callback: only the state changes.
    core.transfer(3);
    EXPECT_EQ(core.currentState(), 3);
    EXPECT_EQ(calls.size(), 1u);

    std::vector<Call> general;
    core.setGeneralTransferCallback([&](std::int64_t o, std::int64_t n, const platform::Value& info) {
        general.emplace_back(o, n, info.isNull() ? 0 : 1);
    });
    core.transfer(4);
    EXPECT_EQ(core.currentState(), 5);  // the innermost transfer wins
    EXPECT_EQ(calls.back(), Call(-1, -1, 5));
    // Only 4 to 5 is here. The outer 3 to 4 had a registered callback, and that one is called
    // instead of the general callback, not as well as it.
    EXPECT_EQ(general, (std::vector<Call>{{4, 5, 0}}));

    platform::Value info;
    info.set("t2", platform::Value(std::string("x")));
    core.transfer(5, info);  // same state: a normal transfer
    EXPECT_EQ(general.back(), Call(5, 5, 1));

    // A second registration replaces the first; an empty one changes nothing.
    int replaced = 0;
    core.setCallback([&](std::int64_t, std::int64_t, const platform::Value&) { ++replaced; }, -10, 0);
    core.setCallback(nullptr, -10, 0);
    // Being at -10 again is what lets the next transfer(0) match the pair -10 to 0 a second time.
    core.start();  // back to -10 without any callback
    EXPECT_EQ(core.currentState(), -10);
    core.transfer(0);
    EXPECT_EQ(replaced, 1);
    // One record came from the first -10 to 0 and two from the nested transfer. The replaced
    // callback added none.
    EXPECT_EQ(calls.size(), 3u);

    core.addTrace(1);
    core.addTrace(3);
    // The first entry is appended to the text "(null)", which stands for the trace that did not
    // exist yet.
    EXPECT_EQ(core.trace(), "(null)->1->3");
    core.start();
    EXPECT_FALSE(core.trace());
}

namespace {

class ProbeMachine : public QZFiniteStateMachine {
public:
    std::vector<std::int64_t> states() const override { return range(4); }
    void generalCallback(const Info& info, std::int64_t oldState, std::int64_t newState) override {
        seen.emplace_back(oldState, newState, info.isNull() ? 0 : 1);
    }
    void go(std::int64_t s, const Info& info = Info()) { transfer(s, info); }
    std::vector<Call> seen;

protected:
    // The constructor is protected, so the base's create needs this friendship to build the
    // object.
    friend class QZFiniteStateMachine;
    ProbeMachine() = default;
};

}  // namespace

TEST(QZFiniteStateMachineTest, BaseRoutesToGeneralCallbackWhileAlive) {
    auto machine = QZFiniteStateMachine::create<ProbeMachine>();
    // A bare core reports 0 until it is started, so -10 here shows that create has already started
    // it.
    EXPECT_EQ(machine->currentState(), -10);
    EXPECT_EQ(machine->core()->states(), range(4));
    platform::Value info;
    info.set("k", platform::Value(1));
    machine->go(2, info);
    machine->go(3);
    EXPECT_EQ(machine->seen, (std::vector<Call>{{-10, 2, 1}, {2, 3, 0}}));
    machine->restart();
    EXPECT_EQ(machine->currentState(), -10);
    EXPECT_EQ(machine->seen.size(), 2u);

    // The core outlives a released machine and no longer reaches it.
    auto core = machine->core();
    // The core was taken before the machine is released, so it stays valid. Its transfer must
    // still change the state without calling generalCallback on the destroyed object.
    machine.reset();
    core->transfer(1);
    EXPECT_EQ(core->currentState(), 1);
}
