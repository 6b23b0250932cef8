// The hub: one delegate per object, order, changes during a walk, members
// that went away, and the peripheral's platform delegate.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BluetoothTestSupport.h"
#include "bluetooth/IvokBluetoothUtils.h"

using namespace platform::bt;

namespace {

// A peripheral that only holds a delegate.
class FakePeripheral : public Peripheral {
public:
    // The overrides return fixed values or do nothing, so this peripheral never raises an event by
    // itself. What the tests watch is the delegate kept by the Peripheral base, and they raise
    // each event through the hub.
    std::string identifier() const override { return "fake"; }
    std::optional<std::string> name() const override { return std::nullopt; }
    PeripheralState state() const override { return PeripheralState::Disconnected; }
    std::vector<std::shared_ptr<Service>> services() const override { return {}; }
    void discoverServices(const std::optional<std::vector<UUID>>&) override {}
    void discoverIncludedServices(const std::optional<std::vector<UUID>>&, const std::shared_ptr<Service>&) override {}
    void discoverCharacteristics(const std::optional<std::vector<UUID>>&, const std::shared_ptr<Service>&) override {}
    void readValue(const std::shared_ptr<Characteristic>&) override {}
    void writeValue(const platform::Bytes&, const std::shared_ptr<Characteristic>&, WriteType) override {}
    void setNotifyValue(bool, const std::shared_ptr<Characteristic>&) override {}
    void discoverDescriptors(const std::shared_ptr<Characteristic>&) override {}
    void readRSSI() override {}
};

// A member that writes its name into a shared log for each event it
// implements, and may run an action while handling the connect event.
class Member : public CentralDelegate, public PeripheralDelegate {
public:
    // The log is held by reference and must outlive the member.
    Member(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
    std::function<void()> onConnect;

    void centralManagerDidConnectPeripheral(const CentralPtr&, const PeripheralPtr&) override {
        log_.push_back(name_ + " connect");
        // The name is logged before the action runs, so whatever the action changes in the hub can
        // show only in later log entries.
        if (onConnect) onConnect();
    }
    void centralManagerDidDiscoverPeripheral(const CentralPtr&, const PeripheralPtr&, const AdvertisementData&,
                                             std::optional<std::int64_t>) override {
        log_.push_back(name_ + " discover");
    }
    void peripheralDidUpdateValueForCharacteristic(const PeripheralPtr&, const std::shared_ptr<Characteristic>&,
                                                   const OptionalError&) override {
        log_.push_back(name_ + " value");
    }

private:
    std::string name_;
    std::vector<std::string>& log_;
};

class HubTest : public bttest::BluetoothTest {
protected:
    void TearDown() override {
        // Members that were never registered are passed as well, which is fine because
        // unregistering a stranger changes nothing. Only central registrations are undone here;
        // peripheral entries are left to the test that made them.
        for (auto& m : members) hub->unRegisterCentralManagerDelegate(std::static_pointer_cast<CentralDelegate>(m));
    }
    // The fixture keeps an owning pointer, so a member made here lives until the fixture goes. A
    // test that needs a member to die early has to create it with make_shared itself.
    std::shared_ptr<Member> member(const std::string& name) {
        members.push_back(std::make_shared<Member>(name, log));
        return members.back();
    }
    // Both helpers call the hub's delegate methods directly, so the event is handed out before the
    // call returns and the clock need not run. The null characteristic in valueEvent is harmless
    // because Member ignores its arguments.
    void connectEvent() { hub->centralManagerDidConnectPeripheral(hub->centralManager(), peripheral); }
    void valueEvent() { hub->peripheralDidUpdateValueForCharacteristic(peripheral, nullptr, std::nullopt); }
    // A Member is a delegate of both kinds; c and p pick the interface that a hub call takes, and
    // the result shares ownership with m.
    static std::shared_ptr<CentralDelegate> c(const std::shared_ptr<Member>& m) { return m; }
    static std::shared_ptr<PeripheralDelegate> p(const std::shared_ptr<Member>& m) { return m; }

    // Declared before members and so destroyed after them, since each member refers to it.
    std::vector<std::string> log;
    std::vector<std::shared_ptr<Member>> members;
    std::shared_ptr<Peripheral> peripheral = std::make_shared<FakePeripheral>();
};

}  // namespace

TEST_F(HubTest, CentralEventsReachEachMemberOnceInRegistrationOrder) {
    auto a = member("A");
    auto b = member("B");
    // The hub may already hold other delegates, so the count is compared with this starting value.
    // Four calls follow but only two add anything: the second A and the null are ignored.
    const auto before = hub->centralDelegateCount();
    hub->registerCentralManagerDelegate(c(a));
    hub->registerCentralManagerDelegate(c(b));
    hub->registerCentralManagerDelegate(c(a));  // already there
    hub->registerCentralManagerDelegate(nullptr);
    EXPECT_EQ(hub->centralDelegateCount(), before + 2);
    connectEvent();
    // One event goes through the whole list before the next begins, so both connects come before
    // both discovers in the log.
    hub->centralManagerDidDiscoverPeripheral(hub->centralManager(), peripheral, {}, std::nullopt);
    EXPECT_EQ(log, (std::vector<std::string>{"A connect", "B connect", "A discover", "B discover"}));
    // Events a member does not implement reach nobody, harmlessly.
    hub->centralManagerDidDisconnectPeripheral(hub->centralManager(), peripheral, std::nullopt);
    EXPECT_EQ(log.size(), 4u);
}

TEST_F(HubTest, ChangesDuringAWalkApplyFromTheNextEvent) {
    auto a = member("A");
    auto b = member("B");
    auto late = member("late");
    hub->registerCentralManagerDelegate(c(a));
    hub->registerCentralManagerDelegate(c(b));
    // Runs while the hub is between A and B. The walk under way keeps the membership it began
    // with: B still hears the event though just removed, and late does not hear it yet. The second
    // event finds A and late. The action clears itself so that this second event changes nothing
    // more.
    a->onConnect = [&] {
        hub->unRegisterCentralManagerDelegate(c(b));
        hub->registerCentralManagerDelegate(c(late));
        a->onConnect = nullptr;
    };
    connectEvent();
    EXPECT_EQ(log, (std::vector<std::string>{"A connect", "B connect"}));
    log.clear();
    connectEvent();
    EXPECT_EQ(log, (std::vector<std::string>{"A connect", "late connect"}));
}

TEST_F(HubTest, AMemberThatWentAwayIsSkipped) {
    auto a = member("A");
    // Made without member(), so this pointer is the only owner the test holds.
    auto gone = std::make_shared<Member>("gone", log);
    hub->registerCentralManagerDelegate(c(gone));
    hub->registerCentralManagerDelegate(c(a));
    // The hub's registration must not keep the object alive; if it did, "gone connect" would come
    // first in the log.
    gone.reset();
    connectEvent();
    EXPECT_EQ(log, std::vector<std::string>{"A connect"});
    // Unregistering what was never registered changes nothing.
    const auto count = hub->centralDelegateCount();
    hub->unRegisterCentralManagerDelegate(std::static_pointer_cast<CentralDelegate>(member("stranger")));
    EXPECT_EQ(hub->centralDelegateCount(), count);
}

TEST_F(HubTest, PeripheralEntriesSetAndClearThePlatformDelegate) {
    auto a = member("A");
    auto b = member("B");
    EXPECT_EQ(peripheral->delegate(), nullptr);
    valueEvent();  // no entry: nobody hears it
    hub->registerPeripheral(peripheral, p(a));
    // The platform delegate is the hub, not the member, which hears events through the hub's
    // entry. The cast gives the hub's address as a PeripheralDelegate, the type being compared.
    EXPECT_EQ(peripheral->delegate().get(), static_cast<PeripheralDelegate*>(hub.get()));
    hub->registerPeripheral(peripheral, p(b));
    // A is already in the entry, so it keeps its first place and is called once: the log reads A,
    // B and not A, B, A.
    hub->registerPeripheral(peripheral, p(a));
    hub->registerPeripheral(nullptr, p(a));
    valueEvent();
    EXPECT_EQ(log, (std::vector<std::string>{"A value", "B value"}));

    // One call removes A although it was registered twice. The entry and the platform delegate
    // last until the final member, B, is unregistered.
    hub->unRegisterPeripheral(peripheral, p(a));
    EXPECT_TRUE(hub->hasPeripheralEntry(peripheral));
    hub->unRegisterPeripheral(peripheral, p(b));
    EXPECT_FALSE(hub->hasPeripheralEntry(peripheral));
    EXPECT_EQ(peripheral->delegate(), nullptr);

    // Made again on the next registration.
    hub->registerPeripheral(peripheral, p(b));
    EXPECT_EQ(peripheral->delegate().get(), static_cast<PeripheralDelegate*>(hub.get()));
    log.clear();
    valueEvent();
    EXPECT_EQ(log, std::vector<std::string>{"B value"});
    hub->unRegisterPeripheral(peripheral, p(b));
}

TEST_F(HubTest, APeripheralWhoseOnlyMemberWentAwayKeepsItsEntry) {
    auto gone = std::make_shared<Member>("gone", log);
    hub->registerPeripheral(peripheral, p(gone));
    // Expiry is not the same as unregistering: the dead member is skipped, but the entry and the
    // platform delegate stay, since only an unregister call that empties the entry removes them.
    gone.reset();
    valueEvent();
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(hub->hasPeripheralEntry(peripheral));
    EXPECT_NE(peripheral->delegate(), nullptr);
}

TEST_F(HubTest, IsBluetoothOnFollowsTheCentralsReports) {
    EXPECT_TRUE(hub->isBluetoothOn());
    // The new power state reaches the hub as an event that waits for the clock to run, so the
    // answer stays at the last report until runUntilIdle delivers the next one.
    sim->setPowerState(ManagerState::PoweredOff);
    EXPECT_TRUE(hub->isBluetoothOn());  // until the central reports it
    time.runUntilIdle();
    EXPECT_FALSE(hub->isBluetoothOn());
    sim->setPowerState(ManagerState::PoweredOn);
    time.runUntilIdle();
    EXPECT_TRUE(hub->isBluetoothOn());
}

TEST(HubCreationTest, OneHubWhoseCentralHasNotReportedYetIsNotOn) {
    ombrik::test::ManualTime time;
    bttest::world();  // installed before the hub exists
    const auto& hub = IvokBluetoothUtils::sharedInstance();
    // sharedInstance returns a reference to one stored pointer, so equal addresses show that both
    // calls reach the same hub.
    EXPECT_EQ(&hub, &IvokBluetoothUtils::sharedInstance());
    // An earlier test in the same process may already have created the hub and let its central
    // report, so the check applies only while the state is still Unknown.
    if (hub->centralManager()->state() == ManagerState::Unknown) {
        EXPECT_FALSE(hub->isBluetoothOn());
    }
    time.runUntilIdle();
    EXPECT_TRUE(hub->isBluetoothOn());
}
