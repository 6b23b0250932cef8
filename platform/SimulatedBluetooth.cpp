/*
 * Plays a Bluetooth adapter and its surroundings in memory: the world holds the power state and
 * the devices, each central holds its own peripheral objects, and SimulatedDevice answers the GATT
 * requests. A request changes state under the world's one lock, then leaves its outcome to a
 * one-shot timer on the main run loop, where delegates are called without that lock. Time passes
 * in between, so outcomes that depend on a link check it again by a generation number kept in the
 * peripheral. Methods ending in Locked expect the caller to hold the lock; schedule() takes it
 * itself, so events are gathered first and scheduled after release.
 */
#include "platform/SimulatedBluetooth.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "platform/RunLoop.h"

namespace platform::bt {

// A device that doesn't override this refuses each read, and the reader's delegate gets the error.
Result<Bytes> SimulatedDevice::readCharacteristic(const UUID&, const UUID&) {
    return Error(kErrorDomain, kErrorOperationNotPermitted);
}

// Unless overridden, a write succeeds and its bytes are dropped.
OptionalError SimulatedDevice::writeCharacteristic(const UUID&, const UUID&, const Bytes&, WriteType) {
    return std::nullopt;
}

namespace {

Error makeError(std::int64_t code) { return Error(kErrorDomain, code); }

// No filter lets every UUID through, while a filter that is present but empty lets none through.
bool passes(const std::optional<std::vector<UUID>>& filter, const UUID& uuid) {
    return !filter || std::find(filter->begin(), filter->end(), uuid) != filter->end();
}

}  // namespace

// ---- the central ---------------------------------------------------------------
// Its fields are guarded by the world's lock.

class SimulatedCentral final : public Central {
public:
    // The world is held strongly and the delegate weakly: once the delegate is gone, events still
    // land but nobody is told.
    SimulatedCentral(std::shared_ptr<SimulatedBluetoothWorld> world, std::weak_ptr<CentralDelegate> delegate)
        : world_(std::move(world)), delegate_(std::move(delegate)) {}

    // Answers the state last reported to the delegate, not the adapter's present one. After
    // setPowerState() the two differ until the report lands.
    ManagerState state() const override {
        std::lock_guard lock(world_->mutex_);
        return reported_;
    }
    bool isScanning() const override {
        std::lock_guard lock(world_->mutex_);
        return scanning_;
    }
    void scanForPeripherals(const std::optional<std::vector<UUID>>& services, const ScanOptions& options) override {
        std::lock_guard lock(world_->mutex_);
        if (reported_ != ManagerState::PoweredOn) return;  // not allowed while not powered on
        scanning_ = true;
        allowDuplicates_ = options.allowDuplicates;
        serviceFilter_ = services;
        // Each scan starts with no sightings, so a device found by an earlier scan is reported
        // again. Calling this during a scan also replaces the filter and the duplicates option.
        seen_.clear();
        // Counts accepted scans only; a call refused above leaves the count alone.
        ++world_->scanStarts_;
    }
    // A discovery already under way is dropped when it lands, unless a scan is running again by
    // then.
    void stopScan() override {
        std::lock_guard lock(world_->mutex_);
        scanning_ = false;
    }
    void connect(const std::shared_ptr<Peripheral>& peripheral) override;
    void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) override;
    // A connect that lands: it still has to be the same attempt and the
    // device still reachable; otherwise it stays pending.
    // The answer to a connect of a peripheral that is connected already.
    static std::function<void()> alreadyConnected(const std::shared_ptr<SimulatedCentral>& central,
                                                  const std::shared_ptr<SimulatedPeripheral>& peripheral,
                                                  std::uint64_t generation);
    static std::function<void()> connectLanding(const std::shared_ptr<SimulatedCentral>& central,
                                                const std::shared_ptr<SimulatedPeripheral>& peripheral,
                                                std::uint64_t generation);

    std::shared_ptr<CentralDelegate> delegate() const { return delegate_.lock(); }
    std::shared_ptr<SimulatedPeripheral> peripheralLocked(const std::string& identifier);
    // Unlike peripheralLocked(), this creates nothing: null means that this central has not come
    // across the device in an advertisement.
    std::shared_ptr<SimulatedPeripheral> findLocked(const std::string& identifier) const {
        auto it = peripherals_.find(identifier);
        return it == peripherals_.end() ? nullptr : it->second;
    }

    std::shared_ptr<SimulatedBluetoothWorld> world_;
    std::weak_ptr<CentralDelegate> delegate_;
    // Stays Unknown until the first report lands, and scans asked for before that are ignored.
    ManagerState reported_ = ManagerState::Unknown;
    bool scanning_ = false;
    bool allowDuplicates_ = false;
    std::optional<std::vector<UUID>> serviceFilter_;
    // Identifiers already reported during this scan; filled only while duplicates are not allowed.
    std::set<std::string> seen_;
    // Keyed by device identifier. Entries are never removed, so a device that goes away and is
    // found again keeps the same peripheral object.
    std::map<std::string, std::shared_ptr<SimulatedPeripheral>> peripherals_;
};

// ---- the peripheral --------------------------------------------------------------

class SimulatedPeripheral final : public Peripheral {
public:
    // The central is held weakly because its map owns this peripheral; a strong pointer back would
    // keep both alive for ever.
    SimulatedPeripheral(std::shared_ptr<SimulatedBluetoothWorld> world, std::weak_ptr<SimulatedCentral> central,
                        std::string identifier)
        : world_(std::move(world)), central_(std::move(central)), identifier_(std::move(identifier)) {}

    std::string identifier() const override { return identifier_; }
    // Empty until a discovery that carries a local name has landed.
    std::optional<std::string> name() const override {
        std::lock_guard lock(world_->mutex_);
        return name_;
    }
    PeripheralState state() const override {
        std::lock_guard lock(world_->mutex_);
        return state_;
    }
    std::vector<std::shared_ptr<Service>> services() const override {
        std::lock_guard lock(world_->mutex_);
        return services_;
    }

    void discoverServices(const std::optional<std::vector<UUID>>& filter) override {
        gattOperation([filter](SimulatedPeripheral& self, SimulatedDevice& device) {
            std::vector<std::shared_ptr<Service>> found;
            for (const auto& spec : device.gattServices())
                if (passes(filter, spec.uuid))
                    found.push_back(std::make_shared<Service>(spec.uuid, true, self.weak_from_this()));
            {
                // The lock covers only the store: the device was asked before it, and the delegate
                // is told after it.
                std::lock_guard lock(self.world_->mutex_);
                // Replaces the whole list with new objects. A search filtered to one service
                // leaves just that one here, and notify() looks only through this list, so
                // characteristics of the replaced objects get no further values.
                self.services_ = found;
            }
            if (auto d = self.delegate()) d->peripheralDidDiscoverServices(self.shared(), std::nullopt);
        }, [](SimulatedPeripheral& self, const Error& error) {
            if (auto d = self.delegate()) d->peripheralDidDiscoverServices(self.shared(), error);
        });
    }

    // Included services are not modelled: on a live link the delegate hears of success, and the
    // service is left unchanged. The filter is not used.
    void discoverIncludedServices(const std::optional<std::vector<UUID>>&,
                                  const std::shared_ptr<Service>& service) override {
        gattOperation([service](SimulatedPeripheral& self, SimulatedDevice&) {
            if (auto d = self.delegate()) d->peripheralDidDiscoverIncludedServicesForService(self.shared(), service, std::nullopt);
        }, [service](SimulatedPeripheral& self, const Error& error) {
            if (auto d = self.delegate()) d->peripheralDidDiscoverIncludedServicesForService(self.shared(), service, error);
        });
    }

    void discoverCharacteristics(const std::optional<std::vector<UUID>>& filter,
                                 const std::shared_ptr<Service>& service) override {
        // Without a service there is nothing to report on, so the delegate hears nothing at all.
        if (!service) return;
        gattOperation([filter, service](SimulatedPeripheral& self, SimulatedDevice& device) {
            // Starts as a failure and is cleared only when the device lists this service. A
            // service that is found but whose characteristics all fail the filter is still a
            // success, with an empty list.
            OptionalError error = makeError(kErrorAttributeNotFound);
            for (const auto& spec : device.gattServices()) {
                if (!(spec.uuid == service->uuid())) continue;
                std::vector<std::shared_ptr<Characteristic>> found;
                for (const auto& c : spec.characteristics)
                    if (passes(filter, c.uuid))
                        found.push_back(std::make_shared<Characteristic>(c.uuid, c.properties, service));
                service->setCharacteristics(std::move(found));
                error.reset();
                // Only the first service with this UUID counts, even if the device lists several.
                break;
            }
            if (auto d = self.delegate()) d->peripheralDidDiscoverCharacteristicsForService(self.shared(), service, error);
        }, [service](SimulatedPeripheral& self, const Error& error) {
            if (auto d = self.delegate()) d->peripheralDidDiscoverCharacteristicsForService(self.shared(), service, error);
        });
    }

    void readValue(const std::shared_ptr<Characteristic>& characteristic) override {
        if (!characteristic) return;
        gattOperation([characteristic](SimulatedPeripheral& self, SimulatedDevice& device) {
            OptionalError error;
            auto service = characteristic->service();
            // The device is asked by service and characteristic UUID together, so a characteristic
            // that answers no service can't be read.
            if (!service) {
                error = makeError(kErrorInvalidHandle);
            } else {
                auto value = device.readCharacteristic(service->uuid(), characteristic->uuid());
                // A failed read leaves the earlier value in place; the delegate has to look at the
                // error to tell.
                if (value) characteristic->setValue(std::move(value.value()));
                else error = value.error();
            }
            // notify() reports pushed values through this same delegate method, so a delegate
            // can't tell from the call alone whether it answers a read.
            if (auto d = self.delegate()) d->peripheralDidUpdateValueForCharacteristic(self.shared(), characteristic, error);
        }, [characteristic](SimulatedPeripheral& self, const Error& error) {
            if (auto d = self.delegate()) d->peripheralDidUpdateValueForCharacteristic(self.shared(), characteristic, error);
        });
    }

    void writeValue(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic,
                    WriteType type) override {
        if (!characteristic) return;
        gattOperation([value, characteristic, type](SimulatedPeripheral& self, SimulatedDevice& device) {
            OptionalError error;
            auto service = characteristic->service();
            // The device receives the bytes here, before the checks below decide whether anybody
            // is told.
            if (!service) error = makeError(kErrorInvalidHandle);
            else error = device.writeCharacteristic(service->uuid(), characteristic->uuid(), value, type);
            // A write without response ends silently, even when the device answered with an error.
            if (type == WriteType::WithoutResponse) return;
            // The device may withhold its confirmation, and then the delegate waits in vain,
            // whether the write worked or not. With no service this isn't asked, so the invalid
            // handle error is still reported.
            if (service && !device.confirmsWrite(service->uuid(), characteristic->uuid())) return;
            if (auto d = self.delegate()) d->peripheralDidWriteValueForCharacteristic(self.shared(), characteristic, error);
        }, [characteristic, type](SimulatedPeripheral& self, const Error& error) {
            if (type == WriteType::WithoutResponse) return;
            if (auto d = self.delegate()) d->peripheralDidWriteValueForCharacteristic(self.shared(), characteristic, error);
        });
    }

    void setNotifyValue(bool enabled, const std::shared_ptr<Characteristic>& characteristic) override {
        if (!characteristic) return;
        gattOperation([enabled, characteristic](SimulatedPeripheral& self, SimulatedDevice& device) {
            OptionalError error;
            auto service = characteristic->service();
            if (!service) {
                // Either property is enough to subscribe; with neither, the device is not told and
                // the flag stays as it was.
                error = makeError(kErrorInvalidHandle);
            } else if (!(characteristic->properties() & (property::kNotify | property::kIndicate))) {
                error = makeError(kErrorOperationNotPermitted);
            } else {
                // This is the flag that notify() tests, so values pushed before this operation
                // lands don't reach the characteristic.
                characteristic->setNotifying(enabled);
                device.subscriptionChanged(service->uuid(), characteristic->uuid(), enabled);
            }
            if (auto d = self.delegate())
                d->peripheralDidUpdateNotificationStateForCharacteristic(self.shared(), characteristic, error);
        }, [characteristic](SimulatedPeripheral& self, const Error& error) {
            if (auto d = self.delegate())
                d->peripheralDidUpdateNotificationStateForCharacteristic(self.shared(), characteristic, error);
        });
    }

    // Descriptors are not modelled: success is reported and nothing is added to the
    // characteristic.
    void discoverDescriptors(const std::shared_ptr<Characteristic>& characteristic) override {
        if (!characteristic) return;
        gattOperation([characteristic](SimulatedPeripheral& self, SimulatedDevice&) {
            if (auto d = self.delegate())
                d->peripheralDidDiscoverDescriptorsForCharacteristic(self.shared(), characteristic, std::nullopt);
        }, [characteristic](SimulatedPeripheral& self, const Error& error) {
            if (auto d = self.delegate())
                d->peripheralDidDiscoverDescriptorsForCharacteristic(self.shared(), characteristic, error);
        });
    }

    void readRSSI() override {
        gattOperation([](SimulatedPeripheral& self, SimulatedDevice&) {
            std::optional<std::int64_t> rssi;
            {
                std::lock_guard lock(self.world_->mutex_);
                // Looked up when the operation lands, so a setRSSI() made in the meantime shows. A
                // device with no strength set gives an empty value and no error.
                auto it = self.world_->devices_.find(self.identifier_);
                if (it != self.world_->devices_.end()) rssi = it->second.rssi;
            }
            if (auto d = self.delegate()) d->peripheralDidReadRSSI(self.shared(), rssi, std::nullopt);
        }, [](SimulatedPeripheral& self, const Error& error) {
            if (auto d = self.delegate()) d->peripheralDidReadRSSI(self.shared(), std::nullopt, error);
        });
    }

    std::shared_ptr<SimulatedPeripheral> shared() {
        return std::static_pointer_cast<SimulatedPeripheral>(shared_from_this());
    }

    // Ends the link (under the world's lock): no services, no subscriptions.
    void disconnectLocked() {
        state_ = PeripheralState::Disconnected;
        // Makes outcomes still on their way for the old link stop when they land. Say a link has
        // generation 1 and a read is under way: the drop makes it 2 and a new connect makes it 3,
        // so the read is discarded although the state is Connected again.
        ++generation_;
        // Subscriptions end with the list, since notify() finds characteristics only through it.
        // Services must be discovered again after a reconnect.
        services_.clear();
    }

    // A GATT operation: it needs a connected link when asked and when it
    // lands (a link that dropped in between drops the event); a missing link
    // answers with an error.
    using Landing = std::function<void(SimulatedPeripheral&, SimulatedDevice&)>;
    using Failure = std::function<void(SimulatedPeripheral&, const Error&)>;
    // The shared path of the requests above: it notes the link's state and generation now, and
    // runs exactly one of the two callbacks later, or neither when the link ended in between.
    void gattOperation(Landing landing, Failure failure) {
        std::uint64_t generation = 0;
        bool connected = false;
        {
            std::lock_guard lock(world_->mutex_);
            connected = state_ == PeripheralState::Connected;
            generation = generation_;
        }
        auto self = shared();
        if (!connected) {
            // Even this refusal goes through the timer, so the delegate is not called from inside
            // its own request.
            world_->schedule([self, failure] { failure(*self, makeError(kErrorNotConnected)); });
            return;
        }
        world_->schedule([self, generation, landing] {
            {
                std::lock_guard lock(self->world_->mutex_);
                // No error is sent from here: whatever ended the link schedules its own event for
                // the central's delegate.
                if (self->generation_ != generation || self->state_ != PeripheralState::Connected) return;
            }
            // deviceOf() takes the lock itself, hence the closed scope above. The pointer keeps
            // the device alive during the landing even if it is removed meanwhile.
            auto device = self->world_->deviceOf(self->identifier_);
            if (device) landing(*self, *device);
        });
    }

    std::shared_ptr<SimulatedBluetoothWorld> world_;
    std::weak_ptr<SimulatedCentral> central_;
    const std::string identifier_;
    // Guarded by the world's lock.
    std::optional<std::string> name_;
    PeripheralState state_ = PeripheralState::Disconnected;
    // Raised when a connect starts and when a link or attempt ends, but not when Connecting turns
    // into Connected, so an attempt and the link it becomes share one number.
    std::uint64_t generation_ = 0;
    std::vector<std::shared_ptr<Service>> services_;
};

// Finds this central's object for the device, or makes it at the first sighting. Only advertise()
// calls it, so a central has peripherals only for devices whose advertisements matched its scan.
std::shared_ptr<SimulatedPeripheral> SimulatedCentral::peripheralLocked(const std::string& identifier) {
    auto& slot = peripherals_[identifier];
    if (!slot)
        slot = std::make_shared<SimulatedPeripheral>(
            world_, std::static_pointer_cast<SimulatedCentral>(shared_from_this()), identifier);
    return slot;
}

std::function<void()> SimulatedCentral::connectLanding(const std::shared_ptr<SimulatedCentral>& central,
                                                       const std::shared_ptr<SimulatedPeripheral>& peripheral,
                                                       std::uint64_t generation) {
    return [central, peripheral, generation] {
        auto& world = *central->world_;
        {
            std::lock_guard lock(world.mutex_);
            // Two landings can be under way for one attempt, for example when the device leaves
            // range and returns before the first lands. Both carry the same generation; the first
            // sets Connected, and the state check then stops the second.
            if (peripheral->generation_ != generation || peripheral->state_ != PeripheralState::Connecting) return;
            // The peripheral stays Connecting, with no timeout. completePendingLocked() makes a
            // new landing when the device is added or comes back into range.
            if (world.power_ != ManagerState::PoweredOn || !world.reachableLocked(peripheral->identifier_)) return;
        }
        auto device = world.deviceOf(peripheral->identifier_);
        // The device is asked without the lock, so the attempt may be cancelled while it answers.
        // That is why each branch below checks generation and state once more before changing
        // anything.
        if (device && !device->acceptsConnection()) {
            {
                std::lock_guard lock(world.mutex_);
                if (peripheral->generation_ != generation || peripheral->state_ != PeripheralState::Connecting) return;
                // Back to Disconnected under a new generation, so that a later connect() starts a
                // fresh attempt.
                peripheral->disconnectLocked();
            }
            if (auto d = central->delegate())
                d->centralManagerDidFailToConnectPeripheral(central, peripheral, makeError(kErrorUnknown));
            return;
        }
        {
            std::lock_guard lock(world.mutex_);
            if (peripheral->generation_ != generation || peripheral->state_ != PeripheralState::Connecting) return;
            peripheral->state_ = PeripheralState::Connected;
        }
        // The device learns of the link before the delegate, whose first requests may follow at
        // once.
        if (device) device->connected();
        if (auto d = central->delegate()) d->centralManagerDidConnectPeripheral(central, peripheral);
    };
}

std::function<void()> SimulatedCentral::alreadyConnected(const std::shared_ptr<SimulatedCentral>& central,
                                                         const std::shared_ptr<SimulatedPeripheral>& peripheral,
                                                         std::uint64_t generation) {
    return [central, peripheral, generation] {
        {
            std::lock_guard lock(central->world_->mutex_);
            // A link that dropped since the request gets no connect event, not even if a newer
            // link is up by now.
            if (peripheral->generation_ != generation || peripheral->state_ != PeripheralState::Connected) return;
        }
        if (auto d = central->delegate()) d->centralManagerDidConnectPeripheral(central, peripheral);
    };
}

void SimulatedCentral::connect(const std::shared_ptr<Peripheral>& peripheral) {
    // A null pointer or a peripheral of another backend ends here without an event.
    auto p = std::dynamic_pointer_cast<SimulatedPeripheral>(peripheral);
    if (!p) return;
    std::function<void()> landing;
    {
        std::lock_guard lock(world_->mutex_);
        // Each central has its own object for a device; one that belongs to another central is
        // ignored and not counted.
        if (p->central_.lock().get() != this) return;
        // Counts repeated requests too. Three calls in a row on a disconnected peripheral give
        // three requests but one attempt, as the second and third find it Connecting.
        ++world_->connectRequests_;
        auto self = std::static_pointer_cast<SimulatedCentral>(shared_from_this());
        if (p->state_ == PeripheralState::Connecting) {
            return;  // the pending connect goes on
        } else if (p->state_ == PeripheralState::Connected) {
            // Answered with a connect event; the link stays as it is.
            landing = alreadyConnected(self, p, p->generation_);
        } else {
            ++world_->connectAttempts_;
            p->state_ = PeripheralState::Connecting;
            // A new number for this attempt, so nothing left over from an earlier one can complete
            // it.
            const std::uint64_t generation = ++p->generation_;
            // When the device can't be reached, no landing is made and the attempt simply stays
            // pending; cancelPeripheralConnection() ends it.
            if (world_->power_ == ManagerState::PoweredOn && world_->reachableLocked(p->identifier_))
                landing = connectLanding(self, p, generation);
        }
    }
    // Done after the lock is released, because schedule() takes it to read the latency.
    if (landing) world_->schedule(std::move(landing));
}

void SimulatedCentral::cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) {
    auto p = std::dynamic_pointer_cast<SimulatedPeripheral>(peripheral);
    if (!p) return;
    bool wasConnected = false;
    {
        std::lock_guard lock(world_->mutex_);
        if (p->central_.lock().get() != this || p->state_ == PeripheralState::Disconnected) return;
        // Noted before disconnectLocked() resets the state, since the event below needs it.
        wasConnected = p->state_ == PeripheralState::Connected;
        // The state changes at once, and the new generation stops a connect or GATT operation that
        // has yet to land.
        p->disconnectLocked();
    }
    auto self = std::static_pointer_cast<SimulatedCentral>(shared_from_this());
    world_->schedule([self, p, wasConnected] {
        // A connect cancelled while pending never reached the device, so only the delegate hears
        // of it.
        if (wasConnected)
            if (auto device = self->world_->deviceOf(p->identifier_)) device->disconnected();
        // No error marks a disconnect that was asked for; a lost link carries
        // kErrorPeripheralDisconnected instead.
        if (auto d = self->delegate()) d->centralManagerDidDisconnectPeripheral(self, p, std::nullopt);
    });
}

// ---- the world ---------------------------------------------------------------------

std::shared_ptr<SimulatedBluetoothWorld> SimulatedBluetoothWorld::make(ManagerState power) {
    auto world = std::shared_ptr<SimulatedBluetoothWorld>(new SimulatedBluetoothWorld());
    // Needs no lock, as nobody else has the world yet.
    world->power_ = power;
    return world;
}

void SimulatedBluetoothWorld::install() {
    // The backend below holds the world strongly, so the caller may drop its own pointer while the
    // backend stays installed. The world must already be owned by a shared_ptr, as make()
    // provides.
    auto self = shared_from_this();
    setCentralBackend([self](std::weak_ptr<CentralDelegate> delegate, const CentralOptions& options) {
        return self->makeCentral(std::move(delegate), options);
    });
}

std::shared_ptr<Central> SimulatedBluetoothWorld::makeCentral(std::weak_ptr<CentralDelegate> delegate,
                                                              const CentralOptions&) {
    auto central = std::make_shared<SimulatedCentral>(shared_from_this(), std::move(delegate));
    {
        std::lock_guard lock(mutex_);
        // Held weakly: centrals own the world, and a strong pointer here would close a cycle.
        // centralsLocked() passes over those that are gone.
        centrals_.push_back(central);
    }
    // Its first report: the adapter's state when the report lands.
    schedule([central] {
        {
            std::lock_guard lock(central->world_->mutex_);
            // Read on landing, so a power change made since the central was created is already in
            // its first report.
            central->reported_ = central->world_->power_;
        }
        if (auto d = central->delegate()) d->centralManagerDidUpdateState(central);
    });
    return central;
}

void SimulatedBluetoothWorld::setLatency(double seconds) {
    std::lock_guard lock(mutex_);
    // Negative delays count as none: -1 is stored as 0. Events then still go through the main
    // loop's timers.
    latency_ = seconds < 0 ? 0 : seconds;
}

double SimulatedBluetoothWorld::latency() const {
    std::lock_guard lock(mutex_);
    return latency_;
}

void SimulatedBluetoothWorld::schedule(std::function<void()> event) const {
    // The latency is fixed here for this event; a later setLatency() affects only events scheduled
    // after it.
    const double delay = latency();
    // Whichever thread calls, the event runs on the main loop, which must be running for anything
    // to land. The loop keeps the timer, so its handle is dropped.
    RunLoop::main()->addTimer(delay, false, [event = std::move(event)](Timer&) { event(); });
}

// Gives strong pointers, so no central in the result can vanish while the caller works through it.
std::vector<std::shared_ptr<SimulatedCentral>> SimulatedBluetoothWorld::centralsLocked() const {
    std::vector<std::shared_ptr<SimulatedCentral>> out;
    for (const auto& weak : centrals_)
        if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
}

// An unknown identifier counts as out of reach. The adapter's power is not looked at, so
// connecting code tests it separately.
bool SimulatedBluetoothWorld::reachableLocked(const std::string& identifier) const {
    auto it = devices_.find(identifier);
    return it != devices_.end() && it->second.inRange;
}

// Takes the lock itself. Range doesn't matter here, so a device that has just left range can still
// be told that its link ended.
std::shared_ptr<SimulatedDevice> SimulatedBluetoothWorld::deviceOf(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(identifier);
    return it == devices_.end() ? nullptr : it->second.device;
}

std::vector<std::function<void()>> SimulatedBluetoothWorld::dropLinksLocked(const std::string& identifier) {
    std::vector<std::function<void()>> events;
    // Taken now because removeDevice() erases the entry before the events run. The count comes
    // first, since indexing the map with an unknown identifier would add an entry.
    auto device = devices_.count(identifier) ? devices_[identifier].device : nullptr;
    for (const auto& central : centralsLocked()) {
        auto p = central->findLocked(identifier);
        // Pending connects are left alone and go on waiting for the device to return.
        if (!p || p->state_ != PeripheralState::Connected) continue;
        // State and generation change now, while delegate and device hear of it only after the
        // latency. A device linked to two centrals gets two disconnected() calls.
        p->disconnectLocked();
        events.push_back([central, p, device] {
            if (device) device->disconnected();
            if (auto d = central->delegate())
                d->centralManagerDidDisconnectPeripheral(central, p, makeError(kErrorPeripheralDisconnected));
        });
    }
    return events;
}

std::vector<std::function<void()>> SimulatedBluetoothWorld::completePendingLocked(const std::string& identifier) {
    std::vector<std::function<void()>> events;
    if (power_ != ManagerState::PoweredOn || !reachableLocked(identifier)) return events;
    for (const auto& central : centralsLocked()) {
        auto p = central->findLocked(identifier);
        // Carries the attempt's present generation: this continues the pending connect and doesn't
        // count as a new attempt.
        if (p && p->state_ == PeripheralState::Connecting) events.push_back(SimulatedCentral::connectLanding(central, p, p->generation_));
    }
    return events;
}

void SimulatedBluetoothWorld::setPowerState(ManagerState state) {
    std::vector<std::function<void()>> events;
    {
        std::lock_guard lock(mutex_);
        // Setting the present state again does nothing, so no second report is sent.
        if (power_ == state) return;
        power_ = state;
        for (const auto& central : centralsLocked()) {
            if (state != ManagerState::PoweredOn) {
                // Scanning does not resume when power returns; the central has to ask again after
                // its PoweredOn report.
                central->scanning_ = false;
                // Unlike a device leaving range, loss of power ends pending connects as well as
                // links.
                for (auto& [id, p] : central->peripherals_) {
                    // Kept because disconnectLocked() overwrites it, and the event differs: a link
                    // reports a disconnect, a pending connect reports a failure to connect.
                    const auto was = p->state_;
                    if (was == PeripheralState::Disconnected) continue;
                    p->disconnectLocked();
                    auto device = devices_.count(id) ? devices_[id].device : nullptr;
                    // The copy p = p is needed because p is a structured binding, which a lambda
                    // can't capture by plain name before C++20.
                    events.push_back([central, p = p, was, device] {
                        auto d = central->delegate();
                        if (was == PeripheralState::Connected) {
                            if (device) device->disconnected();
                            if (d)
                                d->centralManagerDidDisconnectPeripheral(central, p,
                                                                         makeError(kErrorPeripheralDisconnected));
                        } else if (d) {
                            d->centralManagerDidFailToConnectPeripheral(central, p, makeError(kErrorNotConnected));
                        }
                    });
                }
            }
            events.push_back([central] {
                {
                    std::lock_guard lock(central->world_->mutex_);
                    // Reads the power on landing, not the state passed in. If power goes off and
                    // on again within the latency, both reports say PoweredOn.
                    central->reported_ = central->world_->power_;
                }
                if (auto d = central->delegate()) d->centralManagerDidUpdateState(central);
            });
        }
    }
    for (auto& e : events) schedule(std::move(e));
}

ManagerState SimulatedBluetoothWorld::powerState() const {
    std::lock_guard lock(mutex_);
    return power_;
}

std::string SimulatedBluetoothWorld::addDevice(std::shared_ptr<SimulatedDevice> device,
                                               std::optional<std::int64_t> rssi, std::string identifier) {
    std::vector<std::function<void()>> events;
    {
        std::lock_guard lock(mutex_);
        // An empty identifier asks for a generated one, which the caller learns from the return
        // value.
        if (identifier.empty()) {
            char text[40];
            // The counter is padded to twelve digits to complete the UUID form: 7 gives a last
            // group of 000000000007. That makes 36 characters and the terminator, which fits the
            // 40 bytes.
            std::snprintf(text, sizeof text, "5A3D0000-0000-4000-8000-%012zu", nextIdentifier_++);
            identifier = text;
        }
        // An entry already under this identifier is replaced, and the device starts in range
        // whatever the old entry said.
        devices_[identifier] = DeviceEntry{std::move(device), rssi, true};
        // A central may still be waiting for this identifier from before an earlier removal; its
        // connect can now land.
        events = completePendingLocked(identifier);
    }
    for (auto& e : events) schedule(std::move(e));
    return identifier;
}

void SimulatedBluetoothWorld::removeDevice(const std::string& identifier) {
    std::vector<std::function<void()>> events;
    {
        std::lock_guard lock(mutex_);
        // Must come before the erase, as it takes the device for its events from the entry. An
        // unknown identifier gives no events.
        events = dropLinksLocked(identifier);
        devices_.erase(identifier);
    }
    for (auto& e : events) schedule(std::move(e));
}

void SimulatedBluetoothWorld::removeAllDevices() {
    // The identifiers are copied first because removeDevice() takes the lock itself and erases
    // from the map being walked.
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : devices_) ids.push_back(id);
    }
    for (const auto& id : ids) removeDevice(id);
}

void SimulatedBluetoothWorld::setInRange(const std::string& identifier, bool inRange) {
    std::vector<std::function<void()>> events;
    {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(identifier);
        // A repeated call with the same value ends here, so it neither drops links nor schedules
        // further landings.
        if (it == devices_.end() || it->second.inRange == inRange) return;
        it->second.inRange = inRange;
        events = inRange ? completePendingLocked(identifier) : dropLinksLocked(identifier);
    }
    for (auto& e : events) schedule(std::move(e));
}

// Sends no event. The next advertisement or RSSI read shows the new value, while a discovery
// already under way keeps the old one.
void SimulatedBluetoothWorld::setRSSI(const std::string& identifier, std::optional<std::int64_t> rssi) {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(identifier);
    if (it != devices_.end()) it->second.rssi = rssi;
}

// Sends one advertisement of the device to the scanning centrals and answers for how many a
// discovery was scheduled; some may still be dropped when they land.
std::size_t SimulatedBluetoothWorld::advertise(const std::string& identifier) {
    std::shared_ptr<SimulatedDevice> device;
    std::optional<std::int64_t> rssi;
    std::vector<std::shared_ptr<SimulatedCentral>> centrals;
    {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(identifier);
        if (it == devices_.end() || !it->second.inRange || power_ != ManagerState::PoweredOn) return 0;
        device = it->second.device;
        rssi = it->second.rssi;
        // Strong pointers keep these centrals alive while the lock is released for the device's
        // answer.
        centrals = centralsLocked();
    }
    // Asked outside the lock: the device may call back into the world.
    const AdvertisementData data = device->nextAdvertisement();
    std::size_t sent = 0;
    // Scan state and filters are read only from here on, so a scan started or stopped while the
    // device answered counts.
    std::lock_guard lock(mutex_);
    for (const auto& central : centrals) {
        if (!central->scanning_) continue;
        if (central->serviceFilter_) {
            bool match = false;
            // One advertised service in the filter is enough. An advertisement that lists no
            // services never matches a filter.
            for (const auto& u : data.serviceUUIDs) match = match || passes(central->serviceFilter_, u);
            if (!match) continue;
        }
        // insert() answers false in second when the identifier was there already. This comes after
        // the filter, so an advertisement that doesn't match leaves the device unseen and a later
        // one can still be reported.
        if (!central->allowDuplicates_ && !central->seen_.insert(identifier).second) continue;
        auto p = central->peripheralLocked(identifier);
        ++sent;
        // Adds the timer directly with latency_, because the lock is held here and schedule()
        // would take it again.
        RunLoop::main()->addTimer(latency_, false, [central, p, data, rssi](Timer&) {
            {
                std::lock_guard lock(central->world_->mutex_);
                if (!central->scanning_) return;  // the scan ended before it landed
                // An advertisement without a name keeps the one learned earlier.
                if (data.localName) p->name_ = data.localName;
            }
            if (auto d = central->delegate()) d->centralManagerDidDiscoverPeripheral(central, p, data, rssi);
        });
    }
    return sent;
}

// Pushes a value to each subscribed characteristic and answers how many deliveries were scheduled:
// two linked centrals, each subscribed once, give 2.
std::size_t SimulatedBluetoothWorld::notify(const std::string& identifier, const UUID& service,
                                            const UUID& characteristic, const Bytes& value) {
    std::size_t sent = 0;
    std::lock_guard lock(mutex_);
    if (!reachableLocked(identifier)) return 0;
    for (const auto& central : centralsLocked()) {
        auto p = central->findLocked(identifier);
        if (!p || p->state_ != PeripheralState::Connected) continue;
        for (const auto& s : p->services_) {
            if (!(s->uuid() == service)) continue;
            for (const auto& c : s->characteristics()) {
                // Needs a characteristic object from the current discovery whose setNotifyValue()
                // has landed.
                if (!(c->uuid() == characteristic) || !c->isNotifying()) continue;
                ++sent;
                const std::uint64_t generation = p->generation_;
                RunLoop::main()->addTimer(latency_, false, [p, c, value, generation](Timer&) {
                    {
                        std::lock_guard lock(p->world_->mutex_);
                        // Only the link is checked again, not the subscription: a value sent
                        // before an unsubscribe still arrives.
                        if (p->generation_ != generation || p->state_ != PeripheralState::Connected) return;
                    }
                    // Stored on landing, so until then the characteristic keeps its previous
                    // value, and the delegate finds the new one in place.
                    c->setValue(value);
                    if (auto d = p->delegate()) d->peripheralDidUpdateValueForCharacteristic(p, c, std::nullopt);
                });
            }
        }
    }
    return sent;
}

// Breaks the link as if it were lost, with an error for the delegate. The device stays registered
// and in range, so a new connect can succeed at once.
void SimulatedBluetoothWorld::dropConnection(const std::string& identifier) {
    std::vector<std::function<void()>> events;
    {
        std::lock_guard lock(mutex_);
        events = dropLinksLocked(identifier);
    }
    for (auto& e : events) schedule(std::move(e));
}

bool SimulatedBluetoothWorld::isAnyCentralScanning() const {
    std::lock_guard lock(mutex_);
    for (const auto& c : centralsLocked())
        if (c->scanning_) return true;
    return false;
}

// Includes requests made while connecting or connected; connectAttemptCount() leaves those out.
std::size_t SimulatedBluetoothWorld::connectRequestCount() const {
    std::lock_guard lock(mutex_);
    return connectRequests_;
}

std::size_t SimulatedBluetoothWorld::connectAttemptCount() const {
    std::lock_guard lock(mutex_);
    return connectAttempts_;
}

std::size_t SimulatedBluetoothWorld::scanStartCount() const {
    std::lock_guard lock(mutex_);
    return scanStarts_;
}

PeripheralState SimulatedBluetoothWorld::linkState(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    // The furthest state of all centrals wins: one Connecting and one Connected give Connected,
    // and centrals that never found the device don't count.
    PeripheralState best = PeripheralState::Disconnected;
    for (const auto& c : centralsLocked()) {
        auto p = c->findLocked(identifier);
        if (!p) continue;
        if (p->state_ == PeripheralState::Connected) return PeripheralState::Connected;
        if (p->state_ == PeripheralState::Connecting) best = PeripheralState::Connecting;
    }
    return best;
}

}  // namespace platform::bt
