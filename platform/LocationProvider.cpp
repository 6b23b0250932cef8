/*
 * Chooses and holds the process-wide location provider, and implements the provider without a
 * service and the scripted one. The shared slot is filled at the first request under a mutex and
 * can be replaced at run time. Geocoding answers go through the main dispatch queue, while
 * scripted deliveries call the delegate directly.
 */
#include "platform/LocationProvider.h"

#include "platform/DispatchQueue.h"
#include "platform/GeoClueLocationProvider.h"

namespace platform {

namespace {

std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<LocationProvider>& sharedSlot() {
    static std::shared_ptr<LocationProvider> provider;
    return provider;
}

}  // namespace

std::shared_ptr<LocationProvider> LocationProvider::shared() {
    std::lock_guard lock(sharedMutex());
    // An empty slot means the first call, or a call after setShared(nullptr). The lock covers the
    // choice too, so two threads can't each make a provider.
    if (!sharedSlot()) {
        // The system's location daemon when it runs, else no location service.
        if (auto geoClue = GeoClueLocationProvider::system()) sharedSlot() = geoClue;
        else sharedSlot() = std::make_shared<NoLocationProvider>();
    }
    return sharedSlot();
}

void LocationProvider::setShared(std::shared_ptr<LocationProvider> provider) {
    std::lock_guard lock(sharedMutex());
    sharedSlot() = std::move(provider);
}

void NoLocationProvider::reverseGeocode(const Location&, GeocodeCompletion completion) {
    DispatchQueue::main()->async([completion] {
        // The platform's "location unknown" error.
        if (completion) completion(std::nullopt, Error("kCLErrorDomain", 0));
    });
}

void ScriptedLocationProvider::startUpdatingLocation() {
    ++starts;
    updating = true;
}

void ScriptedLocationProvider::stopUpdatingLocation() {
    ++stops;
    updating = false;
}

void ScriptedLocationProvider::reverseGeocode(const Location& location, GeocodeCompletion completion) {
    geocoded.push_back(location);
    // Copied now, so a test that changes the answer afterwards doesn't alter one already queued.
    auto answer = placemark;
    auto error = geocodeError;
    DispatchQueue::main()->async([completion, answer, error] {
        // An error wins: the placemark is withheld even when one is set.
        if (completion) completion(error ? std::nullopt : answer, error);
    });
}

void ScriptedLocationProvider::deliver(const Location& location) {
    // The delegate is held weakly. Once it is gone the delivery is dropped, and the locked pointer
    // keeps it alive during the call.
    if (auto delegate = delegate_.lock()) delegate->locationProviderDidUpdate(location);
}

void ScriptedLocationProvider::fail(const Error& error) {
    if (auto delegate = delegate_.lock()) delegate->locationProviderDidFail(error);
}

void ScriptedLocationProvider::changeAuthorization(int status) {
    if (auto delegate = delegate_.lock()) delegate->locationProviderDidChangeAuthorization(status);
}

}  // namespace platform
