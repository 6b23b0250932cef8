#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/LocationProvider.h"

namespace platform {
class LocationProvider;
class Timer;
}  // namespace platform

// The outcome of a location request: the fix, and its placemark when one
// was asked for.
struct QZLocationResult {
    platform::Location location;
    std::optional<platform::Placemark> placemark;
};

// One position fix of the phone on request, optionally turned into a
// placemark. A fix within 3000 m ends the request at once; otherwise it ends
// 5 s after the last update (or after its start, when no update comes) with
// the best fix within 5000 m, or fails. Each outcome also posts
// "kNotification_LocateSucceed" (successes) and a usage event. Main thread
// only; the blocks run there.
class QZLocationManager : public platform::LocationProvider::Delegate,
                          public std::enable_shared_from_this<QZLocationManager> {
public:
    using Success = std::function<void(const QZLocationResult& result)>;
    using Fail = std::function<void(std::int64_t code)>;

    static constexpr std::int64_t kErrorServicesOff = -4001;
    static constexpr std::int64_t kErrorTimedOut = -4003;
    static constexpr std::int64_t kErrorInvalidCoordinate = -4004;
    static constexpr const char* kNotificationLocateSucceed = "kNotification_LocateSucceed";
    static constexpr const char* kEventLocateSucceed = "locate_succeed";
    static constexpr const char* kEventLocateFailed = "locate_failed";

    // The current context's manager; its first use also starts one
    // placemark request without blocks.
    static std::shared_ptr<QZLocationManager> sharedInstance();
    QZLocationManager();
    ~QZLocationManager() override;

    // Starts a request, or joins the running one. Every caller gets the
    // outcome through its own blocks: the placemark when it asked for one.
    void requestCurrentLocation(bool needPlaceMark, Success success, Fail fail);
    void requestCurrentLocationWithSuccess(Success success, Fail fail);
    void requestCurrentLocationAndPlaceMarkWithSuccess(Success success, Fail fail);

    // The country of the current placemark ("tw" for a "cn" placemark in
    // Taiwan); none without a placemark.
    std::optional<std::string> getCountryCode() const;

    bool locating() const { return locating_; }
    const std::optional<platform::Location>& currentLocation() const { return currentLocation_; }
    const std::optional<platform::Placemark>& currentPlaceMark() const { return currentPlaceMark_; }
    double timeOut() const { return timeOut_; }
    double accuracy() const { return accuracy_; }

    void locationProviderDidUpdate(const platform::Location& location) override;
    void locationProviderDidFail(const platform::Error& error) override;
    void locationProviderDidChangeAuthorization(int status) override;

private:
    struct Waiter {
        bool needPlaceMark = false;
        Success success;
        Fail fail;
    };

    const std::shared_ptr<platform::LocationProvider>& provider();
    void startSystemLocate();
    void stopSystemLocate();
    void startTimer();
    void stopTimer();
    void handleTimer();
    void systemLocateSucceed();
    void getPlacemarkFromLocation(const platform::Location& location);
    // Ends the request for every waiter: a failure code, or success (with a
    // geocoding failure for those that asked for a placemark).
    void finish(std::optional<std::int64_t> failure, std::optional<std::int64_t> placemarkFailure);
    void report(const char* event, std::optional<std::int64_t> errorCode);

    std::shared_ptr<platform::LocationProvider> provider_;
    std::shared_ptr<platform::Timer> timer_;
    std::vector<Waiter> waiters_;
    std::optional<platform::Location> currentLocation_;
    std::optional<platform::Placemark> currentPlaceMark_;
    bool locating_ = false;
    bool geocoding_ = false;
    double timeOut_ = 5.0;
    double accuracy_ = 3000.0;
};
