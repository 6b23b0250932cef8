/*
 * Turns the position updates of a GeoClue client object on D-Bus into delegate calls on the main
 * run loop. Starting updates gets a client from the manager, or reuses the one already known,
 * starts it and reads its current location; later locations come with signals and take the same
 * path through Impl::deliver. The provider and the bus callbacks share one Impl, whose run number
 * ties an answer to the start that asked for it. Errors on the way to a started client go through
 * Impl::fail, which ends the run and tells the delegate.
 */
#include "platform/GeoClueLocationProvider.h"

#include <cstdlib>
#include <mutex>

#include "platform/Clock.h"
#include "platform/DBus.h"
#include "platform/RunLoop.h"

namespace platform {

namespace {

// The match rule in startUpdatingLocation spells out this name and the client interface again as
// text, so a change here must be made there too.
constexpr const char* kService = "org.freedesktop.GeoClue2";
constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* kManager = "org.freedesktop.GeoClue2.Manager";
constexpr const char* kClient = "org.freedesktop.GeoClue2.Client";
constexpr const char* kLocation = "org.freedesktop.GeoClue2.Location";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// The daemon's most exact accuracy level.
constexpr std::uint32_t kAccuracyExact = 8;
// Bounds the one read that makes its caller wait, in locationServicesEnabled.
constexpr double kReadTimeout = 2.0;

}  // namespace

struct GeoClueLocationProvider::Impl {
    // The bus and the desktop id are set in connect before the Impl is shared, and are read
    // without the mutex.
    std::shared_ptr<dbus::Bus> bus;
    std::string desktopId;

    // Guards the fields below. It is let go before each bus call and before post, which takes it
    // itself and would otherwise deadlock.
    mutable std::mutex mutex;
    std::weak_ptr<Delegate> delegate;
    std::string client;        // the daemon's client object, once made
    std::uint64_t match = 0;   // its LocationUpdated signals
    std::uint64_t run = 0;     // counts starts and stops: late answers of an earlier run are dropped
    bool updating = false;
    bool refused = false;

    // Both parts are needed: after start, stop, start the run is 3, so an answer asked for in run
    // 1 is dropped although updates are on again.
    bool current(std::uint64_t r) const {
        std::lock_guard lock(mutex);
        return updating && run == r;
    }

    // The delegate is picked when the event is queued and locked only when it runs, so one
    // destroyed in between is skipped. The event runs without the mutex held, which lets a
    // delegate start or stop updates from inside its callback.
    void post(std::function<void(Delegate&)> event) {
        std::weak_ptr<Delegate> target;
        {
            std::lock_guard lock(mutex);
            target = delegate;
        }
        RunLoop::main()->post([target, event = std::move(event)] {
            if (auto d = target.lock()) event(*d);
        });
    }

    void fail(std::uint64_t r, const Error& cause) {
        const std::string name = cause.userInfo().getString("name").value_or("");
        Value info = Value::dictionary();
        info.set(Error::kLocalizedDescriptionKey, Value(cause.localizedDescription()));
        std::int64_t code = kErrorUnavailable;
        {
            std::lock_guard lock(mutex);
            // Checked and cleared under one lock, so a run reports at most one failure, and none
            // once it has been stopped.
            if (run != r || !updating) return;
            updating = false;
            if (name == "org.freedesktop.DBus.Error.AccessDenied") {
                // Refused: from now on the service counts as switched off,
                // and this request ends as it would have then.
                refused = true;
                code = kErrorServicesOff;
            }
        }
        Error error(kErrorDomain, code, std::move(info));
        post([error](Delegate& d) { d.locationProviderDidFail(error); });
    }

    // A location object of the daemon, read and told as a fix. One whose
    // values are missing or of the wrong type is told as an invalid fix.
    void deliver(std::uint64_t r, const std::string& path) {
        // There is no location object to read here, so the delegate hears nothing rather than
        // getting an invalid fix.
        if (path.empty() || path == "/") return;
        auto self = this;
        bus->getAll(kService, path, kLocation, [self, r](Result<dbus::Properties> props) {
            // Checked when the answer arrives, since updates may have been stopped while the read
            // was under way.
            if (!self->current(r)) return;
            Location fix;
            fix.timestamp = now();
            if (props) {
                auto number = [&](const char* key) -> std::optional<double> {
                    auto it = props->find(key);
                    return it == props->end() ? std::nullopt : it->second.asDouble();
                };
                auto latitude = number("Latitude");
                auto longitude = number("Longitude");
                auto accuracy = number("Accuracy");
                // The three values are taken together or not at all. A negative or NaN accuracy
                // fails the comparison and leaves the fix with its defaults.
                if (latitude && longitude && accuracy && *accuracy >= 0) {
                    fix.latitude = *latitude;
                    fix.longitude = *longitude;
                    fix.horizontalAccuracy = *accuracy;
                }
                // Timestamp: (seconds, microseconds) since 1970.
                if (auto it = props->find("Timestamp"); it != props->end()) {
                    const auto& t = it->second.unwrapped();
                    // For example (1700000000, 250000) gives 1700000000.25. With any other shape
                    // the time of arrival set above stays.
                    if (t.signature() == "(tt)" && t.items().size() == 2 && t.items()[0].asUInt() &&
                        t.items()[1].asUInt())
                        fix.timestamp = static_cast<double>(*t.items()[0].asUInt()) +
                                        static_cast<double>(*t.items()[1].asUInt()) / 1e6;
                }
            }
            self->post([fix](Delegate& d) { d.locationProviderDidUpdate(fix); });
        });
    }
};

GeoClueLocationProvider::GeoClueLocationProvider(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

GeoClueLocationProvider::~GeoClueLocationProvider() {
    // Comes before the close because it may still have to send Stop over this bus.
    stopUpdatingLocation();
    impl_->bus->close();
}

std::shared_ptr<GeoClueLocationProvider> GeoClueLocationProvider::connect(const std::string& busAddress,
                                                                          const std::string& desktopId) {
    auto bus = busAddress.empty() ? dbus::Bus::system() : dbus::Bus::atAddress(busAddress);
    if (!bus || !(*bus)->hasOwner(kService)) return nullptr;
    auto impl = std::make_shared<Impl>();
    impl->bus = *bus;
    impl->desktopId = desktopId;
    return std::make_shared<GeoClueLocationProvider>(std::move(impl));
}

std::shared_ptr<GeoClueLocationProvider> GeoClueLocationProvider::system() {
    // Looked up once per process, and a null result is kept as well: a daemon that appears later
    // is not found through this method.
    static const std::shared_ptr<GeoClueLocationProvider> provider = []() -> std::shared_ptr<GeoClueLocationProvider> {
        // Unset, empty and "0" leave the lookup on; any other value, even "false", turns it off.
        if (const char* off = std::getenv("OMBRIK_NO_SYSTEM_SERVICES"); off && *off && std::string(off) != "0")
            return nullptr;
        return connect();
    }();
    return provider;
}

bool GeoClueLocationProvider::locationServicesEnabled() const {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->refused) return false;
    }
    // Asked of the daemon each time: the user may switch it off meanwhile.
    auto level = impl_->bus->getProperty(kService, kManagerPath, kManager, "AvailableAccuracyLevel", kReadTimeout);
    if (!level) {
        // A daemon that doesn't tell its level still serves; one that is gone doesn't.
        const std::string name = level.error().userInfo().getString("name").value_or("");
        // An error answered by the daemon itself counts as on, except for the two names that say
        // nobody owns the service. Errors with another code count as off.
        return level.error().code() == dbus::kErrorRemote && name != "org.freedesktop.DBus.Error.ServiceUnknown" &&
               name != "org.freedesktop.DBus.Error.NameHasNoOwner";
    }
    // Level 0 means no accuracy is offered; a value that is not an unsigned integer is treated the
    // same way.
    return level->asUInt().value_or(0) > 0;
}

void GeoClueLocationProvider::setDelegate(std::weak_ptr<Delegate> delegate) {
    std::lock_guard lock(impl_->mutex);
    impl_->delegate = std::move(delegate);
}

void GeoClueLocationProvider::startUpdatingLocation() {
    std::uint64_t r;
    std::string client;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->updating) return;
        impl_->updating = true;
        r = ++impl_->run;
        client = impl_->client;
    }
    auto impl = impl_;
    // Start (the client is set up once): the location it may already hold
    // is the first fix.
    auto start = [impl, r](const std::string& path) {
        // Location is read only after Start has succeeded. If that read fails, nothing is reported
        // and the run goes on, waiting for signals.
        impl->bus->call(kService, path, kClient, "Start", {}, [impl, r, path](Result<dbus::Message> started) {
            if (!started) return impl->fail(r, started.error());
            impl->bus->call(kService, path, kProperties, "Get",
                            {dbus::Arg::string(kClient), dbus::Arg::string("Location")},
                            [impl, r](Result<dbus::Message> reply) {
                                if (reply && !reply->args.empty())
                                    impl->deliver(r, reply->args[0].asObjectPath().value_or("/"));
                            });
        });
    };
    if (!client.empty()) return start(client);
    impl->bus->call(kService, kManagerPath, kManager, "GetClient", {}, [impl, r, start](Result<dbus::Message> reply) {
        if (!reply) return impl->fail(r, reply.error());
        auto path = reply->args.empty() ? std::nullopt : reply->args[0].asObjectPath();
        if (!path || path->empty() || *path == "/") {
            Value info = Value::dictionary();
            info.set("name", Value("org.freedesktop.DBus.Error.InvalidArgs"));
            // Goes through fail like an error from the bus; as its name is not AccessDenied, the
            // delegate gets kErrorUnavailable and the service is not marked as refused.
            return impl->fail(r, Error(dbus::kErrorDomain, dbus::kErrorBadReply, std::move(info)));
        }
        const std::string p = *path;
        const std::string rule = "type='signal',sender='org.freedesktop.GeoClue2',interface='"
                                 "org.freedesktop.GeoClue2.Client',member='LocationUpdated',path='" + p + "'";
        // Weak because the Impl owns the bus and the bus keeps this callback: a strong pointer
        // would keep both alive for good.
        std::weak_ptr<Impl> weak = impl;
        const auto match = impl->bus->addMatch(rule, [weak](const dbus::Message& m) {
            auto self = weak.lock();
            if (!self) return;
            std::uint64_t current;
            {
                std::lock_guard lock(self->mutex);
                // The match outlives the run that added it, so the run is read per signal; the
                // captured r would make deliver drop every fix after a restart. Signals that
                // arrive while stopped are still dropped there.
                current = self->run;
            }
            // (o old, o new); anything else is refused.
            if (m.args.size() != 2) return;
            if (auto next = m.args[1].asObjectPath()) self->deliver(current, *next);
        });
        {
            std::lock_guard lock(impl->mutex);
            impl->client = p;
            impl->match = match;
        }
        // Both properties are sent ahead of Start, and D-Bus keeps the order of messages between
        // two peers, so their answers need not be awaited. The values are wrapped in variants
        // because Properties.Set takes one.
        impl->bus->call(kService, p, kProperties, "Set",
                        {dbus::Arg::string(kClient), dbus::Arg::string("DesktopId"),
                         dbus::Arg::variant(dbus::Arg::string(impl->desktopId))},
                        [](Result<dbus::Message>) {});
        impl->bus->call(kService, p, kProperties, "Set",
                        {dbus::Arg::string(kClient), dbus::Arg::string("RequestedAccuracyLevel"),
                         dbus::Arg::variant(dbus::Arg::uint32(kAccuracyExact))},
                        [](Result<dbus::Message>) {});
        start(p);
    });
}

void GeoClueLocationProvider::stopUpdatingLocation() {
    std::string client;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->updating) return;
        impl_->updating = false;
        // Makes answers still under way stale. Events already posted to the main loop are not
        // checked again and can still reach the delegate after this returns.
        ++impl_->run;
        client = impl_->client;
    }
    if (!client.empty()) impl_->bus->call(kService, client, kClient, "Stop", {}, [](Result<dbus::Message>) {});
}

}  // namespace platform
