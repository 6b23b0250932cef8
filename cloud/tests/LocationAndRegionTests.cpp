// The location manager's state machine on a scripted location provider and
// the manual clock, and the server region manager with its cache.
#include <gtest/gtest.h>

#include "cloud/QZCountryManager.h"
#include "cloud/QZLocationManager.h"
#include "cloud/QZPlistCacheEngine.h"
#include "core/QZCoreContext.h"
#include "platform/DeviceFacts.h"
#include "platform/LocationProvider.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "testing/ManualTime.h"
#include "testing/Sandbox.h"

namespace {

using platform::Location;

// Drives the location manager and the region manager with scripted fixes, errors and geocoding
// replies, on a clock the test moves by hand. One base fixture serves both groups of tests under
// two names. A location test starts a request, delivers a fix or an error, lets the clock and loop
// settle and reads what the callbacks left in this struct, where one counter covers success and
// failure together, so 1 means a single outcome. The region tests also poll the cache until a
// saved code turns up.
struct LocateOutcome {
    int calls = 0;
    std::optional<QZLocationResult> result;
    std::optional<std::int64_t> code;
};

// Provider and device facts are installed before the context exists, so whatever is created in
// that context finds the scripted ones.
class LocationTestBase : public ombrik::test::SandboxTest {
protected:
    void SetUp() override {
        facts_ = std::make_shared<platform::FakeDeviceFacts>();
        facts_->systemVersionValue = "9.3.2";
        platform::DeviceFacts::setShared(facts_);
        provider_ = std::make_shared<platform::ScriptedLocationProvider>();
        platform::LocationProvider::setShared(provider_);
        context_ = std::make_unique<QZCoreContext>();
        scope_ = std::make_unique<QZCoreContext::Scope>(*context_);
    }
    // Pending callbacks run while the context is still there; after that the scope goes before the
    // context it refers to.
    void TearDown() override {
        platform::RunLoop::main()->runUntilIdle();
        scope_.reset();
        context_.reset();
        platform::LocationProvider::setShared(nullptr);
        platform::DeviceFacts::setShared(nullptr);
    }

    // Stands in for a new start of the app: objects of the old context are gone, while the
    // provider, the clock and the files in the sandbox stay. The scope has to be released first,
    // because the assignment below destroys the context it refers to.
    void freshContext() {
        scope_.reset();
        context_ = std::make_unique<QZCoreContext>();
        scope_ = std::make_unique<QZCoreContext::Scope>(*context_);
    }

    // Returns at once with an outcome that both callbacks share and may fill later, or even before
    // the request call has returned.
    static std::shared_ptr<LocateOutcome> request(QZLocationManager& manager, bool placemark) {
        auto outcome = std::make_shared<LocateOutcome>();
        manager.requestCurrentLocation(
            placemark,
            [outcome](const QZLocationResult& result) {
                ++outcome->calls;
                outcome->result = result;
            },
            [outcome](std::int64_t code) {
                ++outcome->calls;
                outcome->code = code;
            });
        return outcome;
    }

    // The time stamp is taken from the manual clock when this is called, so a fix has to be built
    // right before it is delivered. An age of 12 gives a stamp 12 s in the past.
    Location fix(double accuracy, double age = 0, double latitude = 1.35, double longitude = 103.8) const {
        return Location{latitude, longitude, accuracy, time_.now() - age};
    }

    // Constructed as a member, so the manual clock exists before SetUp runs.
    ombrik::test::ManualTime time_;
    std::shared_ptr<platform::FakeDeviceFacts> facts_;
    std::shared_ptr<platform::ScriptedLocationProvider> provider_;
    // Declared before the scope so that the scope is destroyed first.
    std::unique_ptr<QZCoreContext> context_;
    std::unique_ptr<QZCoreContext::Scope> scope_;
};

using QZLocationManagerTest = LocationTestBase;

TEST_F(QZLocationManagerTest, FixesEndTheRequestAtOnceOrAtTheTimeOut) {
    // Each script: (seconds to wait first, accuracy, age of the fix); then
    // the clock runs until the outcome.
    struct Update {
        double after;
        double accuracy;
        double age;
    };
    struct Case {
        const char* name;
        std::vector<Update> updates;
        double outcomeAt;  // seconds after the request
        std::optional<double> accuracy;  // success with this fix, else -4003
    };
    // Each update that does not end the request starts a new time-out of 5 s. Fixes at 0 s and 1 s
    // therefore end at 1 + 5 = 6 s, and the earlier 4000 m wins over the later 4500 m. An old fix
    // at 3 s ends at 8 s and an invalid one at 2 s ends at 7 s, both without a result.
    const Case cases[] = {
        {"a close fix ends it at once", {{0, 50, 0}}, 0, 50},
        {"the best fix within 5000 m at the time-out", {{0, 4000, 0}, {1, 4500, 0}}, 6, 4000},
        {"only a far fix", {{0, 6000, 0}}, 5, std::nullopt},
        {"no update at all", {}, 5, std::nullopt},
        {"an old fix counts for nothing but restarts the time-out", {{3, 100, 12}}, 8, std::nullopt},
        {"an invalid fix likewise", {{2, -1, 0}}, 7, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshContext();
        auto managerPtr = std::make_shared<QZLocationManager>();
        QZLocationManager& manager = *managerPtr;
        const double start = time_.now();
        auto outcome = request(manager, false);
        EXPECT_EQ(provider_->starts, 1) << "updates started";
        for (const Update& u : c.updates) {
            time_.runFor(u.after);
            provider_->deliver(fix(u.accuracy, u.age));
        }
        // Time still to go after the updates: in the second case 6 - 1 = 5 s. The clock stops 0.01
        // s short to show that nothing has been reported yet, then takes the last step. A case due
        // at once leaves 0 and skips this.
        const double remaining = c.outcomeAt - (time_.now() - start);
        if (remaining > 0.01) {
            time_.runFor(remaining - 0.01);
            EXPECT_EQ(outcome->calls, 0) << "too early";
            time_.runFor(0.01);
        }
        time_.runUntilIdle();
        ASSERT_EQ(outcome->calls, 1);
        if (c.accuracy) {
            ASSERT_TRUE(outcome->result);
            EXPECT_EQ(outcome->result->location.horizontalAccuracy, *c.accuracy);
            EXPECT_FALSE(outcome->result->placemark);
        } else {
            EXPECT_EQ(outcome->code, QZLocationManager::kErrorTimedOut);
        }
        EXPECT_FALSE(manager.locating());
        EXPECT_FALSE(provider_->updating);
        // The provider outlives the case, and the next one again expects exactly one start.
        provider_->starts = provider_->stops = 0;
    }
}

TEST_F(QZLocationManagerTest, ServicesOffAndLocationErrorsFail) {
    auto managerPtr = std::make_shared<QZLocationManager>();
    QZLocationManager& manager = *managerPtr;
    provider_->enabled = false;
    auto off = request(manager, false);
    // Read without running the clock or the loop, so with services off the failure has to arrive
    // before the request call returns.
    EXPECT_EQ(off->code, QZLocationManager::kErrorServicesOff);
    EXPECT_EQ(provider_->starts, 0);

    provider_->enabled = true;
    auto denied = request(manager, true);
    provider_->fail(platform::Error("kCLErrorDomain", 1));
    // The provider's own code is passed on unchanged, not turned into one of the manager's codes.
    EXPECT_EQ(denied->code, 1);
    EXPECT_FALSE(provider_->updating);
}

// The provider is started once for both callers. Only the second asked for a placemark, so the
// first gets its result without one although the geocoding took place. The notification belongs to
// the locate, not to the caller, hence one for two requests.
TEST_F(QZLocationManagerTest, ASecondRequestJoinsAndEveryCallerHearsTheOutcome) {
    auto managerPtr = std::make_shared<QZLocationManager>();
    QZLocationManager& manager = *managerPtr;
    platform::Placemark place;
    place.isoCountryCode = "CN";
    place.administrativeArea = "Taiwan Province";
    provider_->placemark = place;
    int notifications = 0;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        this, QZLocationManager::kNotificationLocateSucceed, nullptr, nullptr,
        [&](const platform::Notification&) { ++notifications; });
    auto first = request(manager, false);
    auto second = request(manager, true);
    EXPECT_EQ(provider_->starts, 1);
    provider_->deliver(fix(30));
    time_.runUntilIdle();
    ASSERT_EQ(first->calls, 1);
    ASSERT_EQ(second->calls, 1);
    EXPECT_FALSE(first->result->placemark);
    ASSERT_TRUE(second->result->placemark);
    EXPECT_EQ(second->result->placemark->administrativeArea, std::optional<std::string>("Taiwan Province"));
    // "CN" together with an area that names Taiwan becomes "tw".
    EXPECT_EQ(manager.getCountryCode(), std::optional<std::string>("tw"));
    EXPECT_EQ(notifications, 1);
    platform::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(QZLocationManagerTest, CountryCodesAndGeocodingFailures) {
    struct Case {
        const char* name;
        std::optional<std::string> iso;
        std::optional<std::string> addressCode;
        std::optional<std::string> area;
        std::optional<std::string> expected;
    };
    // The ISO code comes first and keeps its case, so "SG" stays "SG". Only without it is the
    // address code used, in lower case: "IN" gives "in". The area matters for "cn" alone, and both
    // are compared without regard to case.
    const Case cases[] = {
        {"the ISO code as given", "SG", std::nullopt, std::nullopt, "SG"},
        {"cn outside Taiwan", "CN", std::nullopt, "Guangdong", "CN"},
        {"cn in taiwan, any case", "cn", std::nullopt, "TAIWAN", "tw"},
        {"the address code, lower-cased", std::nullopt, "IN", std::nullopt, "in"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto managerPtr = std::make_shared<QZLocationManager>();
        QZLocationManager& manager = *managerPtr;
        platform::Placemark place;
        place.isoCountryCode = c.iso;
        place.administrativeArea = c.area;
        if (c.addressCode) place.addressDictionary["CountryCode"] = platform::Value(*c.addressCode);
        provider_->placemark = place;
        auto outcome = request(manager, true);
        provider_->deliver(fix(10));
        time_.runUntilIdle();
        ASSERT_EQ(outcome->calls, 1);
        EXPECT_EQ(manager.getCountryCode(), c.expected);
    }

    auto managerPtr = std::make_shared<QZLocationManager>();
    QZLocationManager& manager = *managerPtr;
    auto invalid = request(manager, true);
    // Accuracy and age are good, so the fix is accepted and ends the wait; latitude 200 lies
    // outside -90 to 90, and the request fails on the coordinate instead.
    provider_->deliver(fix(10, 0, 200, 0));
    time_.runUntilIdle();
    EXPECT_EQ(invalid->code, QZLocationManager::kErrorInvalidCoordinate);

    provider_->geocodeError = platform::Error("kCLErrorDomain", 8);
    auto refused = request(manager, true);
    provider_->deliver(fix(10));
    time_.runUntilIdle();
    // As with location errors, the geocoder's code reaches the caller unchanged.
    EXPECT_EQ(refused->code, 8);
}

TEST_F(QZLocationManagerTest, AnUndeterminedAuthorizationAsksForWhenInUse) {
    auto managerPtr = std::make_shared<QZLocationManager>();
    QZLocationManager& manager = *managerPtr;
    auto outcome = request(manager, false);
    provider_->changeAuthorization(2);
    EXPECT_EQ(provider_->authorizationRequests, 0);
    // Only the change to the undetermined state makes the manager ask; the change to 2 before it
    // leaves the count at zero.
    provider_->changeAuthorization(0);
    EXPECT_EQ(provider_->authorizationRequests, 1);
}

using QZCountryManagerTest = LocationTestBase;

// Counts announcements for as long as it lives and removes its observer at the end. The block
// holds `this`, so the object must stay where it was built.
struct CountryNotifications {
    CountryNotifications() {
        token = platform::NotificationCenter::defaultCenter().addObserver(
            this, QZCountryManager::kNotificationCountryChanged, nullptr, nullptr,
            [this](const platform::Notification&) { ++count; });
    }
    ~CountryNotifications() { platform::NotificationCenter::defaultCenter().removeObserver(token); }
    int count = 0;
    std::shared_ptr<platform::ObservationToken> token;
};

// Polls for up to 5 s, because a saved code need not be in the file yet when the setter returns.
// It stops at the first string it finds, so an older code satisfies it too; a test waiting for a
// change has to poll for the new value first.
std::optional<std::string> cachedCode() {
    std::optional<std::string> code;
    platform::RunLoop::main()->runUntil(
        [&] {
            auto value = QZPlistCacheEngine::sharedEngine()->syncLoadFromFile(QZCountryManager::kCacheName);
            code = value && value->asString() ? std::optional<std::string>(*value->asString()) : std::nullopt;
            return code.has_value();
        },
        5.0);
    return code;
}

TEST_F(QZCountryManagerTest, ChangesArePersistedAndAnnouncedOnce) {
    CountryNotifications notifications;
    auto manager = QZCountryManager::sharedInstance();
    EXPECT_EQ(manager->curCountryCode(), std::nullopt);
    // With no code set, the region counts as China.
    EXPECT_TRUE(manager->isInChinaNow());

    manager->setCurCountryCode(std::string("SG"));
    EXPECT_EQ(manager->curCountryCode(), std::optional<std::string>("sg"));
    EXPECT_EQ(cachedCode(), std::optional<std::string>("sg"));
    // The same code, an empty one and null are all ignored: they neither change the region nor
    // announce anything, so the count stays at 1.
    manager->setCurCountryCode(std::string("sg"));
    manager->setCurCountryCode(std::string(""));
    manager->setCurCountryCode(std::nullopt);
    EXPECT_EQ(notifications.count, 1);

    // A code without a region of its own falls back to "cn", which is a change from "sg" and is
    // announced.
    manager->setCurCountryCode(std::string("us"));
    EXPECT_EQ(manager->curCountryCode(), std::optional<std::string>("cn"));
    // Hong Kong is served by the "sg" region but keeps its own name. The code and the name
    // therefore differ in what they report, and the cache has to hold "hk", since "sg" would lose
    // the name on the next start.
    manager->setCurCountryCode(std::string("hk"));
    EXPECT_EQ(manager->curCountryCode(), std::optional<std::string>("sg"));
    EXPECT_EQ(manager->curCountryName(), std::optional<std::string>("hongkong"));
    EXPECT_FALSE(manager->isInChinaNow());
    EXPECT_EQ(notifications.count, 3);
    // The file still holds an earlier code at first, which cachedCode would accept, so this waits
    // for "hk" itself.
    platform::RunLoop::main()->runUntil([] {
        auto v = QZPlistCacheEngine::sharedEngine()->syncLoadFromFile(QZCountryManager::kCacheName);
        return v && v->asString() && *v->asString() == "hk";
    }, 5.0);
    EXPECT_EQ(cachedCode(), std::optional<std::string>("hk"));

    // A new start takes the cached code up again without announcing it.
    freshContext();
    auto again = QZCountryManager::sharedInstance();
    EXPECT_EQ(again->curCountryCode(), std::optional<std::string>("sg"));
    EXPECT_EQ(again->curCountryName(), std::optional<std::string>("hongkong"));
    EXPECT_EQ(notifications.count, 3);
}

// Codes match in either case. An unknown code has no name, while a missing one counts as China, in
// line with the region manager's default.
TEST_F(QZCountryManagerTest, NamesOfCodes) {
    EXPECT_EQ(QZCountryManager::countryNameFromCode(std::string("IN")), std::optional<std::string>("india"));
    EXPECT_EQ(QZCountryManager::countryNameFromCode(std::string("jp")), std::nullopt);
    EXPECT_EQ(QZCountryManager::countryNameFromCode(std::nullopt), std::optional<std::string>("china"));
    EXPECT_TRUE(QZCountryManager::isChina(std::nullopt));
    EXPECT_TRUE(QZCountryManager::isChina(std::string("CN")));
    EXPECT_FALSE(QZCountryManager::isChina(std::string("tw")));
}

TEST_F(QZCountryManagerTest, ResetTakesTheRegionOfThePhonesLocation) {
    auto manager = QZCountryManager::sharedInstance();
    // Starts from a region other than "cn", so that the fallback set by the reset is visible as a
    // change.
    manager->setCurCountryCode(std::string("in"));
    platform::Placemark place;
    // Only the address code is given, so the location manager reports it in lower case as "sg".
    place.addressDictionary["CountryCode"] = platform::Value(std::string("SG"));
    provider_->placemark = place;
    manager->reset();
    // The reset falls back to "cn" at once, before any location is known; the located region
    // replaces it later.
    EXPECT_EQ(manager->curCountryCode(), std::optional<std::string>("cn"));
    time_.runUntilIdle();  // the shared location manager's own first request starts
    provider_->deliver(fix(20));
    time_.runUntilIdle();
    EXPECT_TRUE(manager->isLocateSucceed());
    EXPECT_EQ(manager->curCountryCode(), std::optional<std::string>("sg"));

    // A failed locate leaves "cn".
    manager->reset();
    time_.runUntilIdle();
    provider_->fail(platform::Error("kCLErrorDomain", 1));
    time_.runUntilIdle();
    // The second reset also clears the success of the first locate, so the flag speaks for the
    // latest attempt.
    EXPECT_FALSE(manager->isLocateSucceed());
    EXPECT_EQ(manager->curCountryCode(), std::optional<std::string>("cn"));
}

}  // namespace
