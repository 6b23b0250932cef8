#pragma once

#include <memory>
#include <string>

#include "platform/LocationProvider.h"

// The location service of the system's GeoClue daemon
// ("org.freedesktop.GeoClue2" on the system D-Bus): a client of the daemon
// asking for its most exact accuracy, started and stopped with the updates,
// whose LocationUpdated signals become fixes on the main thread. The service
// counts as switched off when the daemon offers no accuracy at all, or once
// it has refused this program. Reverse geocoding is not the daemon's: it
// answers as without a location service.
namespace platform {

class GeoClueLocationProvider : public NoLocationProvider,
                                public std::enable_shared_from_this<GeoClueLocationProvider> {
public:
    // Failures: a refusal is told as the location service switched off.
    static constexpr const char* kErrorDomain = "GeoClueErrorDomain";
    static constexpr std::int64_t kErrorServicesOff = -4001;
    static constexpr std::int64_t kErrorUnavailable = 0;

    // The daemon on the bus at `busAddress` (empty: the system bus) when it
    // runs there; none otherwise. `desktopId` names this program to it.
    static std::shared_ptr<GeoClueLocationProvider> connect(const std::string& busAddress = "",
                                                            const std::string& desktopId = "ombrik");
    // The system's, looked up once; none without it (or with the variable
    // OMBRIK_NO_SYSTEM_SERVICES set).
    static std::shared_ptr<GeoClueLocationProvider> system();
    ~GeoClueLocationProvider() override;

    bool locationServicesEnabled() const override;
    void setDelegate(std::weak_ptr<Delegate> delegate) override;
    void startUpdatingLocation() override;
    void stopUpdatingLocation() override;

    struct Impl;
    explicit GeoClueLocationProvider(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
