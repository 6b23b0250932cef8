#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform {

// One position fix.
struct Location {
    double latitude = 0;
    double longitude = 0;
    // Metres; negative: the fix is invalid.
    double horizontalAccuracy = -1;
    // Seconds since 1970 (the shared clock's time of the fix).
    double timestamp = 0;

    bool hasValidCoordinate() const {
        return std::isfinite(latitude) && std::isfinite(longitude) && latitude >= -90 && latitude <= 90 &&
               longitude >= -180 && longitude <= 180;
    }
};

// What reverse geocoding tells of a place.
struct Placemark {
    std::optional<std::string> isoCountryCode;
    std::optional<std::string> country;
    std::optional<std::string> administrativeArea;
    // Address fields by name ("CountryCode", "Country", "State", ...).
    Dictionary addressDictionary;
};

// The phone's location service: fixes of its position and reverse
// geocoding. Events reach the delegate on the main thread. The shared
// provider is the system's location daemon (GeoClueLocationProvider) when it
// runs, else none (switched off); tests install a ScriptedLocationProvider.
class LocationProvider {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void locationProviderDidUpdate(const Location& location) = 0;
        virtual void locationProviderDidFail(const Error& error) = 0;
        // 0 not determined, 1 restricted, 2 denied, 3 always, 4 when in use.
        virtual void locationProviderDidChangeAuthorization(int status) {}
    };
    using GeocodeCompletion = std::function<void(const std::optional<Placemark>& placemark,
                                                 const std::optional<Error>& error)>;

    virtual ~LocationProvider() = default;
    virtual bool locationServicesEnabled() const = 0;
    virtual void setDelegate(std::weak_ptr<Delegate> delegate) = 0;
    virtual void startUpdatingLocation() = 0;
    virtual void stopUpdatingLocation() = 0;
    virtual bool offersWhenInUseAuthorization() const { return false; }
    virtual void requestWhenInUseAuthorization() {}
    // The completion runs on the main thread.
    virtual void reverseGeocode(const Location& location, GeocodeCompletion completion) = 0;

    static std::shared_ptr<LocationProvider> shared();
    // nullptr goes back to the default provider.
    static void setShared(std::shared_ptr<LocationProvider> provider);
};

// No location service: switched off, never a fix.
class NoLocationProvider : public LocationProvider {
public:
    bool locationServicesEnabled() const override { return false; }
    void setDelegate(std::weak_ptr<Delegate>) override {}
    void startUpdatingLocation() override {}
    void stopUpdatingLocation() override {}
    void reverseGeocode(const Location&, GeocodeCompletion completion) override;
};

// A provider a test drives: it records what was asked and delivers the
// fixes, errors and geocoding answers the test gives, on the calling
// (main) thread.
class ScriptedLocationProvider : public LocationProvider {
public:
    bool enabled = true;
    bool whenInUseOffered = true;
    int starts = 0;
    int stops = 0;
    int authorizationRequests = 0;
    bool updating = false;
    std::vector<Location> geocoded;
    // The answer to each reverse geocoding.
    std::optional<Placemark> placemark;
    std::optional<Error> geocodeError;

    bool locationServicesEnabled() const override { return enabled; }
    void setDelegate(std::weak_ptr<Delegate> delegate) override { delegate_ = std::move(delegate); }
    void startUpdatingLocation() override;
    void stopUpdatingLocation() override;
    bool offersWhenInUseAuthorization() const override { return whenInUseOffered; }
    void requestWhenInUseAuthorization() override { ++authorizationRequests; }
    void reverseGeocode(const Location& location, GeocodeCompletion completion) override;

    // Deliveries to the delegate, as the service would make them.
    void deliver(const Location& location);
    void fail(const Error& error);
    void changeAuthorization(int status);
    bool hasDelegate() const { return !delegate_.expired(); }

private:
    std::weak_ptr<Delegate> delegate_;
};

}  // namespace platform
