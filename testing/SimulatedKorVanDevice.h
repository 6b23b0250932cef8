#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/SimulatedBluetooth.h"

namespace ombrik::test {

// A simulated device of the maker's Bluetooth family, for the simulated
// Bluetooth world: it advertises service data under "fe95" with its MAC and
// product id (frame control with the MAC and capability flags, a frame
// counter that goes up with every advertisement) and offers the family's
// GATT service "fe95" with the characteristics 0001 (notify, read, write),
// 0004 (read), 0010 (write), 0013 (read, write) and 0014 (read).
//
// It plays the device side of the family's procedures, written from the
// protocol alone (it shares only the firmware constants with the phone):
// - register: the register start code on 0010, t1 on 0001 answered with t2
//   on 0001 (a notification), the register end code under the new token on
//   0001, after which the device holds the token;
// - login: the login start code on 0010 answered with a 4-byte tick on 0001,
//   the phone's answer on 0001 answered with the confirmation (or with four
//   zero bytes when the answer is wrong);
// - while it holds a token, reads of 0004, 0013 and 0014 answer the values
//   encrypted with it, a write of 0013 is decrypted with it, and the bind
//   closing codes on 0010 are recognised.
// Without a token it answers the plain values the test sets.
//
// It records every write and subscription. Faults are switched on through
// `faults()`. Notifications and drops need the world: attach() it after
// adding the device.
class SimulatedKorVanDevice final : public platform::bt::SimulatedDevice {
public:
    struct Options {
        // 12 hex digits, the MAC bytes in the order they are sent.
        std::string mac = "a0b1c2d3e4f5";
        std::uint16_t productId = 152;
        std::uint8_t capability = 0x05;
        std::uint8_t firstFrameCounter = 0;
        // Frame-control version (bits 12-15).
        std::uint8_t version = 3;
        bool includeMac = true;
        bool includeCapability = true;
        std::optional<std::string> localName;
    };

    struct Write {
        std::string characteristic;  // upper-case UUID text, e.g. "0010"
        platform::Bytes value;
        platform::bt::WriteType type;
    };

    // What goes wrong on purpose.
    struct Faults {
        bool refuseConnection = false;
        bool noFamilyService = false;       // offers "fe96" instead of "fe95"
        std::set<std::string> missingCharacteristics;
        bool wrongT2 = false;               // t2 that does not give the token back
        bool earlyExchangeValue = false;    // a "0001" value as soon as the phone subscribes
        bool duplicateNotifications = false;
        std::size_t tickLength = 4;         // fewer bytes make a short tick
        // The link drops when the N-th GATT request (discoveries, reads,
        // writes, subscriptions; from 1) reaches the device; 0: never. With
        // powerOff the adapter is turned off instead.
        int dropAtStep = 0;
        bool powerOff = false;
        std::set<std::string> writeErrors;        // writes answered with an error
        std::set<std::string> unconfirmedWrites;  // writes whose confirmation is lost
        bool beaconKeyUnreadable = false;         // reads of 0014 answer an error
        bool ignoreStartCodes = false;            // takes start codes and 0001 but never answers
        // Every advertisement carries another random MAC in its "fe95" data
        // and another local name (the GATT side keeps the device's own MAC).
        bool changingIdentity = false;
    };

    enum class BindOutcome { None, Success, Failure };

    explicit SimulatedKorVanDevice(Options options);
    SimulatedKorVanDevice() : SimulatedKorVanDevice(Options{}) {}

    // The world and the identifier it gave the device.
    void attach(const std::shared_ptr<platform::bt::SimulatedBluetoothWorld>& world, std::string identifier);
    // Where the device's own actions go when it serves somewhere else than
    // the simulated world (a daemon simulator on D-Bus): a notification of
    // one of its characteristics, the end of its link, the adapter turned
    // off.
    struct Link {
        std::function<void(const platform::bt::UUID& service, const platform::bt::UUID& characteristic,
                           const platform::Bytes& value)>
            notify;
        std::function<void()> drop;
        std::function<void()> powerOff;
    };
    void attach(Link link);
    // Adds the device to the world and attaches it; answers the identifier.
    static std::string addTo(const std::shared_ptr<platform::bt::SimulatedBluetoothWorld>& world,
                             const std::shared_ptr<SimulatedKorVanDevice>& device);

    // The service data of an advertisement with this counter and MAC (12 hex
    // digits; the device's own when empty).
    platform::Bytes frame(std::uint8_t counter, const std::string& mac = "") const;

    platform::bt::AdvertisementData nextAdvertisement() override;
    std::vector<platform::bt::SimulatedService> gattServices() const override;
    platform::Result<platform::Bytes> readCharacteristic(const platform::bt::UUID& service,
                                                         const platform::bt::UUID& characteristic) override;
    platform::bt::OptionalError writeCharacteristic(const platform::bt::UUID& service,
                                                    const platform::bt::UUID& characteristic,
                                                    const platform::Bytes& value,
                                                    platform::bt::WriteType type) override;
    void subscriptionChanged(const platform::bt::UUID& service, const platform::bt::UUID& characteristic,
                             bool enabled) override;
    bool acceptsConnection() override;
    bool confirmsWrite(const platform::bt::UUID& service, const platform::bt::UUID& characteristic) override;
    void connected() override;
    void disconnected() override;

    // The plain value a read of the characteristic answers ("0004" etc.);
    // encrypted with the token on reads of 0004, 0013 and 0014 while the
    // device holds one.
    void setValue(const std::string& characteristic, platform::Bytes value);
    platform::Bytes value(const std::string& characteristic) const;

    Faults& faults() { return faults_; }
    // The token the device was registered with; none before.
    std::optional<platform::Bytes> token() const;
    void setToken(std::optional<platform::Bytes> token);
    bool isLoggedIn() const;
    BindOutcome bindOutcome() const;
    // The plain 20-byte value of 0013 (all 0xFF on a fresh device).
    platform::Bytes didValue() const { return value("0013"); }

    std::vector<Write> writes() const;
    std::vector<platform::Bytes> notificationsSent() const;
    bool isSubscribed(const std::string& characteristic) const;
    int connectCount() const;
    int disconnectCount() const;
    int advertisementCount() const;
    int stepCount() const;

private:
    enum class Mode { Idle, Registering, LoggingIn };
    // Counts a GATT request; true when the link is to drop now.
    bool step() const;
    void drop() const;
    void notifyExchange(platform::Bytes value) const;
    platform::Bytes encryptedIfToken(const std::string& characteristic) const;

    Options options_;
    mutable std::mutex mutex_;
    Link link_;
    Faults faults_;
    std::uint8_t counter_;
    int advertisements_ = 0;
    int connects_ = 0;
    int disconnects_ = 0;
    mutable int steps_ = 0;
    mutable bool dropping_ = false;
    std::map<std::string, platform::Bytes> values_;
    std::vector<Write> writes_;
    mutable std::vector<platform::Bytes> notifications_;
    std::map<std::string, bool> subscribed_;

    Mode mode_ = Mode::Idle;
    std::optional<platform::Bytes> token_;
    std::optional<platform::Bytes> pendingToken_;
    platform::Bytes tick_;
    bool loggedIn_ = false;
    BindOutcome bindOutcome_ = BindOutcome::None;
};

}  // namespace ombrik::test
