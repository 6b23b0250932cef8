// The location service of the system's GeoClue daemon, against a dbusmock
// daemon on a private bus: a client set up and started, fixes from
// LocationUpdated, the service switched off or refusing, and location
// objects with missing, mistyped or vanished values.

#include <gtest/gtest.h>

#include <vector>

#include "platform/DBus.h"
#include "platform/GeoClueLocationProvider.h"
#include "testing/ManualTime.h"
#include "testing/PrivateBus.h"

using platform::dbus::Arg;

namespace {

constexpr const char* kService = "org.freedesktop.GeoClue2";
constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* kManager = "org.freedesktop.GeoClue2.Manager";
constexpr const char* kClientPath = "/org/freedesktop/GeoClue2/Client/1";
constexpr const char* kClient = "org.freedesktop.GeoClue2.Client";
constexpr const char* kLocation = "org.freedesktop.GeoClue2.Location";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

// Keeps a copy of each callback's value in order of arrival, so tests can count fixes and failures
// as well as read them.
class Recorder : public platform::LocationProvider::Delegate {
public:
    std::vector<platform::Location> fixes;
    std::vector<platform::Error> failures;
    void locationProviderDidUpdate(const platform::Location& location) override { fixes.push_back(location); }
    void locationProviderDidFail(const platform::Error& error) override { failures.push_back(error); }
};

// One entry of the mock's method table: name, input signature, output signature and the Python
// code the mock runs on a call. The four strings must match the "(ssss)" element type of the
// arrays they go into.
Arg method(const char* name, const char* in, const char* out, const char* code) {
    return Arg::structure({Arg::string(name), Arg::string(in), Arg::string(out), Arg::string(code)});
}

// Two parties talk to the mock daemon: control, which shapes it and makes it emit signals, and the
// provider under test. startDaemon has to come first in a test, since control, provider and
// recorder are null until it has run.
class GeoClueTest : public ::testing::Test {
protected:
    // The daemon, with the accuracy it offers and what its client's Start does.
    void startDaemon(std::uint32_t available, const char* startCode = "") {
        std::string why;
        if (!bus.start(&why)) GTEST_SKIP() << why;
        if (!bus.startMock({"--system", kService, kManagerPath, kManager}, kService, &why)) GTEST_SKIP() << why;
        auto made = platform::dbus::Bus::atAddress(bus.address());
        ASSERT_TRUE(made);
        control = *made;
        ASSERT_TRUE(call(kManagerPath, kMock, "AddProperty",
                         {Arg::string(kManager), Arg::string("AvailableAccuracyLevel"), Arg::variant(Arg::uint32(available))}));
        // The mock returns whatever its code assigns to ret, here the client's object path,
        // declared by the output signature "o".
        ASSERT_TRUE(call(kManagerPath, kMock, "AddMethod",
                         {Arg::string(kManager), Arg::string("GetClient"), Arg::string(""), Arg::string("o"),
                          Arg::string(std::string("ret = dbus.ObjectPath('") + kClientPath + "')")}));
        // The accuracy starts at 0 and the desktop id empty, so other values seen later were
        // written by the provider. startCode runs when Start is called: empty means success, a
        // raise becomes an error reply.
        ASSERT_TRUE(call(kManagerPath, kMock, "AddObject",
                         {Arg::string(kClientPath), Arg::string(kClient),
                          Arg::propertyDict({{"DesktopId", Arg::string("")},
                                             {"RequestedAccuracyLevel", Arg::uint32(0)},
                                             {"Location", Arg::objectPath("/")},
                                             {"Active", Arg::boolean(false)}}),
                          Arg::array("(ssss)", {method("Start", "", "", startCode), method("Stop", "", "", "")})}));
        // Connecting comes after the manager's property, GetClient and the client object are in
        // place, so the provider never meets a half-built daemon.
        provider = platform::GeoClueLocationProvider::connect(bus.address(), "ombrik-test");
        ASSERT_TRUE(provider);
        recorder = std::make_shared<Recorder>();
        provider->setDelegate(recorder);
    }

    // Blocks until the mock has answered, so a change to the daemon is in effect before the next
    // step of the test.
    platform::Result<platform::dbus::Message> call(const std::string& path, const std::string& interface,
                                                   const std::string& member, std::vector<Arg> args) {
        return control->callAndWait(kService, path, interface, member, std::move(args), 10.0);
    }

    // A location object and the client's signal naming it.
    void updateTo(const std::string& path, std::vector<std::pair<std::string, Arg>> props) {
        // The object is added before the signal, because the signal carries only a path and the
        // values have to be read from the object.
        ASSERT_TRUE(call(kManagerPath, kMock, "AddObject",
                         {Arg::string(path), Arg::string(kLocation), Arg::propertyDict(std::move(props)),
                          Arg::array("(ssss)", {})}));
        signal(path);
    }
    // LocationUpdated carries the old and the new path. The old one is "/" throughout; only the
    // new one varies. Called by itself, this can name an object that was never added.
    void signal(const std::string& path) {
        ASSERT_TRUE(call(kClientPath, kMock, "EmitSignal",
                         {Arg::string(kClient), Arg::string("LocationUpdated"), Arg::string("oo"),
                          Arg::array("v", {Arg::variant(Arg::objectPath("/")), Arg::variant(Arg::objectPath(path))})}));
    }

    // Runs the main loop until the condition holds, and gives false if the time runs out first,
    // which is why callers assert the result.
    bool waitFor(const std::function<bool()>& done) { return time.runMainUntil(done, 10.0); }

    // Members are destroyed in reverse order, so the fixture lets go of the provider and the
    // control connection before the bus goes away.
    ombrik::test::ManualTime time;
    ombrik::test::PrivateBus bus;
    std::shared_ptr<platform::dbus::Bus> control;
    std::shared_ptr<platform::GeoClueLocationProvider> provider;
    std::shared_ptr<Recorder> recorder;
};

TEST_F(GeoClueTest, AStartedClientTellsEachLocation) {
    startDaemon(8);
    EXPECT_TRUE(provider->locationServicesEnabled());
    provider->startUpdatingLocation();
    // The client is set up through calls to the daemon, so the test polls until the mock's 0 has
    // become the 8 offered by startDaemon.
    ASSERT_TRUE(waitFor([&] {
        auto level = control->getProperty(kService, kClientPath, kClient, "RequestedAccuracyLevel");
        return level && level->asUInt() == 8u;
    }));
    // Read without another wait, so the provider has to set the desktop id no later than the
    // accuracy.
    EXPECT_EQ(control->getProperty(kService, kClientPath, kClient, "DesktopId")->asString(), "ombrik-test");

    updateTo("/org/freedesktop/GeoClue2/Location/1",
             {{"Latitude", Arg::dbl(31.23)}, {"Longitude", Arg::dbl(121.47)}, {"Accuracy", Arg::dbl(45.0)},
              {"Timestamp", Arg::structure({Arg::uint64(1700000001), Arg::uint64(500000)})}});
    ASSERT_TRUE(waitFor([&] { return recorder->fixes.size() == 1; }));
    const auto& fix = recorder->fixes[0];
    EXPECT_DOUBLE_EQ(fix.latitude, 31.23);
    EXPECT_DOUBLE_EQ(fix.longitude, 121.47);
    EXPECT_DOUBLE_EQ(fix.horizontalAccuracy, 45.0);
    // The timestamp is a pair of seconds and microseconds: 1700000001 and 500000 make
    // 1700000001.5.
    EXPECT_DOUBLE_EQ(fix.timestamp, 1700000001.5);

    // Stopped: later signals tell nothing.
    provider->stopUpdatingLocation();
    updateTo("/org/freedesktop/GeoClue2/Location/2", {{"Latitude", Arg::dbl(1)}, {"Longitude", Arg::dbl(2)},
                                                      {"Accuracy", Arg::dbl(10)}});
    // The condition never holds, so the loop runs its full time and a stray fix could still
    // arrive. Waiting for a count of 1 would return at once.
    time.runMainUntil([] { return false; }, 0.3);
    EXPECT_EQ(recorder->fixes.size(), 1u);
    EXPECT_TRUE(recorder->failures.empty());
}

TEST_F(GeoClueTest, OffWhenTheDaemonOffersNoAccuracy) {
    startDaemon(0);
    EXPECT_FALSE(provider->locationServicesEnabled());
}

TEST_F(GeoClueTest, ARefusalIsTheServiceSwitchedOff) {
    // The raised exception reaches the provider as an AccessDenied error in reply to Start.
    startDaemon(8, "raise dbus.exceptions.DBusException('no', name='org.freedesktop.DBus.Error.AccessDenied')");
    ASSERT_TRUE(provider->locationServicesEnabled());
    provider->startUpdatingLocation();
    ASSERT_TRUE(waitFor([&] { return recorder->failures.size() == 1; }));
    EXPECT_EQ(recorder->failures[0].code(), platform::GeoClueLocationProvider::kErrorServicesOff);
    // The mock still offers accuracy 8, so this answer comes from the provider remembering the
    // refusal.
    EXPECT_FALSE(provider->locationServicesEnabled());
}

TEST_F(GeoClueTest, MissingMistypedAndVanishedLocationsAreInvalidFixes) {
    startDaemon(8);
    provider->startUpdatingLocation();
    ASSERT_TRUE(waitFor([&] {
        // Despite its name, active holds the requested accuracy level, the same sign of a finished
        // setup as in the first test.
        auto active = control->getProperty(kService, kClientPath, kClient, "RequestedAccuracyLevel");
        return active && active->asUInt() == 8u;
    }));
    // Latitude as text, no accuracy, a location object that isn't there.
    updateTo("/org/freedesktop/GeoClue2/Location/1", {{"Latitude", Arg::string("31.2")}, {"Longitude", Arg::dbl(1)},
                                                      {"Accuracy", Arg::dbl(5)}});
    updateTo("/org/freedesktop/GeoClue2/Location/2", {{"Latitude", Arg::dbl(1)}, {"Longitude", Arg::dbl(1)}});
    signal("/org/freedesktop/GeoClue2/Location/gone");
    // A signal of the wrong shape is refused.
    ASSERT_TRUE(call(kClientPath, kMock, "EmitSignal",
                     {Arg::string(kClient), Arg::string("LocationUpdated"), Arg::string("s"),
                      Arg::array("v", {Arg::variant(Arg::string("x"))})}));
    // Three well-formed signals give three fixes, even though none of their locations is usable.
    // The fourth, with one string instead of two paths, adds nothing.
    ASSERT_TRUE(waitFor([&] { return recorder->fixes.size() == 3; }));
    // A negative accuracy marks a fix as invalid; bad locations are told this way and not as
    // failures.
    for (const auto& fix : recorder->fixes) EXPECT_LT(fix.horizontalAccuracy, 0);
    // The third fix can arrive before the malformed signal has been handled, so the loop runs on
    // before the count is checked again.
    time.runMainUntil([] { return false; }, 0.3);
    EXPECT_EQ(recorder->fixes.size(), 3u);
}

TEST(GeoClueAbsentTest, NoDaemonNoProvider) {
    ombrik::test::PrivateBus bus;
    std::string why;
    if (!bus.start(&why)) GTEST_SKIP() << why;
    // The bus runs but nobody owns the service name, so connect gives a null pointer instead of a
    // provider that would fail later.
    EXPECT_FALSE(platform::GeoClueLocationProvider::connect(bus.address()));
}

}  // namespace
