/*
 * Runs one location search at a time and answers the waiting callers from it. A request joins
 * waiters_ and starts the provider unless a search or geocode is under way; updates improve
 * currentLocation_ until it is accurate enough, the timer fires or the provider fails. If a waiter
 * wants a placemark, the fix is geocoded before finish calls the blocks and reports the outcome.
 * locating_ marks the first phase, geocoding_ the second. This state has no lock; the timer runs
 * on the main run loop and the first request on the main queue.
 */
#include "cloud/QZLocationManager.h"

#include <cmath>
#include <cstdlib>

#include "cloud/QZDeviceUtil.h"
#include "cloud/QZStatEventSink.h"
#include "platform/Clock.h"
#include "platform/Context.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"

namespace {

constexpr const char* kLogTag = "location";

// A fix that missed accuracy_ still answers the request at the time-out if its accuracy radius is
// no larger than this.
constexpr double kAcceptedAtTimeOut = 5000.0;
// Compared with an age cut to whole seconds, so anything under 10 seconds passes.
constexpr double kMaxAgeSeconds = 9.0;

// atoi stops at the first character that is not a digit: "14.2" gives 14. Text without a leading
// number gives 0, which skips the services check in requestCurrentLocation.
int majorVersion(const std::string& version) { return std::atoi(version.c_str()); }

}  // namespace

std::shared_ptr<QZLocationManager> QZLocationManager::sharedInstance() {
    return platform::Context::current()->instance<QZLocationManager>([] {
        auto manager = std::make_shared<QZLocationManager>();
        // The first request, without blocks: only its notification and usage
        // event tell of it. Started from the main queue, outside the
        // context's making of the manager.
        std::weak_ptr<QZLocationManager> weak = manager;
        // This request asks for a placemark, which is where getCountryCode finds the country for
        // the usage events.
        platform::DispatchQueue::main()->async([weak] {
            if (auto self = weak.lock()) self->requestCurrentLocation(true, nullptr, nullptr);
        });
        return manager;
    });
}

QZLocationManager::QZLocationManager() = default;

QZLocationManager::~QZLocationManager() {
    stopTimer();
    // Uses provider_ directly, since provider() would fetch one just to tear it down.
    if (provider_ && locating_) provider_->stopUpdatingLocation();
}

const std::shared_ptr<platform::LocationProvider>& QZLocationManager::provider() {
    if (!provider_) provider_ = platform::LocationProvider::shared();
    return provider_;
}

void QZLocationManager::requestCurrentLocationWithSuccess(Success success, Fail fail) {
    requestCurrentLocation(false, std::move(success), std::move(fail));
}

void QZLocationManager::requestCurrentLocationAndPlaceMarkWithSuccess(Success success, Fail fail) {
    requestCurrentLocation(true, std::move(success), std::move(fail));
}

void QZLocationManager::requestCurrentLocation(bool needPlaceMark, Success success, Fail fail) {
    if (majorVersion(QZDeviceUtil::osVersion()) > 4 && !provider()->locationServicesEnabled()) {
        // Only this caller is refused; a request already running goes on.
        if (fail) fail(kErrorServicesOff);
        report(kEventLocateFailed, kErrorServicesOff);
        return;
    }
    // Each caller keeps its own blocks: a second request joins the running
    // one instead of taking over the first caller's.
    waiters_.push_back({needPlaceMark, std::move(success), std::move(fail)});
    startSystemLocate();
}

// A caller that arrives during the geocode starts no new search; it stays in waiters_ and is
// answered with the fix already found.
void QZLocationManager::startSystemLocate() {
    if (locating_ || geocoding_) return;  // the running request continues
    locating_ = true;
    // Dropped so that an accurate fix from an earlier search can't end this one at its first
    // update.
    currentLocation_.reset();
    provider()->setDelegate(weak_from_this());
    provider()->startUpdatingLocation();
    // Armed now as well as at each update, so a request that never gets an
    // update still ends at its time-out.
    startTimer();
}

// Leaves currentLocation_ in place, because the geocode, finish and report read it after the
// search has stopped.
void QZLocationManager::stopSystemLocate() {
    if (!locating_) return;
    locating_ = false;
    stopTimer();
    provider()->setDelegate({});
    provider()->stopUpdatingLocation();
}

// Replaces the running timer, so at most one is pending. As each update during a search calls
// this, timeOut_ measures the silence since the last update, not the length of the whole search.
void QZLocationManager::startTimer() {
    stopTimer();
    std::weak_ptr<QZLocationManager> weak = weak_from_this();
    timer_ = platform::RunLoop::main()->addTimer(timeOut_, false, [weak](platform::Timer&) {
        if (auto self = weak.lock()) self->handleTimer();
    });
}

void QZLocationManager::stopTimer() {
    if (timer_) timer_->invalidate();
    timer_.reset();
}

void QZLocationManager::locationProviderDidUpdate(const platform::Location& location) {
    if (!locating_) return;
    // Every update restarts the time-out, valid or not.
    startTimer();
    // A negative accuracy marks an invalid fix.
    if (location.horizontalAccuracy < 0) return;
    // Truncation goes toward zero: a fix stamped 9.8 seconds ago gives -9 and is kept, one from
    // 10.2 seconds ago gives -10 and is dropped. Stamps in the future have the same limit.
    const double age = std::trunc(location.timestamp - platform::now());
    if (age < -kMaxAgeSeconds || age > kMaxAgeSeconds) return;
    // A smaller radius is a better fix. With accuracy_ at 100, fixes of 1500, 300 and 700 leave
    // 300 as the best, and a following 80 ends the search.
    if (!currentLocation_ || location.horizontalAccuracy < currentLocation_->horizontalAccuracy) {
        currentLocation_ = location;
    }
    if (currentLocation_->horizontalAccuracy <= accuracy_) systemLocateSucceed();
}

void QZLocationManager::handleTimer() {
    timer_.reset();
    if (!locating_) return;
    // A best fix of 1200 succeeds here; one of 6500 ends in kErrorTimedOut, just as no fix does.
    if (currentLocation_ && currentLocation_->horizontalAccuracy <= kAcceptedAtTimeOut) {
        systemLocateSucceed();
        return;
    }
    stopSystemLocate();
    finish(kErrorTimedOut, std::nullopt);
}

// A provider error ends the search for all waiters with its code, even if a usable fix was already
// held.
void QZLocationManager::locationProviderDidFail(const platform::Error& error) {
    if (!locating_) return;
    stopSystemLocate();
    finish(error.code(), std::nullopt);
}

void QZLocationManager::locationProviderDidChangeAuthorization(int status) {
    if (status == 0 && provider()->offersWhenInUseAuthorization()) provider()->requestWhenInUseAuthorization();
}

void QZLocationManager::systemLocateSucceed() {
    // Stopped first, so later updates can't change the fix while it is being geocoded.
    stopSystemLocate();
    bool wantsPlacemark = false;
    // One waiter that needs a placemark is enough to geocode, and the others then wait for the
    // geocoder too.
    for (const auto& waiter : waiters_) wantsPlacemark = wantsPlacemark || waiter.needPlaceMark;
    if (wantsPlacemark) {
        getPlacemarkFromLocation(*currentLocation_);
    } else {
        finish(std::nullopt, std::nullopt);
    }
}

void QZLocationManager::getPlacemarkFromLocation(const platform::Location& location) {
    if (!location.hasValidCoordinate()) {
        // The fix itself was found, so this is passed as a placemark failure: waiters that wanted
        // just the location still succeed.
        finish(std::nullopt, kErrorInvalidCoordinate);
        return;
    }
    // Set before the call, because the handler clears it; set afterwards, it would stay true if
    // the handler ran at once, and block later searches.
    geocoding_ = true;
    std::weak_ptr<QZLocationManager> weak = weak_from_this();
    provider()->reverseGeocode(location, [weak](const std::optional<platform::Placemark>& placemark,
                                                const std::optional<platform::Error>& error) {
        auto self = weak.lock();
        if (!self) return;
        self->geocoding_ = false;
        if (error || !placemark) {
            // A geocoder that answers neither a placemark nor an error has no
            // code of its own: the request fails with -4004 like a fix that
            // can't be geocoded, and says so.
            if (!error) platform::log::warning(kLogTag, "the geocoder answered neither a placemark nor an error (-4004)");
            self->finish(std::nullopt, error ? error->code() : kErrorInvalidCoordinate);
            return;
        }
        self->currentPlaceMark_ = placemark;
        self->finish(std::nullopt, std::nullopt);
    });
}

// failure means there is no fix and fails every waiter. placemarkFailure fails just those that
// need a placemark: of two waiters where one does, that one gets the code and the other gets the
// location without a placemark.
void QZLocationManager::finish(std::optional<std::int64_t> failure, std::optional<std::int64_t> placemarkFailure) {
    std::vector<Waiter> waiters = std::move(waiters_);
    waiters_.clear();
    if (failure) {
        for (const auto& waiter : waiters) {
            if (waiter.fail) waiter.fail(*failure);
        }
        report(kEventLocateFailed, failure);
        return;
    }
    for (const auto& waiter : waiters) {
        if (waiter.needPlaceMark && placemarkFailure) {
            if (waiter.fail) waiter.fail(*placemarkFailure);
            continue;
        }
        QZLocationResult result{*currentLocation_, waiter.needPlaceMark ? currentPlaceMark_ : std::nullopt};
        if (waiter.success) waiter.success(result);
    }
    // A failed geocode counts as a failed request here, even if some waiters succeeded: the
    // failure event is reported and no success notification is posted.
    if (placemarkFailure) {
        report(kEventLocateFailed, placemarkFailure);
        return;
    }
    platform::NotificationCenter::defaultCenter().post(kNotificationLocateSucceed);
    report(kEventLocateSucceed, std::nullopt);
}

void QZLocationManager::report(const char* event, std::optional<std::int64_t> errorCode) {
    platform::Value extra = platform::Value::dictionary();
    if (errorCode) extra.set("errorCode", platform::Value(*errorCode));
    // Without a fix both coordinates are sent as 0.0, so errorCode, which is left out on success,
    // tells the two cases apart.
    extra.set("latitude", platform::Value(currentLocation_ ? currentLocation_->latitude : 0.0));
    extra.set("longitude", platform::Value(currentLocation_ ? currentLocation_->longitude : 0.0));
    auto country = getCountryCode();
    // The statistics manager records nothing without a value (no country).
    auto sink = QZStatEventSink::current();
    if (!sink) return;
    sink->appendEventStatType(
        std::string(event), country ? platform::Value(*country) : platform::Value(), extra);
}

// Prefers isoCountryCode and returns it in its own letter case; just the address dictionary's code
// is lower-cased.
std::optional<std::string> QZLocationManager::getCountryCode() const {
    if (!currentPlaceMark_) return std::nullopt;
    std::string code = currentPlaceMark_->isoCountryCode.value_or("");
    if (code.empty()) {
        auto it = currentPlaceMark_->addressDictionary.find("CountryCode");
        if (it != currentPlaceMark_->addressDictionary.end() && it->second.asString()) {
            code = platform::asciiLower(*it->second.asString());
        }
    }
    if (code.empty()) return std::nullopt;
    const std::string area = platform::asciiLower(currentPlaceMark_->administrativeArea.value_or(""));
    // The area is matched as part of a longer name: "CN" with "Taiwan Province" gives "tw", while
    // "CN" with another area stays "CN".
    if (platform::equalsIgnoringCase(code, "cn") && area.find("taiwan") != std::string::npos) return "tw";
    return code;
}
