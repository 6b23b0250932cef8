// Register and login of a family device against the simulated device, on
// the manual clock: each fault's result, the machine's final state, the
// token the device keeps and the notifications; cancel, time-outs and the
// automatic reconnection.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KorVanTestSupport.h"
#include "bluetooth/QZKorVanBleLoginFiniteStateMachine.h"
#include "bluetooth/QZKorVanBleRegisterFiniteStateMachine.h"

using ombrik::test::SimulatedKorVanDevice;
using Register = QZKorVanBleRegisterFiniteStateMachine;
using Login = QZKorVanBleLoginFiniteStateMachine;
using Names = std::vector<std::string>;

namespace {

const platform::Bytes kEarlierToken = {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB};

struct Scenario {
    const char* name;
    std::function<void(SimulatedKorVanDevice::Faults&)> fault;
    bool succeeded;
    std::int64_t code;
    std::int64_t finalState;
};

class KorVanRegisterTest : public bttest::KorVanTest {};
class KorVanLoginTest : public bttest::KorVanTest {};

}  // namespace

TEST_F(KorVanRegisterTest, ScenarioTable) {
    const Scenario scenarios[] = {
        {"registers", [](auto&) {}, true, 5, Register::Registered},
        {"connect refused", [](auto& f) { f.refuseConnection = true; }, false, 0, Register::Failed},
        {"no fe95", [](auto& f) { f.noFamilyService = true; }, false, 2, Register::Failed},
        {"no 0010", [](auto& f) { f.missingCharacteristics = {"0010"}; }, false, 2, Register::Failed},
        {"no 0001", [](auto& f) { f.missingCharacteristics = {"0001"}; }, false, 2, Register::Failed},
        {"wrong t2", [](auto& f) { f.wrongT2 = true; }, false, 3, Register::Failed},
        // An early value reaches the phone after t1's confirmation here and
        // fails the token check; before it (t1 never confirmed) it is not
        // taken as the answer at all and the registration times out.
        {"early 0001", [](auto& f) { f.earlyExchangeValue = true; }, false, 3, Register::Failed},
        {"early 0001, t1 unconfirmed", [](auto& f) { f.earlyExchangeValue = true; f.unconfirmedWrites = {"0001"}; },
         false, 0, Register::Failed},
        {"duplicates", [](auto& f) { f.duplicateNotifications = true; }, true, 5, Register::Registered},
        {"start code refused", [](auto& f) { f.writeErrors = {"0010"}; }, false, 2, Register::Failed},
        {"t1 refused", [](auto& f) { f.writeErrors = {"0001"}; }, false, 2, Register::Failed},
        {"no 0004", [](auto& f) { f.missingCharacteristics = {"0004"}; }, true, 5, Register::Registered},
        {"start code unconfirmed", [](auto& f) { f.unconfirmedWrites = {"0010"}; }, false, 0, Register::Failed},
        {"silent device", [](auto& f) { f.ignoreStartCodes = true; }, false, 0, Register::Failed},
        {"power off", [](auto& f) { f.dropAtStep = 3; f.powerOff = true; }, false, 1, Register::Failed},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        sim->setPowerState(platform::bt::ManagerState::PoweredOn);
        time.runUntilIdle();
        auto d = makeDevice([&](SimulatedKorVanDevice& sd) { s.fault(sd.faults()); });
        ASSERT_TRUE(d);
        d->setLoginToken(kEarlierToken);
        d->setFirmwareVersion(std::string("old"));
        bttest::Outcome outcome;
        d->registerWithErrorCodeCallback(outcome.result(), 15.0, nullptr);
        auto machine = d->registerFSM();
        ASSERT_TRUE(machine);
        EXPECT_TRUE(d->isRegistering());
        time.runFor(20);
        ASSERT_EQ(outcome.results.size(), 1u);
        EXPECT_EQ(outcome.results[0], std::make_pair(s.succeeded, s.code));
        EXPECT_EQ(machine->currentState(), s.finalState);
        EXPECT_FALSE(d->isRegistering());
        EXPECT_FALSE(d->registerFSM());
        EXPECT_EQ(log.names, Names{s.succeeded ? "RegisterSuccess" : "RegisterFailed"});
        if (s.succeeded) {
            // The new token is the one the device took, and the firmware
            // version came encrypted with it (or stayed without 0004).
            ASSERT_TRUE(d->loginToken());
            EXPECT_EQ(d->loginToken()->size(), 12u);
            EXPECT_NE(d->loginToken(), kEarlierToken);
            EXPECT_EQ(simulated->token(), d->loginToken());
            EXPECT_EQ(d->firmwareVersion(), s.code == 5 && simulated->faults().missingCharacteristics.empty()
                                                ? std::optional<std::string>("1.0.0")
                                                : std::optional<std::string>("old"));
            EXPECT_TRUE(d->isOnline());
        } else {
            EXPECT_EQ(d->loginToken(), kEarlierToken);
            EXPECT_FALSE(simulated->token());
            EXPECT_FALSE(d->isOnline());
        }
        device->disconnect();
        time.runFor(1);
        log.names.clear();
    }
}

TEST_F(KorVanRegisterTest, DropAtEachStepFailsOnceAndKeepsAnUnconfirmedTokenOut) {
    // Steps: discover services, characteristics, start code, subscribe, t1,
    // read of 0001, end code, read of 0004.
    // After a drop found by the next GATT call (step 2) that call is not
    // issued (code 2); a drop in the firmware read still ends registered.
    const std::pair<bool, std::int64_t> expected[] = {{false, 1}, {false, 2}, {false, 1}, {false, 1},
                                                      {false, 1}, {false, 1}, {false, 1}, {true, 5}};
    for (int step = 1; step <= 8; ++step) {
        SCOPED_TRACE(step);
        auto d = makeDevice([&](SimulatedKorVanDevice& sd) { sd.faults().dropAtStep = step; });
        ASSERT_TRUE(d);
        d->setLoginToken(kEarlierToken);
        bttest::Outcome outcome;
        d->registerWithErrorCodeCallback(outcome.result(), 15.0, nullptr);
        time.runFor(20);
        ASSERT_EQ(outcome.results.size(), 1u);
        EXPECT_EQ(outcome.results[0], expected[step - 1]);
        // Once the device took the end code it holds the new token, and so
        // does the phone; before that the phone keeps its earlier one.
        if (simulated->token()) {
            EXPECT_EQ(d->loginToken(), simulated->token());
        } else {
            EXPECT_EQ(d->loginToken(), kEarlierToken);
        }
        EXPECT_EQ(simulated->token().has_value(), step == 8);
        EXPECT_EQ(log.names, Names{expected[step - 1].first ? "RegisterSuccess" : "RegisterFailed"});
        log.names.clear();
    }
}

TEST_F(KorVanRegisterTest, WithoutAMacInTheAdvertisementNothingIsWritten) {
    SimulatedKorVanDevice::Options options;
    options.includeMac = false;
    auto d = makeDevice({}, options);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->serviceInfo());
    ASSERT_FALSE(d->serviceInfo()->macAddress());
    bttest::Outcome outcome;
    d->registerWithErrorCodeCallback(outcome.result(), 15.0, nullptr);
    time.runFor(5);
    EXPECT_EQ(outcome.results, (std::vector<std::pair<bool, std::int64_t>>{{false, 2}}));
    EXPECT_TRUE(simulated->writes().empty());
    EXPECT_FALSE(d->isOnline());
}

TEST_F(KorVanRegisterTest, TimeOutsAndCancel) {
    auto d = makeDevice([](SimulatedKorVanDevice& sd) { sd.faults().ignoreStartCodes = true; });
    ASSERT_TRUE(d);
    bttest::Outcome outcome;

    // With a block: the block is the one outcome, even after the link drops.
    d->registerWithErrorCodeCallback(outcome.result(), 15.0, outcome.timeout());
    time.runFor(14.9);
    EXPECT_EQ(outcome.timeouts, 0);
    time.runFor(0.2);
    EXPECT_EQ(outcome.timeouts, 1);
    EXPECT_FALSE(d->isRegistering());
    time.runFor(30);
    EXPECT_TRUE(outcome.results.empty());
    EXPECT_EQ(d->registerFSM()->currentState(), Register::TimedOut);
    EXPECT_TRUE(log.names.empty());

    // Without a time-out the block is never called; cancel ends it, leaves
    // the device connected and calls only the cancel block.
    d->registerWithErrorCodeCallback(outcome.result(), QZBtDeviceKorVan::kNoTimeout, outcome.timeout());
    time.runFor(100);
    EXPECT_TRUE(d->isRegistering());
    EXPECT_TRUE(d->isOnline());
    d->cancelRegisterWithCallback(outcome.cancel());
    EXPECT_EQ(outcome.cancels, 1);
    EXPECT_FALSE(d->isRegistering());
    EXPECT_EQ(d->registerFSM()->currentState(), Register::Cancelled);
    time.runFor(30);
    EXPECT_TRUE(d->isOnline());
    EXPECT_TRUE(outcome.results.empty());
    EXPECT_EQ(outcome.timeouts, 1);
    EXPECT_EQ(log.names, Names{"RegisterCanceled"});
    // Nothing runs: the block is called at once.
    d->cancelRegisterWithCallback(outcome.cancel());
    EXPECT_EQ(outcome.cancels, 2);

    // A new registration cancels the running one first.
    log.names.clear();
    d->registerWithoutTimeoutWithCallback(nullptr);
    auto first = d->registerFSM();
    d->registerWithCallback([](bool) {});
    EXPECT_EQ(first->currentState(), Register::Cancelled);
    EXPECT_EQ(log.names, Names{"RegisterCanceled"});
    // The default form fails after 15 s through its result block.
    bool failed = false;
    d->registerWithCallback([&](bool ok) { failed = !ok; });
    time.runFor(15.1);
    EXPECT_TRUE(failed);
}

TEST_F(KorVanRegisterTest, AFinishedMachineIgnoresLateEvents) {
    auto d = makeDevice();
    ASSERT_TRUE(d);
    bttest::Outcome outcome;
    d->registerWithErrorCodeCallback(outcome.result(), 15.0, nullptr);
    auto machine = d->registerFSM();
    time.runFor(1);
    ASSERT_EQ(outcome.results.size(), 1u);
    // A late disconnect, a late t2 and the time-out change nothing.
    sim->dropConnection(simId);
    sim->notify(simId, platform::bt::UUID::from16(0xFE95), platform::bt::UUID::from16(0x0001), platform::Bytes(12, 1));
    time.runFor(30);
    EXPECT_EQ(outcome.results.size(), 1u);
    EXPECT_EQ(machine->currentState(), Register::Registered);
}

TEST_F(KorVanLoginTest, ScenarioTable) {
    const platform::Bytes token = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct LoginScenario : Scenario {
        std::optional<platform::Bytes> phoneToken;
    };
    const LoginScenario scenarios[] = {
        {{"logs in", [](auto&) {}, true, 4, Login::LoggedIn}, token},
        {{"connect refused", [](auto& f) { f.refuseConnection = true; }, false, 0, Login::Failed}, token},
        {{"no fe95", [](auto& f) { f.noFamilyService = true; }, false, 2, Login::Failed}, token},
        {{"no 0010", [](auto& f) { f.missingCharacteristics = {"0010"}; }, false, 2, Login::Failed}, token},
        {{"wrong token", [](auto&) {}, false, 3, Login::Failed}, platform::Bytes(12, 0x42)},
        {{"short token", [](auto&) {}, false, 3, Login::Failed}, platform::Bytes(token.begin(), token.begin() + 8)},
        {{"no token", [](auto&) {}, false, 5, Login::Failed}, std::nullopt},
        {{"short tick", [](auto& f) { f.tickLength = 3; }, false, 3, Login::Failed}, token},
        {{"duplicates", [](auto& f) { f.duplicateNotifications = true; }, true, 4, Login::LoggedIn}, token},
        {{"start code refused", [](auto& f) { f.writeErrors = {"0010"}; }, false, 2, Login::Failed}, token},
        {{"answer refused", [](auto& f) { f.writeErrors = {"0001"}; }, false, 2, Login::Failed}, token},
        {{"no 0004", [](auto& f) { f.missingCharacteristics = {"0004"}; }, true, 4, Login::LoggedIn}, token},
        {{"silent device", [](auto& f) { f.ignoreStartCodes = true; }, false, 5, Login::Failed}, token},
        {{"power off", [](auto& f) { f.dropAtStep = 4; f.powerOff = true; }, false, 1, Login::Failed}, token},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        sim->setPowerState(platform::bt::ManagerState::PoweredOn);
        time.runUntilIdle();
        auto d = makeDevice([&](SimulatedKorVanDevice& sd) {
            sd.setToken(token);
            s.fault(sd.faults());
        });
        ASSERT_TRUE(d);
        d->setLoginToken(s.phoneToken);
        d->setFirmwareVersion(std::string("old"));
        bttest::Outcome outcome;
        d->loginWithErrorCodeCallback(outcome.result(), 15.0, nullptr);
        auto machine = d->loginFSM();
        ASSERT_TRUE(machine);
        EXPECT_TRUE(d->isLogining());
        time.runFor(20);
        ASSERT_EQ(outcome.results.size(), 1u);
        EXPECT_EQ(outcome.results[0], std::make_pair(s.succeeded, s.code));
        EXPECT_EQ(machine->currentState(), s.finalState);
        EXPECT_FALSE(d->isLogining());
        EXPECT_EQ(log.names, Names{s.succeeded ? "LoginSuccess" : "LoginFailed"});
        EXPECT_EQ(d->loginToken(), s.phoneToken);  // a login never changes it
        EXPECT_EQ(d->isOnline(), s.succeeded);
        EXPECT_EQ(simulated->isLoggedIn(), s.succeeded);
        if (s.succeeded) {
            EXPECT_EQ(d->firmwareVersion(),
                      simulated->faults().missingCharacteristics.empty() ? "1.0.0" : "old");
        }
        device->disconnect();
        time.runFor(1);
        log.names.clear();
    }
}

TEST_F(KorVanLoginTest, DropAtEachStepReportsTheDisconnection) {
    const platform::Bytes token(12, 7);
    // Steps: discover services, characteristics, subscribe, start code,
    // answer, read of 0004. A drop found by the next GATT call (step 2)
    // leaves that call unissued (code 2); one in the firmware read still
    // ends logged in.
    const std::pair<bool, std::int64_t> expected[] = {{false, 1}, {false, 2}, {false, 1},
                                                      {false, 1}, {false, 1}, {true, 4}};
    for (int step = 1; step <= 6; ++step) {
        SCOPED_TRACE(step);
        auto d = makeDevice([&](SimulatedKorVanDevice& sd) {
            sd.setToken(token);
            sd.faults().dropAtStep = step;
        });
        ASSERT_TRUE(d);
        d->setLoginToken(token);
        bttest::Outcome outcome;
        d->loginWithErrorCodeCallback(outcome.result(), 15.0, nullptr);
        time.runFor(20);
        ASSERT_EQ(outcome.results.size(), 1u);
        EXPECT_EQ(outcome.results[0], expected[step - 1]);
        log.names.clear();
    }
}

TEST_F(KorVanLoginTest, TimeOutBlockCancelAndNoTimeout) {
    auto d = makeDevice([](SimulatedKorVanDevice& sd) { sd.faults().ignoreStartCodes = true; });
    ASSERT_TRUE(d);
    d->setLoginToken(platform::Bytes(12, 1));
    bttest::Outcome outcome;
    d->loginWithErrorCodeCallback(outcome.result(), 5.0, outcome.timeout());
    time.runFor(5.1);
    EXPECT_EQ(outcome.timeouts, 1);
    EXPECT_TRUE(outcome.results.empty());
    EXPECT_FALSE(d->isLogining());
    EXPECT_EQ(d->loginFSM()->currentState(), Login::TimedOut);
    time.runFor(5);
    EXPECT_FALSE(d->isOnline());  // the time-out disconnects

    // Without a time-out a given block is ignored; cancel calls only its
    // block, even when the device would still answer.
    d->loginWithErrorCodeCallback(outcome.result(), QZBtDeviceKorVan::kNoTimeout, outcome.timeout());
    time.runFor(100);
    EXPECT_TRUE(d->isLogining());
    EXPECT_EQ(outcome.timeouts, 1);
    simulated->faults().ignoreStartCodes = false;
    d->cancelLoginWithCallback(outcome.cancel());
    EXPECT_EQ(outcome.cancels, 1);
    time.runFor(30);
    EXPECT_TRUE(outcome.results.empty());
    EXPECT_EQ(log.names, Names{"LoginCanceled"});
    EXPECT_TRUE(d->isOnline());  // a cancel does not disconnect
}

TEST_F(KorVanLoginTest, RegisterThenLoginEndToEnd) {
    auto d = makeDevice();
    ASSERT_TRUE(d);
    bttest::Outcome outcome;
    d->registerWithErrorCodeCallback(outcome.result(), 15.0, nullptr);
    time.runFor(2);
    d->disconnect();
    time.runFor(1);
    d->setFirmwareVersion(std::nullopt);
    d->loginWithErrorCodeCallback(outcome.result(), 15.0, nullptr);
    time.runFor(2);
    EXPECT_EQ(outcome.results, (std::vector<std::pair<bool, std::int64_t>>{{true, 5}, {true, 4}}));
    EXPECT_EQ(log.names, (Names{"RegisterSuccess", "LoginSuccess"}));
    EXPECT_EQ(d->loginToken(), simulated->token());
    EXPECT_EQ(d->firmwareVersion(), "1.0.0");
    EXPECT_TRUE(simulated->isLoggedIn());
    // Nothing of the exchange was written in the clear but the start codes.
    for (const auto& w : simulated->writes()) {
        if (w.characteristic == "0001") {
            EXPECT_NE(w.value, *d->loginToken());
        }
    }
}

TEST_F(KorVanLoginTest, AutoReconnectLogsInAgainAfterALinkDrop) {
    auto d = makeDevice();
    ASSERT_TRUE(d);
    const platform::Bytes token(12, 9);
    simulated->setToken(token);
    d->setLoginToken(token);
    bttest::Outcome outcome;
    d->loginWithErrorCodeCallback(outcome.result(), 15.0, nullptr);
    time.runFor(2);
    ASSERT_TRUE(d->isOnline());
    d->resumeAutoReconnect();  // online: nothing more
    EXPECT_FALSE(d->isLogining());
    log.names.clear();

    sim->dropConnection(simId);
    time.runFor(5);
    EXPECT_TRUE(d->isOnline());
    EXPECT_TRUE(simulated->isLoggedIn());
    EXPECT_EQ(log.names, (Names{"autoReconnectUpdateUI", "autoReconnectUpdateUI", "LoginSuccess"}));
    EXPECT_EQ(simulated->connectCount(), 2);

    // Another peripheral's disconnect is no concern of this device.
    auto other = std::make_shared<SimulatedKorVanDevice>();
    const auto otherId = SimulatedKorVanDevice::addTo(sim, other);
    auto otherPackage = bttest::receiveOne(*this, time, otherId);
    ASSERT_TRUE(otherPackage);
    hub->centralManager()->connect(otherPackage->peripheral);
    time.runUntilIdle();
    ASSERT_EQ(other->connectCount(), 1);
    log.names.clear();
    sim->dropConnection(otherId);
    time.runFor(5);
    EXPECT_TRUE(log.names.empty());
    EXPECT_FALSE(d->isLogining());
    EXPECT_EQ(simulated->connectCount(), 2);

    d->stopAutoReconnect();
    EXPECT_FALSE(d->autoReconnectEnabled());
    sim->dropConnection(simId);
    time.runFor(5);
    EXPECT_FALSE(d->isOnline());
}

TEST_F(KorVanLoginTest, AutoReconnectStopsAtItsCapEvenWithSuccessesBetween) {
    auto d = makeDevice();
    ASSERT_TRUE(d);
    const platform::Bytes token(12, 3);
    simulated->setToken(token);
    d->setLoginToken(token);
    sim->setLatency(1.0);
    simulated->faults().refuseConnection = true;
    d->resumeAutoReconnect();  // offline: the reconnection starts
    time.runFor(2.5);          // two failed logins
    EXPECT_EQ(d->autoReconnectCount(), 2);
    simulated->faults().refuseConnection = false;
    time.runFor(20);  // the third login succeeds
    ASSERT_TRUE(d->isOnline());
    EXPECT_EQ(d->autoReconnectCount(), 2);
    EXPECT_FALSE(d->isLogining());

    simulated->faults().refuseConnection = true;
    sim->dropConnection(simId);
    time.runFor(60);
    EXPECT_EQ(d->autoReconnectCount(), 6);
    EXPECT_FALSE(d->autoReconnectEnabled());
    EXPECT_FALSE(d->isLogining());
    int updates = 0;
    for (const auto& n : log.names) updates += n == "autoReconnectUpdateUI";
    // Two failures, one success, the drop, three failures; the sixth posts nothing.
    EXPECT_EQ(updates, 7);
    const int connects = simulated->connectCount();
    time.runFor(60);
    EXPECT_EQ(simulated->connectCount(), connects);
}
