/*
 * Plays the org.bluez service on a D-Bus bus through sd-bus, with one adapter and simulated
 * devices behind it. start() puts the adapter on the bus and launches the thread that then works
 * the connection; the public methods hand closures to that thread through Impl::run(). Client
 * calls arrive through the vtables, whose handlers change the object they were registered with and
 * consult its SimulatedDevice. A device appears on the bus with its first advertisement, its
 * services and characteristics come with a connect and go with a disconnect, and Impl::changed()
 * announces property changes on the way.
 */
#include "bluez-sim/BlueZSimulator.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace bluezsim {

using platform::Bytes;
using platform::bt::UUID;

namespace {

constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
constexpr const char* kDeviceInterface = "org.bluez.Device1";
constexpr const char* kServiceInterface = "org.bluez.GattService1";
constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";

// The daemon writes every UUID out in full, lower case, on the Bluetooth
// base when it is a 16- or 32-bit one.
std::string fullText(const UUID& uuid) {
    // The bytes 18 0d are padded to 00 00 18 0d, the tail is added, and the result reads
    // "0000180d-0000-1000-8000-00805f9b34fb". A UUID of 16 bytes skips the padding and is just
    // written out.
    Bytes b = uuid.data();
    if (b.size() != 16) {
        // The min keeps the unsigned subtraction from wrapping round when there are more than four
        // bytes.
        Bytes full(4 - std::min<std::size_t>(b.size(), 4), 0);
        full.insert(full.end(), b.begin(), b.end());
        const std::uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
        full.insert(full.end(), tail, tail + 12);
        b = full;
    }
    std::string out;
    char hex[3];
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens go in front of bytes 4, 6, 8 and 10, which gives the usual 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        std::snprintf(hex, sizeof hex, "%02x", b[i]);
        out += hex;
    }
    return out;
}

// Turns the property bits into the strings of the Flags property: kRead and kNotify together give
// "read", "notify". Bits not listed here are dropped.
std::vector<std::string> flagsOf(std::uint32_t properties) {
    std::vector<std::string> out;
    if (properties & platform::bt::property::kRead) out.push_back("read");
    if (properties & platform::bt::property::kWriteWithoutResponse) out.push_back("write-without-response");
    if (properties & platform::bt::property::kWrite) out.push_back("write");
    if (properties & platform::bt::property::kNotify) out.push_back("notify");
    if (properties & platform::bt::property::kIndicate) out.push_back("indicate");
    return out;
}

int appendBytes(sd_bus_message* m, const Bytes& bytes) {
    return sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
}

// An empty list still writes an empty array, since the reply must hold a value of the declared
// type. After the first failure the remaining appends are skipped and the negative code is
// returned.
int appendStrings(sd_bus_message* m, const std::vector<std::string>& list) {
    int r = sd_bus_message_open_container(m, 'a', "s");
    for (const auto& s : list)
        if (r >= 0) r = sd_bus_message_append_basic(m, 's', s.c_str());
    return r < 0 ? r : sd_bus_message_close_container(m);
}

}  // namespace

struct Device;

// One exported characteristic, made by exportGatt() and freed by unexportGatt(). sd-bus holds its
// address as the vtable's userdata, so it must not move or be freed while the slot is registered.
struct Characteristic {
    Device* device = nullptr;
    std::string path;
    std::string servicePath;
    UUID service;
    UUID uuid;
    std::vector<std::string> flags;
    // What the Value property shows: the result of the last successful ReadValue or the last value
    // sent by notify(). Writes do not change it.
    Bytes value;
    bool notifying = false;
    sd_bus_slot* slot = nullptr;
};

struct Service {
    Device* device = nullptr;
    std::string path;
    UUID uuid;
    sd_bus_slot* slot = nullptr;
};

// A simulated device and its state on the bus. It outlives connections, and also a client's
// RemoveDevice, which just takes it off the bus until the next advertisement.
struct Device {
    BlueZSimulator::Impl* sim = nullptr;
    std::string address;
    std::string path;
    std::shared_ptr<platform::bt::SimulatedDevice> device;
    std::int16_t rssi = -60;
    // Null while the device is not on the bus; exportDevice(), unexportDevice(), RemoveDevice and
    // advertise() go by this.
    sd_bus_slot* slot = nullptr;
    std::vector<std::pair<std::string, Bytes>> serviceData;
    std::vector<std::pair<std::uint16_t, Bytes>> manufacturerData;
    std::vector<std::string> uuids;
    bool connected = false;
    bool resolved = false;
    bool stuck = false;  // a failed connect the client has not ended yet
    // The D-Bus error name and message with which connects fail; unset lets the SimulatedDevice
    // decide.
    std::optional<std::pair<std::string, std::string>> connectError;
    // Connects left unanswered while held (see holdConnects).
    bool holdConnects = false;
    // Each entry holds a reference, released when the connect is answered or, failing that, by the
    // destructor.
    std::vector<sd_bus_message*> heldConnects;
    // Counts Connect calls as they arrive, so held and refused ones are included.
    int connects = 0;
    // Counts Disconnect calls from clients; links ended by dropConnection() or a power-off do not
    // show here.
    int disconnects = 0;
    std::vector<std::unique_ptr<Service>> services;
    std::vector<std::unique_ptr<Characteristic>> characteristics;

    ~Device() {
        for (auto* m : heldConnects) sd_bus_message_unref(m);
    }
};

// The state shared by the vtable handlers and the public methods. Once start() has launched the
// thread, the bus, the devices and the adapter flags are used on that thread alone until the
// destructor has joined it, which is why they need no lock. The mutex guards the work queue and
// nothing else.
struct BlueZSimulator::Impl {
    sd_bus* bus = nullptr;
    int wake = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::deque<std::function<void()>> work;

    Options options;
    std::string adapterPath;
    bool powered = true;
    bool discovering = false;
    sd_bus_slot* managerSlot = nullptr;
    sd_bus_slot* adapterSlot = nullptr;
    std::map<std::string, std::unique_ptr<Device>> devices;

    // Tells a call made from within a SimulatedDevice callback from one made by a test's thread.
    bool onThread() const { return std::this_thread::get_id() == thread.get_id(); }

    void post(std::function<void()> fn) {
        {
            // The lock ends before the wake-up is written, so the loop does not wake just to wait
            // for the mutex.
            std::lock_guard lock(mutex);
            work.push_back(std::move(fn));
        }
        // The eventfd adds up writes, so several posts before the loop reads it cost a single
        // wake-up.
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    // Runs on the simulator's thread and waits; from the thread itself (a
    // device's callback), after the current request has been answered.
    template <typename T>
    T run(std::function<T()> fn, T whenDeferred) {
        // Waiting here would deadlock, as this thread is the one that has to run the closure. The
        // caller gets whenDeferred instead of the real result, so advertise() called from a
        // callback returns true even if it later finds nothing to do. Closures must capture by
        // value, because they may run after the caller has returned.
        if (onThread()) {
            post([fn] { fn(); });
            return whenDeferred;
        }
        // std::function needs a copyable closure and a promise can only be moved, hence the shared
        // pointer.
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        post([fn, promise] { promise->set_value(fn()); });
        return future.get();
    }

    // Each round runs the queued closures, then handles what the bus has ready, then sleeps until
    // either has more. Closures run in the order they were posted.
    void loop() {
        while (!stopping.load()) {
            std::deque<std::function<void()>> now;
            {
                std::lock_guard lock(mutex);
                // Taking the whole queue lets the closures run without the lock, so they can post
                // more work; that work waits for the next round.
                now.swap(work);
            }
            for (auto& fn : now) fn();
            // sd_bus_process does one step at a time. It has to be called until nothing is left
            // before polling, because messages already read into memory would not make the
            // descriptor ready again.
            while (sd_bus_process(bus, nullptr) > 0) {
            }
            pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake, POLLIN, 0}};
            // The time limit in milliseconds makes the loop look at the stop flag and the bus
            // again even without an event.
            poll(fds, 2, 200);
            if (fds[1].revents & POLLIN) {
                // Reading resets the eventfd; left unread, it would make each later poll return at
                // once.
                std::uint64_t n;
                (void)!::read(wake, &n, sizeof n);
            }
        }
    }

    Device* find(const std::string& address) {
        auto it = devices.find(address);
        return it == devices.end() ? nullptr : it->second.get();
    }

    // Announces new property values on an object. sd-bus calls the getters to fill the signal, so
    // the fields must be updated before this call. The names must be properties their vtable marks
    // as emitting changes.
    void changed(const std::string& path, const char* interface, std::vector<const char*> names) {
        std::vector<char*> list;
        for (auto n : names) list.push_back(const_cast<char*>(n));
        // sd-bus finds the end of the list by this null pointer.
        list.push_back(nullptr);
        sd_bus_emit_properties_changed_strv(bus, path.c_str(), interface, list.data());
    }

    void exportDevice(Device& d);
    void unexportDevice(Device& d);
    void exportGatt(Device& d);
    void unexportGatt(Device& d);
    void disconnect(Device& d, bool byClient);
    void setPowered(bool on);
};

// ---- vtables --------------------------------------------------------------------------------

namespace {

// The signature sd-bus expects of a property getter. userdata is the pointer given when the vtable
// was registered, so each getter must cast to the type its own vtable is registered with.
#define GETTER(NAME) \
    int NAME(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*)

GETTER(adapterAddress) {
    auto* s = static_cast<BlueZSimulator::Impl*>(userdata);
    return sd_bus_message_append_basic(reply, 's', s->options.address.c_str());
}
GETTER(adapterPowered) {
    // sd-bus reads an int for type 'b', so the bool is widened first; a pointer to the bool itself
    // would make it read past the end.
    int v = static_cast<BlueZSimulator::Impl*>(userdata)->powered;
    return sd_bus_message_append_basic(reply, 'b', &v);
}
GETTER(adapterDiscovering) {
    int v = static_cast<BlueZSimulator::Impl*>(userdata)->discovering;
    return sd_bus_message_append_basic(reply, 'b', &v);
}

// Starting twice succeeds, but the signal is sent for the first start alone. The flag is shared by
// all clients, so a stop from one of them ends discovery for the others too.
int startDiscovery(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<BlueZSimulator::Impl*>(userdata);
    if (!s->powered) return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotReady", "Resource Not Ready");
    if (!s->discovering) {
        s->discovering = true;
        s->changed(s->adapterPath, kAdapterInterface, {"Discovering"});
    }
    return sd_bus_reply_method_return(m, "");
}

int stopDiscovery(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<BlueZSimulator::Impl*>(userdata);
    if (!s->discovering) return sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "No discovery started");
    s->discovering = false;
    s->changed(s->adapterPath, kAdapterInterface, {"Discovering"});
    return sd_bus_reply_method_return(m, "");
}

// The filter is accepted and ignored: advertise() reports devices whatever a client asked for.
int setDiscoveryFilter(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// Takes the device off the bus, ending its connection first, but keeps it in the devices map. The
// next advertise() during discovery exports it again under the same path.
int removeDevice(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<BlueZSimulator::Impl*>(userdata);
    const char* path = nullptr;
    if (sd_bus_message_read_basic(m, 'o', &path) < 0 || !path)
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.InvalidArguments", "Invalid arguments");
    for (auto& [address, d] : s->devices)
        if (d->path == path && d->slot) {
            s->unexportDevice(*d);
            return sd_bus_reply_method_return(m, "");
        }
    return sd_bus_reply_method_errorf(m, "org.bluez.Error.DoesNotExist", "Does Not Exist");
}

// sd-bus keeps a pointer to the table rather than a copy, so this table and those below need
// static lifetime.
const sd_bus_vtable kAdapterVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Address", "s", adapterAddress, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Powered", "b", adapterPowered, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Discovering", "b", adapterDiscovering, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("StartDiscovery", "", "", startDiscovery, 0),
    SD_BUS_METHOD("StopDiscovery", "", "", stopDiscovery, 0),
    SD_BUS_METHOD("SetDiscoveryFilter", "a{sv}", "", setDiscoveryFilter, 0),
    SD_BUS_METHOD("RemoveDevice", "o", "", removeDevice, 0),
    SD_BUS_VTABLE_END,
};

GETTER(deviceAddress) { return sd_bus_message_append_basic(reply, 's', static_cast<Device*>(userdata)->address.c_str()); }
GETTER(deviceAdapter) {
    return sd_bus_message_append_basic(reply, 'o', static_cast<Device*>(userdata)->sim->adapterPath.c_str());
}
GETTER(deviceRSSI) {
    std::int16_t v = static_cast<Device*>(userdata)->rssi;
    return sd_bus_message_append_basic(reply, 'n', &v);
}
GETTER(deviceConnected) {
    int v = static_cast<Device*>(userdata)->connected;
    return sd_bus_message_append_basic(reply, 'b', &v);
}
GETTER(deviceResolved) {
    int v = static_cast<Device*>(userdata)->resolved;
    return sd_bus_message_append_basic(reply, 'b', &v);
}
GETTER(deviceUUIDs) { return appendStrings(reply, static_cast<Device*>(userdata)->uuids); }
// Writes a dictionary from UUID text to a variant holding a byte array. Each step runs only if the
// one before succeeded, so a failure leaves the containers open and its code is returned.
GETTER(deviceServiceData) {
    auto* d = static_cast<Device*>(userdata);
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    for (const auto& [key, bytes] : d->serviceData) {
        if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append_basic(reply, 's', key.c_str());
        if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "ay");
        if (r >= 0) r = appendBytes(reply, bytes);
        if (r >= 0) r = sd_bus_message_close_container(reply);
        if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}
// Built like the service data, but keyed by the 16-bit company number that advertise() splits off
// the raw bytes.
GETTER(deviceManufacturerData) {
    auto* d = static_cast<Device*>(userdata);
    int r = sd_bus_message_open_container(reply, 'a', "{qv}");
    for (const auto& [company, bytes] : d->manufacturerData) {
        if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "qv");
        if (r >= 0) r = sd_bus_message_append_basic(reply, 'q', &company);
        if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "ay");
        if (r >= 0) r = appendBytes(reply, bytes);
        if (r >= 0) r = sd_bus_message_close_container(reply);
        if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

// Answers a connect as the daemon would now.
int answerConnect(Device* d, sd_bus_message* m) {
    // The order of the checks matters: power comes first, an existing connection wins over an
    // earlier failure, and a stuck device answers InProgress before connectError is looked at.
    // Thus with an error set, the first connect gets that error and the second gets InProgress,
    // until a client calls Disconnect.
    auto* s = d->sim;
    if (!s->powered) return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotReady", "Resource Not Ready");
    // Connected already: success, and no signal at all.
    if (d->connected) return sd_bus_reply_method_return(m, "");
    if (d->stuck) return sd_bus_reply_method_errorf(m, "org.bluez.Error.InProgress", "In Progress");
    if (d->connectError) {
        d->stuck = true;
        return sd_bus_reply_method_errorf(m, d->connectError->first.c_str(), "%s", d->connectError->second.c_str());
    }
    // Asked only when no error has been set, so setConnectError() overrides the device's own
    // decision.
    if (!d->device->acceptsConnection()) {
        d->stuck = true;
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "Software caused connection abort");
    }
    // The flag is set before the signal so that the getter reports the new value.
    d->connected = true;
    s->changed(d->path, kDeviceInterface, {"Connected"});
    d->device->connected();
    // The services must be on the bus before ServicesResolved turns true, because a client takes
    // that as the moment to look for them. The reply to Connect comes after both.
    s->exportGatt(*d);
    d->resolved = true;
    s->changed(d->path, kDeviceInterface, {"ServicesResolved"});
    return sd_bus_reply_method_return(m, "");
}

int deviceConnect(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* d = static_cast<Device*>(userdata);
    ++d->connects;
    if (d->holdConnects) {
        // Answered when let go; the caller's call stays pending until then.
        d->heldConnects.push_back(sd_bus_message_ref(m));
        // A positive result tells sd-bus that the call is taken care of, so it adds no reply of
        // its own. The reference taken above keeps the message alive until holdConnects() lets it
        // go.
        return 1;
    }
    return answerConnect(d, m);
}

// Ends the stuck state left by a failed connect, so the next Connect is tried afresh. Without a
// connection it still succeeds.
int deviceDisconnect(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* d = static_cast<Device*>(userdata);
    ++d->disconnects;
    d->stuck = false;
    if (d->connected) d->sim->disconnect(*d, true);
    return sd_bus_reply_method_return(m, "");
}

// Alias has no value of its own and shows the address. The properties passed to changed() must
// keep their EMITS_CHANGE flag, or sd-bus refuses to send the signal.
const sd_bus_vtable kDeviceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Address", "s", deviceAddress, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Alias", "s", deviceAddress, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Adapter", "o", deviceAdapter, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("RSSI", "n", deviceRSSI, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("UUIDs", "as", deviceUUIDs, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("ServiceData", "a{sv}", deviceServiceData, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("ManufacturerData", "a{qv}", deviceManufacturerData, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Connected", "b", deviceConnected, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("ServicesResolved", "b", deviceResolved, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("Connect", "", "", deviceConnect, 0),
    SD_BUS_METHOD("Disconnect", "", "", deviceDisconnect, 0),
    SD_BUS_VTABLE_END,
};

GETTER(serviceUUID) { return sd_bus_message_append_basic(reply, 's', fullText(static_cast<Service*>(userdata)->uuid).c_str()); }
GETTER(serviceDevice) {
    return sd_bus_message_append_basic(reply, 'o', static_cast<Service*>(userdata)->device->path.c_str());
}
GETTER(servicePrimary) {
    int v = 1;
    return sd_bus_message_append_basic(reply, 'b', &v);
}

const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", serviceUUID, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Device", "o", serviceDevice, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Primary", "b", servicePrimary, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

GETTER(characteristicUUID) {
    return sd_bus_message_append_basic(reply, 's', fullText(static_cast<Characteristic*>(userdata)->uuid).c_str());
}
GETTER(characteristicService) {
    return sd_bus_message_append_basic(reply, 'o', static_cast<Characteristic*>(userdata)->servicePath.c_str());
}
GETTER(characteristicValue) { return appendBytes(reply, static_cast<Characteristic*>(userdata)->value); }
GETTER(characteristicFlags) { return appendStrings(reply, static_cast<Characteristic*>(userdata)->flags); }
GETTER(characteristicNotifying) {
    int v = static_cast<Characteristic*>(userdata)->notifying;
    return sd_bus_message_append_basic(reply, 'b', &v);
}

// Maps the platform's "not permitted" code to BlueZ's NotPermitted and other errors to Failed. The
// message goes through "%s" so that a percent sign in it is not taken as a format.
int replyError(sd_bus_message* m, const platform::Error& e) {
    const char* name = e.code() == platform::bt::kErrorOperationNotPermitted ? "org.bluez.Error.NotPermitted"
                                                                            : "org.bluez.Error.Failed";
    return sd_bus_reply_method_errorf(m, name, "%s", e.localizedDescription().c_str());
}

// Asks the device for the current value on each call and keeps it for the Value property, without
// a change signal. An error from the device leaves the kept value as it was. The flags are not
// checked here; refusing a read is up to the device.
int readValue(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* c = static_cast<Characteristic*>(userdata);
    auto value = c->device->device->readCharacteristic(c->service, c->uuid);
    if (!value) return replyError(m, value.error());
    c->value = *value;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = appendBytes(reply, c->value);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    // sd_bus_send takes its own reference, and unref accepts null, so this also serves when
    // creating the reply failed.
    sd_bus_message_unref(reply);
    return r;
}

// Reads the bytes and then the options, hands the write to the device, and answers according to
// the type of write. Without a "type" of "command" it counts as a write with response.
int writeValue(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* c = static_cast<Characteristic*>(userdata);
    const void* data = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read_array(m, 'y', &data, &size) < 0)
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.InvalidArguments", "Invalid arguments");
    const auto* p = static_cast<const std::uint8_t*>(data);
    // The array read above belongs to the message, so the bytes are copied for the device.
    const Bytes value(p, p + size);
    // Options: "type" is "command" for a write without response.
    auto type = platform::bt::WriteType::WithResponse;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read_basic(m, 's', &key);
            if (key && std::string(key) == "type" && sd_bus_message_enter_container(m, 'v', "s") > 0) {
                const char* text = nullptr;
                sd_bus_message_read_basic(m, 's', &text);
                if (text && std::string(text) == "command") type = platform::bt::WriteType::WithoutResponse;
                sd_bus_message_exit_container(m);
            } else {
                // The value of an unknown option must be skipped, or the dictionary entry could
                // not be left and the options after it would not be reached.
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
    }
    auto error = c->device->device->writeCharacteristic(c->service, c->uuid, value, type);
    // The device has already been given the write at this point, so a lost confirmation does not
    // undo it. It also hides an error the device returned. Writes without response are not asked
    // about.
    if (type == platform::bt::WriteType::WithResponse && !c->device->device->confirmsWrite(c->service, c->uuid))
        return 1;  // the confirmation is lost: no answer at all
    if (error) return replyError(m, *error);
    return sd_bus_reply_method_return(m, "");
}

// Repeating the current state succeeds without a signal and without telling the device. If the
// device calls notify() from subscriptionChanged(), the value is queued and goes out after this
// reply. The state is kept per characteristic, not per client.
int setNotify(Characteristic* c, sd_bus_message* m, bool on) {
    if (c->notifying != on) {
        c->notifying = on;
        c->device->sim->changed(c->path, kCharacteristicInterface, {"Notifying"});
        c->device->device->subscriptionChanged(c->service, c->uuid, on);
    }
    return sd_bus_reply_method_return(m, "");
}
int startNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return setNotify(static_cast<Characteristic*>(userdata), m, true);
}
int stopNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return setNotify(static_cast<Characteristic*>(userdata), m, false);
}

const sd_bus_vtable kCharacteristicVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", characteristicUUID, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Service", "o", characteristicService, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Value", "ay", characteristicValue, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Flags", "as", characteristicFlags, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Notifying", "b", characteristicNotifying, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("ReadValue", "a{sv}", "ay", readValue, 0),
    SD_BUS_METHOD("WriteValue", "aya{sv}", "", writeValue, 0),
    SD_BUS_METHOD("StartNotify", "", "", startNotify, 0),
    SD_BUS_METHOD("StopNotify", "", "", stopNotify, 0),
    SD_BUS_VTABLE_END,
};

#undef GETTER

}  // namespace

// ---- the simulator's state --------------------------------------------------------------------

void BlueZSimulator::Impl::exportDevice(Device& d) {
    // Exporting twice would register the same path and interface again.
    if (d.slot) return;
    sd_bus_add_object_vtable(bus, &d.slot, d.path.c_str(), kDeviceInterface, kDeviceVtable, &d);
    // The vtable has to be registered first, because sd-bus reads the properties through it to
    // fill the signal. Everything the getters use must be set by now.
    sd_bus_emit_interfaces_added(bus, d.path.c_str(), kDeviceInterface, nullptr);
}

void BlueZSimulator::Impl::unexportDevice(Device& d) {
    // The connection ends while the device is still exported, so its property changes can still be
    // announced.
    if (d.connected) disconnect(d, false);
    if (!d.slot) return;
    sd_bus_emit_interfaces_removed(bus, d.path.c_str(), kDeviceInterface, nullptr);
    // sd_bus_slot_unref returns null, which marks the device as off the bus.
    d.slot = sd_bus_slot_unref(d.slot);
}

// Creates the objects for all services and characteristics the device lists. The first service
// gets /service0010 with /char0011 and /char0012 below it, the second /service0020 with /char0021.
// The same list in the same order thus gives the same paths on each connect.
void BlueZSimulator::Impl::exportGatt(Device& d) {
    int serviceNumber = 0;
    for (const auto& spec : d.device->gattServices()) {
        auto service = std::make_unique<Service>();
        service->device = &d;
        char name[32];
        std::snprintf(name, sizeof name, "/service%04x", ++serviceNumber * 0x10);
        service->path = d.path + name;
        service->uuid = spec.uuid;
        sd_bus_add_object_vtable(bus, &service->slot, service->path.c_str(), kServiceInterface, kServiceVtable,
                                 service.get());
        sd_bus_emit_interfaces_added(bus, service->path.c_str(), kServiceInterface, nullptr);
        int characteristicNumber = 0;
        for (const auto& cs : spec.characteristics) {
            auto c = std::make_unique<Characteristic>();
            // Filled in completely before registration, as the added signal below already reads
            // these properties.
            c->device = &d;
            std::snprintf(name, sizeof name, "/char%04x", serviceNumber * 0x10 + ++characteristicNumber);
            c->path = service->path + name;
            c->servicePath = service->path;
            c->service = spec.uuid;
            c->uuid = cs.uuid;
            c->flags = flagsOf(cs.properties);
            sd_bus_add_object_vtable(bus, &c->slot, c->path.c_str(), kCharacteristicInterface, kCharacteristicVtable,
                                     c.get());
            sd_bus_emit_interfaces_added(bus, c->path.c_str(), kCharacteristicInterface, nullptr);
            // Moving the unique_ptr into the list leaves the object where it is, so the userdata
            // pointer sd-bus holds stays valid.
            d.characteristics.push_back(std::move(c));
        }
        d.services.push_back(std::move(service));
    }
}

// Characteristics go before the services whose paths contain them. Each slot is released before
// clear() frees the object it points to; the other way round, a client call could reach freed
// memory.
void BlueZSimulator::Impl::unexportGatt(Device& d) {
    for (auto& c : d.characteristics) {
        sd_bus_emit_interfaces_removed(bus, c->path.c_str(), kCharacteristicInterface, nullptr);
        sd_bus_slot_unref(c->slot);
    }
    for (auto& s : d.services) {
        sd_bus_emit_interfaces_removed(bus, s->path.c_str(), kServiceInterface, nullptr);
        sd_bus_slot_unref(s->slot);
    }
    d.characteristics.clear();
    d.services.clear();
}

void BlueZSimulator::Impl::disconnect(Device& d, bool) {
    // Makes repeated calls harmless: a power-off, a removal and a dropped link can each come here
    // for a device that is not connected.
    if (!d.connected) return;
    // Both flags change before the signal so that the getters report the new state.
    d.connected = false;
    d.resolved = false;
    // Subscriptions end with the characteristic objects, without subscriptionChanged() being
    // called. After a new connect, clients must call StartNotify again.
    unexportGatt(d);
    changed(d.path, kDeviceInterface, {"ServicesResolved", "Connected"});
    // The device hears of it last. Calls it makes back into the simulator are queued, so they find
    // the disconnect complete.
    d.device->disconnected();
}

// Powering off ends the connections and discovery before Powered itself is announced. Devices stay
// on the bus, and powering on again restores neither connections nor discovery. Setting the
// current state does nothing.
void BlueZSimulator::Impl::setPowered(bool on) {
    if (powered == on) return;
    powered = on;
    if (!on) {
        for (auto& [address, d] : devices) disconnect(*d, false);
        if (discovering) {
            discovering = false;
            changed(adapterPath, kAdapterInterface, {"Discovering"});
        }
    }
    changed(adapterPath, kAdapterInterface, {"Powered"});
}

// ---- the public side ------------------------------------------------------------------------------

BlueZSimulator::BlueZSimulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BlueZSimulator::~BlueZSimulator() {
    // Set before the write, so the loop finds the flag when it wakes.
    impl_->stopping.store(true);
    const std::uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
    // From here on no other thread uses the bus or the devices, and they can be taken apart here.
    if (impl_->thread.joinable()) impl_->thread.join();
    // The slots are released while the bus still exists. No removal signals are sent and the
    // devices get no disconnected() call; clients just see the name leave the bus.
    for (auto& [address, d] : impl_->devices) {
        for (auto& c : d->characteristics) sd_bus_slot_unref(c->slot);
        for (auto& s : d->services) sd_bus_slot_unref(s->slot);
        sd_bus_slot_unref(d->slot);
    }
    sd_bus_slot_unref(impl_->adapterSlot);
    sd_bus_slot_unref(impl_->managerSlot);
    sd_bus_flush_close_unref(impl_->bus);
    ::close(impl_->wake);
}

// Returns null when a step fails. r carries the first error, and the steps after it are skipped.
// Everything is set up on the caller's thread before the loop starts, as an sd-bus connection must
// not be used from two threads at once.
std::unique_ptr<BlueZSimulator> BlueZSimulator::start(const std::string& busAddress, Options options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->powered = options.powered;
    impl->adapterPath = "/org/bluez/" + options.adapter;
    int r = sd_bus_new(&impl->bus);
    if (r >= 0) r = sd_bus_set_address(impl->bus, busAddress.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(impl->bus, 1);
    if (r >= 0) r = sd_bus_start(impl->bus);
    // An object manager at the root lets clients list every object below it, and is what allows
    // the added and removed signals to be sent.
    if (r >= 0) r = sd_bus_add_object_manager(impl->bus, &impl->managerSlot, "/");
    if (r >= 0)
        r = sd_bus_add_object_vtable(impl->bus, &impl->adapterSlot, impl->adapterPath.c_str(), kAdapterInterface,
                                     kAdapterVtable, impl.get());
    // The name is requested last, so a client that waits for it finds the adapter in place. With
    // no flags given, the request fails if another process owns the name, and start() then returns
    // null.
    if (r >= 0) r = sd_bus_request_name(impl->bus, "org.bluez", 0);
    if (r < 0) {
        sd_bus_slot_unref(impl->adapterSlot);
        sd_bus_slot_unref(impl->managerSlot);
        if (impl->bus) sd_bus_flush_close_unref(impl->bus);
        return nullptr;
    }
    // Non-blocking, so the loop's read cannot hang. It is created after the last step that returns
    // early, so those paths have no descriptor to close.
    impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Impl* raw = impl.get();
    // The thread uses the plain pointer; moving the unique_ptr below does not move the Impl.
    impl->thread = std::thread([raw] { raw->loop(); });
    return std::unique_ptr<BlueZSimulator>(new BlueZSimulator(std::move(impl)));
}

std::string BlueZSimulator::addDevice(const std::string& address, std::shared_ptr<platform::bt::SimulatedDevice> device,
                                      std::int16_t rssi) {
    std::string path = impl_->adapterPath + "/dev_";
    // With adapter "hci0", the address "aa:bb:cc:dd:ee:01" gives
    // "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01". The map is keyed by the address as given, so later
    // calls must spell it the same way.
    for (char c : address) path.push_back(c == ':' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    Impl* s = impl_.get();
    s->run<bool>([s, address, device, rssi, path] {
        auto d = std::make_unique<Device>();
        d->sim = s;
        d->address = address;
        d->path = path;
        d->device = device;
        d->rssi = rssi;
        // This makes the device known to the simulator but not to clients; it goes on the bus with
        // its first advertise().
        s->devices[address] = std::move(d);
        return true;
    }, true);
    return path;
}

void BlueZSimulator::removeDevice(const std::string& address) {
    Impl* s = impl_.get();
    s->run<bool>([s, address] {
        if (auto* d = s->find(address)) {
            // The vtable points to the Device, so it has to come off the bus before erase() frees
            // it. Connects still held are released without an answer.
            s->unexportDevice(*d);
            s->devices.erase(address);
        }
        return true;
    }, true);
}

// Shows the device's next advertisement to clients. Returns false, without using one up, if the
// address is unknown, the adapter is off or no client has started discovery.
bool BlueZSimulator::advertise(const std::string& address) {
    Impl* s = impl_.get();
    return s->run<bool>([s, address] {
        auto* d = s->find(address);
        if (!d || !s->powered || !s->discovering) return false;
        const auto data = d->device->nextAdvertisement();
        // Each advertisement replaces the previous data rather than adding to it.
        d->serviceData.clear();
        for (const auto& [uuid, bytes] : data.serviceData) d->serviceData.emplace_back(fullText(uuid), bytes);
        d->uuids.clear();
        for (const auto& uuid : data.serviceUUIDs) d->uuids.push_back(fullText(uuid));
        d->manufacturerData.clear();
        // The first two bytes are the company number, low byte first: 34 12 AA gives key 0x1234
        // with the single byte AA. With fewer than two bytes there is no number, and the property
        // stays empty.
        if (data.manufacturerData && data.manufacturerData->size() >= 2) {
            const auto& m = *data.manufacturerData;
            d->manufacturerData.emplace_back(static_cast<std::uint16_t>(m[0] | (m[1] << 8)), Bytes(m.begin() + 2, m.end()));
        }
        // On the first sighting the added signal carries all properties; after that the changed
        // ones are announced on the existing object.
        if (!d->slot) s->exportDevice(*d);
        else s->changed(d->path, kDeviceInterface, {"RSSI", "ServiceData", "ManufacturerData", "UUIDs"});
        return true;
    }, true);
}

// Delivers a value as a change of the Value property. Returns false if the device is not connected
// or no matching characteristic has notifications on, and nothing is sent then.
bool BlueZSimulator::notify(const std::string& address, const UUID& service, const UUID& characteristic,
                            const Bytes& value) {
    Impl* s = impl_.get();
    return s->run<bool>([s, address, service, characteristic, value] {
        auto* d = s->find(address);
        if (!d || !d->connected) return false;
        for (auto& c : d->characteristics) {
            if (!(c->service == service) || !(c->uuid == characteristic) || !c->notifying) continue;
            c->value = value;
            s->changed(c->path, kCharacteristicInterface, {"Value"});
            return true;
        }
        return false;
    }, true);
}

// Ends the link from the device's side: the device stays on the bus and the count of Disconnect
// calls does not change.
void BlueZSimulator::dropConnection(const std::string& address) {
    Impl* s = impl_.get();
    s->run<bool>([s, address] {
        if (auto* d = s->find(address)) s->disconnect(*d, false);
        return true;
    }, true);
}

void BlueZSimulator::setPowered(bool powered) {
    Impl* s = impl_.get();
    s->run<bool>([s, powered] {
        s->setPowered(powered);
        return true;
    }, true);
}

void BlueZSimulator::setConnectError(const std::string& address,
                                     std::optional<std::pair<std::string, std::string>> error) {
    Impl* s = impl_.get();
    s->run<bool>([s, address, error] {
        // Applies to later connects. Clearing the error does not end a stuck state from an earlier
        // failure; that takes a Disconnect from the client.
        if (auto* d = s->find(address)) d->connectError = error;
        return true;
    }, true);
}

// While hold is on, Connect calls are counted but left unanswered. Turning it off answers them in
// order of arrival by the state of that moment: of two held calls the first connects, and the
// second finds the device connected and just succeeds.
void BlueZSimulator::holdConnects(const std::string& address, bool hold) {
    Impl* s = impl_.get();
    s->run<bool>([s, address, hold] {
        auto* d = s->find(address);
        if (!d) return false;
        d->holdConnects = hold;
        if (hold) return true;
        // Emptying the list first keeps the Device destructor from releasing the same messages
        // again.
        auto held = std::move(d->heldConnects);
        d->heldConnects.clear();
        for (auto* m : held) {
            answerConnect(d, m);
            sd_bus_message_unref(m);
        }
        return true;
    }, true);
}

// Waits behind work posted earlier, so it reflects the calls made before it. From a device's
// callback it cannot wait and returns false whatever the state; the queries below likewise return
// their fallback there.
bool BlueZSimulator::isDiscovering() const {
    Impl* s = impl_.get();
    return s->run<bool>([s] { return s->discovering; }, false);
}

bool BlueZSimulator::isConnected(const std::string& address) const {
    Impl* s = impl_.get();
    return s->run<bool>([s, address] {
        auto* d = s->find(address);
        return d && d->connected;
    }, false);
}

int BlueZSimulator::connectCalls(const std::string& address) const {
    Impl* s = impl_.get();
    return s->run<int>([s, address] {
        auto* d = s->find(address);
        // An unknown address counts as zero calls, so a misspelt one looks like a device nobody
        // connected to.
        return d ? d->connects : 0;
    }, 0);
}

int BlueZSimulator::disconnectCalls(const std::string& address) const {
    Impl* s = impl_.get();
    return s->run<int>([s, address] {
        auto* d = s->find(address);
        return d ? d->disconnects : 0;
    }, 0);
}

// Gives the path whether or not the device is on the bus yet, and an empty string for an unknown
// address.
std::string BlueZSimulator::devicePath(const std::string& address) const {
    Impl* s = impl_.get();
    return s->run<std::string>([s, address] {
        auto* d = s->find(address);
        return d ? d->path : std::string();
    }, std::string());
}

}  // namespace bluezsim
