/*
 * Holds one region code, read from the plist cache at construction and afterwards changed through
 * a single setter that normalises, stores, saves and announces it. A reset feeds that setter first
 * with "cn" and later, if the location lookup yields a placemark, with the code found there. One
 * mutex guards both the code and the location flag.
 */
#include "cloud/QZCountryManager.h"

#include <algorithm>

#include "cloud/QZLocationManager.h"
#include "cloud/QZPlistCacheEngine.h"
#include "platform/Context.h"
#include "platform/NotificationCenter.h"
#include "platform/Text.h"

namespace {

// Input is lower-cased before it is compared with the first column, so a code added here must be
// in lower case.
constexpr const char* kRegions[][2] = {
    {"cn", "china"}, {"sg", "singapore"}, {"tw", "taiwan"}, {"hk", "hongkong"}, {"in", "india"}};

// The lower-case code when it is one of the regions, "cn" otherwise.
std::string knownCodeOrChina(std::string_view code) {
    std::string lower = platform::asciiLower(code);
    const bool known = std::any_of(std::begin(kRegions), std::end(kRegions),
                                   [&](const auto& region) { return lower == region[0]; });
    return known ? lower : std::string("cn");
}

}  // namespace

std::shared_ptr<QZCountryManager> QZCountryManager::sharedInstance() {
    return platform::Context::current()->instance<QZCountryManager>();
}

QZCountryManager::QZCountryManager() {
    // The cached code is what was stored and announced before: taking it up
    // again is no change, so it is neither saved again nor announced.
    auto cached = QZPlistCacheEngine::sharedEngine()->syncLoadFromFile(kCacheName);
    // A cached text outside the table reads as "cn"; a missing or empty one leaves no code, which
    // isChina also counts as China.
    if (cached && cached->asString() && !cached->asString()->empty()) code_ = knownCodeOrChina(*cached->asString());
}

void QZCountryManager::setCurCountryCode(const std::optional<std::string>& code) {
    if (!code || code->empty()) return;
    const std::string lower = knownCodeOrChina(*code);
    {
        std::lock_guard lock(mutex_);
        // The normalised code is compared, so with "cn" stored, both "CN" and an unlisted "fr"
        // stop here without a save or a notification.
        if (code_ == lower) return;
        code_ = lower;
    }
    QZPlistCacheEngine::sharedEngine()->asyncSave(platform::Value(lower), kCacheName, [](std::int64_t) {});
    // Posted after the lock is released: the mutex is not recursive, so an observer reading the
    // code on this thread would otherwise deadlock.
    platform::NotificationCenter::defaultCenter().post(kNotificationCountryChanged, this);
}

std::optional<std::string> QZCountryManager::curCountryCode() const {
    std::lock_guard lock(mutex_);
    // Only the answer is mapped: with "hk" stored this gives "sg", while curCountryName still
    // gives "hongkong".
    if (code_ == "hk") return std::string("sg");
    return code_;
}

std::optional<std::string> QZCountryManager::curCountryName() const {
    std::optional<std::string> code;
    {
        std::lock_guard lock(mutex_);
        code = code_;
    }
    return countryNameFromCode(code);
}

bool QZCountryManager::isInChinaNow() const { return isChina(curCountryCode()); }

bool QZCountryManager::isChina(const std::optional<std::string>& code) {
    return !code || platform::equalsIgnoringCase(*code, "cn");
}

std::optional<std::string> QZCountryManager::countryNameFromCode(const std::optional<std::string>& code) {
    if (!code) return std::string("china");
    for (const auto& region : kRegions) {
        if (platform::equalsIgnoringCase(*code, region[0])) return std::string(region[1]);
    }
    return std::nullopt;
}

bool QZCountryManager::isLocateSucceed() const {
    std::lock_guard lock(mutex_);
    return locateSucceed_;
}

void QZCountryManager::setIsLocateSucceed(bool succeeded) {
    std::lock_guard lock(mutex_);
    locateSucceed_ = succeeded;
}

void QZCountryManager::reset() {
    // Set before the lookup starts, so a failed one leaves "cn". A manager holding "sg" that is
    // located in Singapore therefore announces two changes, "cn" and then "sg".
    setCurCountryCode(std::string("cn"));
    // The callbacks hold only a weak reference, so a pending lookup does not keep the manager
    // alive.
    std::weak_ptr<QZCountryManager> weak = weak_from_this();
    QZLocationManager::sharedInstance()->requestCurrentLocationAndPlaceMarkWithSuccess(
        [weak](const QZLocationResult& result) {
            auto self = weak.lock();
            if (!self) return;
            // The flag is set even when the result has no placemark; the region then stays as it
            // is.
            self->setIsLocateSucceed(true);
            if (!result.placemark) return;
            const platform::Placemark& placemark = *result.placemark;
            std::string code;
            auto it = placemark.addressDictionary.find("CountryCode");
            if (it != placemark.addressDictionary.end() && it->second.asString()) {
                code = platform::asciiLower(*it->second.asString());
            }
            if (code.empty()) code = placemark.isoCountryCode.value_or("");
            // Last of three sources, each tried only when the one before gave nothing. If all are
            // empty, the setter ignores the empty code.
            if (code.empty()) code = placemark.country.value_or("");
            const std::string area = platform::asciiLower(placemark.administrativeArea.value_or(""));
            if (platform::equalsIgnoringCase(code, "cn") && area.find("taiwan") != std::string::npos) code = "tw";
            // The platform's alert that showed the code is left out: the
            // region is announced through the notification instead.
            self->setCurCountryCode(code);
        },
        [weak](std::int64_t) {
            if (auto self = weak.lock()) self->setIsLocateSucceed(false);
        });
}
