// The hand-off record: the main application keeps the signed-in session under
// "passport" in the shared defaults of the application group, and the widget
// rebuilds its session from it.

#include <charconv>
#include <cmath>
#include <limits>

#include "account/KNPassport.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

namespace {

constexpr const char* kLogTag = "account";

namespace key {
// These names are the contract between the writer jsonObjectQZ and the readers
// dataWithJSONObjectQZ and getCountryCode. A renamed key makes a record that is already stored
// read as if that entry were absent.
constexpr const char* userId = "userId";
constexpr const char* cUserId = "cUserId";
constexpr const char* sid = "sid";
constexpr const char* callbackUrl = "callbackUrl";
constexpr const char* deviceId = "deviceId";
constexpr const char* passToken = "passToken";
constexpr const char* serviceToken = "serviceToken";
constexpr const char* sSecurity = "sSecurity";
constexpr const char* maskedPhone = "maskedPhone";
constexpr const char* serverDate = "serverDate";
constexpr const char* nonce = "nonce";
constexpr const char* countryCode = "countryCode";
}  // namespace key

// Looks the group up afresh on each call and logs a failure here, so callers only have to test for
// null and stop.
std::shared_ptr<platform::UserDefaults> groupDefaults() {
    std::string group = KNPassport::widgetGroupIdentifier();
    auto defaults = platform::UserDefaults::withSuiteName(group);
    if (!defaults) platform::log::error(kLogTag, "the shared defaults of group " + group + " are not available");
    return defaults;
}

// A record value that is not text counts as absent.
std::optional<std::string> textFor(const platform::Value& record, const char* name) {
    return record.getString(name);
}

}  // namespace

// The application and the widget must arrive at the same name here, or each would open a different
// store and the hand-off would find nothing. The default serves when there is no main bundle and
// is also handed to the Info lookup as its fallback.
std::string KNPassport::widgetGroupIdentifier() {
    auto bundle = platform::Bundle::mainBundle();
    return bundle ? bundle->stringForInfoKey(kGroupIdentifierInfoKey, kDefaultGroupIdentifier)
                  : std::string(kDefaultGroupIdentifier);
}

// A null passport is allowed and gives a record with at most the country code.
platform::Value KNPassport::jsonObjectQZ(const std::shared_ptr<KNPassport>& passport, const Text& countryCode) {
    platform::Value record = platform::Value::dictionary();
    if (passport) {
        // Held for the whole copy so that the tokens in one record belong together. The fields are
        // read directly because the getters take this same non-recursive mutex and would deadlock.
        std::lock_guard lock(passport->mutex_);
        auto put = [&](const char* name, const Text& value) {
            // A field that is none gets no entry at all, so it comes back as none; an empty text
            // is stored and comes back empty.
            if (value) record.set(name, *value);
        };
        put(key::userId, passport->userId_);
        put(key::cUserId, passport->cUserId_);
        put(key::sid, passport->sid_);
        put(key::callbackUrl, passport->callbackUrl_);
        put(key::deviceId, passport->deviceId_);
        put(key::passToken, passport->passToken_);
        put(key::serviceToken, passport->serviceToken_);
        put(key::sSecurity, passport->sSecurity_);
        put(key::maskedPhone, passport->maskedPhone_);
        if (passport->serverDate_) record.set(key::serverDate, *passport->serverDate_);
        // Zero stands for no nonce and is left out; the reader turns a missing entry back into 0,
        // so both 0 and 12345 survive the round trip.
        if (passport->nonce_ != 0) record.set(key::nonce, static_cast<long long>(passport->nonce_));
    }
    if (countryCode) record.set(key::countryCode, *countryCode);
    return record;
}

// Never returns null: an object that is no dictionary gives the blank session of init, device id
// included. The setters for user id, device id and pass token also write shared cookies, so
// rebuilding a session changes the cookie store of the calling process.
std::shared_ptr<KNPassport> KNPassport::dataWithJSONObjectQZ(const platform::Value& object) {
    auto passport = init();
    if (!object.isDictionary()) return passport;
    passport->setUserId(textFor(object, key::userId));
    passport->setCUserId(textFor(object, key::cUserId));
    passport->setSid(textFor(object, key::sid));
    passport->setCallbackUrl(textFor(object, key::callbackUrl));
    passport->setDeviceId(textFor(object, key::deviceId));
    passport->setPassToken(textFor(object, key::passToken));
    passport->setServiceToken(textFor(object, key::serviceToken));
    passport->setSSecurity(textFor(object, key::sSecurity));
    passport->setMaskedPhone(textFor(object, key::maskedPhone));
    passport->setServerDate(object.getDate(key::serverDate));
    const platform::Value* nonce = object.find(key::nonce);
    // A missing nonce and one that does not read as an integer both end up as 0.
    passport->setNonce(nonce ? nonce->integerValue().value_or(0) : 0);
    return passport;
}

// The new record replaces the old one whole, with no merging: a field the session no longer has
// disappears from the hand-off too.
void KNPassport::saveAccountForWidget(const std::shared_ptr<KNPassport>& passport, const Text& countryCode) {
    auto defaults = groupDefaults();
    if (!defaults) return;
    auto status = defaults->setObject(jsonObjectQZ(passport, countryCode), kWidgetRecordKey);
    if (!status) platform::log::error(kLogTag, "could not store the hand-off record: " + status.error().description());
    defaults->synchronize();
}

// The answer is a session even when nothing was stored; isSessionValid tells whether it can be
// used.
std::shared_ptr<KNPassport> KNPassport::loadAccountForWidget() { return dataWithJSONObjectQZ(loadRecordForWidget()); }

platform::Value KNPassport::loadRecordForWidget() {
    auto defaults = groupDefaults();
    // Unavailable defaults and a missing record look the same to the caller: both are null.
    return defaults ? defaults->objectForKey(kWidgetRecordKey) : platform::Value();
}

// The country code lives in the same record and goes with it, so getCountryCode falls back to its
// default afterwards.
void KNPassport::clearAccountForWidget() {
    auto defaults = groupDefaults();
    if (!defaults) return;
    auto status = defaults->removeObjectForKey(kWidgetRecordKey);
    if (!status) platform::log::error(kLogTag, "could not remove the hand-off record: " + status.error().description());
    defaults->synchronize();
}

KNPassport::Text KNPassport::getCountryCode() {
    auto defaults = groupDefaults();
    platform::Value record = defaults ? defaults->objectForKey(kWidgetRecordKey) : platform::Value();
    // The default is for a missing record only. With no record the answer is "cn"; with a record
    // holding just a user id it is none, so callers must handle both.
    if (record.isNull()) return std::string(kDefaultCountryCode);
    // A record that is no dictionary reads like the empty record: no country code.
    return record.getString(key::countryCode);
}
