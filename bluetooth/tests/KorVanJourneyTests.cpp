// Journeys of a family device as a user has them, on the manual clock
// against the simulated Bluetooth world (and, for binding, the loopback cloud
// simulator): pairing in one flow from the result callbacks, with and
// without a disconnect between the steps; a retry from the failure callback
// against a device that fails once; away and back with the automatic
// reconnection on. Each counts the connection attempts and checks that
// threads and descriptors stay bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KorVanCloudTestSupport.h"
#include "KorVanTestSupport.h"
#include "bluetooth/QZKorVanBleLoginFiniteStateMachine.h"

using bttest::Bind;
using bttest::Results;
using ombrik::test::SimulatedKorVanDevice;
using Names = std::vector<std::string>;

namespace {

constexpr double kLatency = 0.05;

class KorVanPairJourney : public bttest::KorVanBindTest {
protected:

    // A device (registered, or never registered when `fresh`) in a world
    // whose events take kLatency.
    bool makeJourneyDevice(const std::string& mac, bool fresh) {
        world->setLatency(0);
        if (!makeDevice({}, mac)) return false;
        world->setLatency(kLatency);
        if (fresh) {
            simulated->setToken(std::nullopt);
            device->setLoginToken(std::nullopt);
        }
        return true;
    }

    // Moves the clock in steps of 0.1 s until `done`. The cloud answers in
    // real time: while the bind waits for it the clock stands still.
    bool drive(const std::function<bool()>& done, double seconds) {
        const auto awaitingCloud = [this] {
            auto m = device ? device->bindFSM() : nullptr;
            return m && (m->currentState() == Bind::ApplyingDID || m->currentState() == Bind::BindingDID);
        };
        for (double t = 0; t < seconds && !done(); t += 0.1) {
            if (awaitingCloud()) time.runMainUntil([&] { return !awaitingCloud(); }, 10.0);
            time.runFor(0.1);
        }
        return done();
    }

    // Long quiet spans: the cloud's clock keeps up with the manual one, so
    // that requests signed afterwards are still current for it.
    void runFor(double seconds) {
        time.runFor(seconds);
        sim_->setClockOffset(time.now() - bttest::realNow());
    }

    // Threads and descriptors after the first round (the engine's queues and
    // the cloud's connections are made on first use) are the bound.
    void markOrCheckBounds() {
        if (threads == 0) {
            threads = bttest::procEntries("task");
            descriptors = bttest::procEntries("fd");
            return;
        }
        EXPECT_LE(bttest::procEntries("task"), threads);
        // The loopback cloud may keep a connection or two open.
        EXPECT_LE(bttest::procEntries("fd"), descriptors + 2);
    }

    int threads = 0;
    int descriptors = 0;
};

enum class Procedure { Register, Login, Bind };

void start(QZBtDeviceKorVan& device, Procedure procedure, QZBtDeviceKorVan::ResultBlock result) {
    switch (procedure) {
        case Procedure::Register:
            device.registerWithErrorCodeCallback(std::move(result), QZBtDeviceKorVan::kDefaultTimeoutInterval, nullptr);
            break;
        case Procedure::Login:
            device.loginWithErrorCodeCallback(std::move(result), QZBtDeviceKorVan::kDefaultTimeoutInterval, nullptr);
            break;
        case Procedure::Bind:
            device.bindWithErrorCodeCallback(std::move(result));
            break;
    }
}

}  // namespace

TEST_F(KorVanPairJourney, RegisterLoginAndBindInOneFlowFromTheResultCallbacks) {
    struct Variant {
        const char* name;
        const char* mac;
        bool disconnectBetweenSteps;
    };
    const Variant variants[] = {
        {"the device stays connected", "a0b1c2d3e4f5", false},
        {"a disconnect between the steps", "a0b1c2d3e4f6", true},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        ASSERT_TRUE(makeJourneyDevice(v.mac, true));
        const std::size_t attempts = world->connectAttemptCount();
        Results results;
        std::weak_ptr<QZBtDeviceKorVan> weak = device;
        // Each step starts the next from its result callback.
        auto next = [&, weak, v](Procedure procedure, QZBtDeviceKorVan::ResultBlock then) {
            return [&, weak, v, procedure, then](bool ok, std::int64_t code) {
                results.emplace_back(ok, code);
                auto d = weak.lock();
                if (!ok || !d) return;
                if (v.disconnectBetweenSteps) d->disconnect();
                start(*d, procedure, then);
            };
        };
        auto last = [&](bool ok, std::int64_t code) { results.emplace_back(ok, code); };
        start(*device, Procedure::Register, next(Procedure::Login, next(Procedure::Bind, last)));
        ASSERT_TRUE(drive([&] { return results.size() == 3 || (!results.empty() && !results.back().first); }, 200));
        EXPECT_EQ(results, (Results{{true, 5}, {true, 4}, {true, 6}}));

        EXPECT_TRUE(device->isOnline());
        EXPECT_FALSE(device->isRegistering() || device->isLogining() || device->isBinding());
        EXPECT_EQ(simulated->token(), device->loginToken());
        EXPECT_EQ(simulated->bindOutcome(), SimulatedKorVanDevice::BindOutcome::Success);
        ASSERT_TRUE(device->did());
        EXPECT_EQ(simulated->didValue(), Bind::didValue(*device->did()));
        // One connection for the whole flow, or one per step.
        const std::size_t expected = v.disconnectBetweenSteps ? 3 : 1;
        EXPECT_EQ(world->connectAttemptCount() - attempts, expected);
        EXPECT_EQ(simulated->connectCount(), static_cast<int>(expected));

        // An hour later nothing else has happened.
        runFor(3600);
        EXPECT_EQ(results.size(), 3u);
        EXPECT_TRUE(device->isOnline());
        EXPECT_EQ(world->connectAttemptCount() - attempts, expected);
        device->disconnect();
        time.runFor(1);
        markOrCheckBounds();
    }
}

TEST_F(KorVanPairJourney, ARetryFromTheFailureCallbackSucceeds) {
    struct Case {
        const char* name;
        Procedure procedure;
        bool registered;
        // Makes the first run fail; undone before the retry.
        std::function<void(SimulatedKorVanDevice&, cloudsim::Simulator&)> failOnce;
        std::function<void(SimulatedKorVanDevice&)> behave;
        std::pair<bool, std::int64_t> failure;
        std::pair<bool, std::int64_t> success;
        std::size_t attempts;  // connection attempts for both runs
    };
    // The bind first: it makes the engine's queues and the cloud connection
    // that the bounds below count.
    const Case cases[] = {
        {"bind: the cloud busy once", Procedure::Bind, true,
         [](SimulatedKorVanDevice&, cloudsim::Simulator& cloud) {
             std::string error;
             ASSERT_TRUE(cloud.addFault(
                 cloudsim::Json::parse(R"({"path":"/app/device/bltbind","count":1,"status":503,"body":"busy"})"),
                 &error))
                 << error;
         },
         [](SimulatedKorVanDevice&) {}, {false, 3}, {true, 6}, 1},
        {"register: a wrong t2", Procedure::Register, false,
         [](SimulatedKorVanDevice& d, cloudsim::Simulator&) { d.faults().wrongT2 = true; },
         [](SimulatedKorVanDevice& d) { d.faults().wrongT2 = false; }, {false, 3}, {true, 5}, 2},
        {"login: the answer refused", Procedure::Login, true,
         [](SimulatedKorVanDevice& d, cloudsim::Simulator&) { d.faults().writeErrors = {"0001"}; },
         [](SimulatedKorVanDevice& d) { d.faults().writeErrors.clear(); }, {false, 2}, {true, 4}, 2},
    };
    const char* macs[] = {"b0b1c2d3e4f5", "b0b1c2d3e4f6", "b0b1c2d3e4f7"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        sim_->clearFaults();
        ASSERT_TRUE(makeJourneyDevice(macs[i], !c.registered));
        c.failOnce(*simulated, *sim_);
        const std::size_t attempts = world->connectAttemptCount();
        Results results;
        std::weak_ptr<QZBtDeviceKorVan> weak = device;
        auto simulatedDevice = simulated;
        start(*device, c.procedure, [&, weak, simulatedDevice](bool ok, std::int64_t code) {
            results.emplace_back(ok, code);
            auto d = weak.lock();
            if (ok || !d) return;
            c.behave(*simulatedDevice);
            start(*d, c.procedure, [&](bool ok2, std::int64_t code2) { results.emplace_back(ok2, code2); });
        });
        ASSERT_TRUE(drive([&] { return results.size() == 2; }, 200));
        EXPECT_EQ(results, (Results{c.failure, c.success}));
        EXPECT_TRUE(device->isOnline());
        EXPECT_EQ(world->connectAttemptCount() - attempts, c.attempts);
        runFor(60);
        EXPECT_EQ(results.size(), 2u);
        device->disconnect();
        time.runFor(1);
        markOrCheckBounds();
    }
}

namespace {

class KorVanAwayJourney : public bttest::KorVanTest {
protected:
    int count(const std::string& name) const { return static_cast<int>(std::count(log.names.begin(), log.names.end(), name)); }
};

}  // namespace

TEST_F(KorVanAwayJourney, AwayForTenMinutesAndBackIsOneLoginWithoutAStormOfAttempts) {
    auto d = makeDevice();
    ASSERT_TRUE(d);
    const platform::Bytes token(12, 0x3C);
    simulated->setToken(token);
    d->setLoginToken(token);
    sim->setLatency(kLatency);
    bttest::Outcome outcome;
    d->loginWithErrorCodeCallback(outcome.result(), QZBtDeviceKorVan::kDefaultTimeoutInterval, nullptr);
    time.runFor(2);
    ASSERT_TRUE(d->isOnline());
    d->resumeAutoReconnect();
    const int threads = bttest::procEntries("task");
    const int descriptors = bttest::procEntries("fd");

    for (int cycle = 0; cycle < 6; ++cycle) {
        SCOPED_TRACE(cycle);
        log.names.clear();
        const std::size_t attempts = sim->connectAttemptCount();
        sim->setInRange(simId, false);
        for (int minute = 0; minute < 10; ++minute) time.runFor(60);
        // One connect waits for the device; nothing has failed meanwhile.
        EXPECT_FALSE(d->isOnline());
        EXPECT_TRUE(d->isLogining());
        EXPECT_TRUE(d->autoReconnectEnabled());
        EXPECT_EQ(sim->connectAttemptCount() - attempts, 1u);
        EXPECT_EQ(count("LoginFailed"), 0);
        EXPECT_EQ(sim->linkState(simId), platform::bt::PeripheralState::Connecting);

        sim->setInRange(simId, true);
        time.runFor(5);
        EXPECT_TRUE(d->isOnline());
        EXPECT_TRUE(simulated->isLoggedIn());
        EXPECT_EQ(log.names, (Names{"autoReconnectUpdateUI", "autoReconnectUpdateUI", "LoginSuccess"}));
        EXPECT_EQ(d->autoReconnectCount(), 0);

        // Ten quiet minutes in range.
        time.runFor(600);
        EXPECT_EQ(sim->connectAttemptCount() - attempts, 1u);
        EXPECT_TRUE(d->isOnline());
    }
    EXPECT_EQ(simulated->connectCount(), 7);

    // Gone again in the middle of the reconnection's login: that login fails
    // once, the next one waits, and the device is logged in when it is back.
    log.names.clear();
    sim->setInRange(simId, false);
    time.runFor(60);
    sim->setInRange(simId, true);
    time.runFor(kLatency * 3.5);  // connected, the login under way
    ASSERT_TRUE(d->isLogining());
    sim->setInRange(simId, false);
    time.runFor(600);
    EXPECT_EQ(count("LoginFailed"), 1);
    EXPECT_EQ(d->autoReconnectCount(), 1);
    EXPECT_TRUE(d->autoReconnectEnabled());
    sim->setInRange(simId, true);
    time.runFor(5);
    EXPECT_TRUE(d->isOnline());
    EXPECT_TRUE(simulated->isLoggedIn());
    EXPECT_EQ(count("LoginSuccess"), 1);

    EXPECT_LE(bttest::procEntries("task"), threads);
    EXPECT_LE(bttest::procEntries("fd"), descriptors);
}
