/*
 * Turns device-list entries and local hello replies into device records. An entry is wrapped in a
 * QZSafeDictionary and passed to fill, which reads each key with a type check and moves the larger
 * containers out of the wrapper. The two dataWithJSONObject forms reach fill through fromEntry
 * with a new record, while readEntry hands it a record the caller already has. Small helpers
 * settle how loosely a number, flag or identifier may be written.
 */
#include "devices/QZDataDevice.h"

#include <cmath>
#include <cstdio>

#include "cloud/QZSafeDictionary.h"

using platform::Value;
using Kind = QZSafeDictionary::Kind;

namespace {

// The decimal text of a number value (a numeric text converted first): an
// integral value without a fraction, any other in its shortest form.
std::optional<std::string> decimalTextOfNumber(const QZSafeDictionary& dict, const char* key) {
    const Value* v = dict.objectForKey(key);
    if (!v) return std::nullopt;
    // Whole numbers are tried before doubles, because a double holds them exactly only up to 2^53
    // and a longer id would change its digits.
    if (auto i = v->asInt()) return std::to_string(*i);
    if (auto u = v->asUInt()) return std::to_string(*u);
    std::optional<double> d;
    if (v->isString()) d = QZSafeDictionary::numberFromText(*v->asString());
    else d = v->asDoubleOrBool();
    // Text that is not a number stops here, and so do NaN and infinity, which could not be cast to
    // an integer below.
    if (!d || !std::isfinite(*d)) return std::nullopt;
    // The bound stays under 2^63 (about 9.22e18), so the cast cannot overflow. 5.0 gives "5",
    // while 1e19 falls through and prints as "1e+19".
    if (std::trunc(*d) == *d && std::fabs(*d) < 9.2e18)
        return std::to_string(static_cast<std::int64_t>(*d));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return std::string(buf);
}

// A missing or unreadable value counts as false; any number other than zero is true.
bool flag(const QZSafeDictionary& dict, const char* key) {
    auto n = dict.numberForKey(key);
    return n && *n != 0;
}

// An integer from a number or from numeric text; anything else gives 0.
std::int64_t integerOrZero(const QZSafeDictionary& dict, const char* key) {
    const Value* v = dict.objectForKey(key);
    // The type is checked first, so a list or a dictionary gives 0 without reaching the integer
    // conversion.
    if (!v || !(v->isNumber() || v->isBool() || v->isString())) return 0;
    return dict.leadingIntegerForKey(key).value_or(0);
}

}  // namespace

std::shared_ptr<QZDataDeviceOwner> QZDataDeviceOwner::dataWithJSONObject(const Value& object) {
    if (!object.isDictionary()) return nullptr;
    auto dict = QZSafeDictionary::safeDict(object);
    auto owner = std::make_shared<QZDataDeviceOwner>();
    owner->userid_ = decimalTextOfNumber(dict, "userid");
    owner->nickname_ = dict.stringForKey("nickname");
    owner->icon_ = dict.stringForKey("icon");
    return owner;
}

std::shared_ptr<QZDataDeviceExtra> QZDataDeviceExtra::dataWithJSONObject(const Value& object) {
    if (!object.isDictionary()) return nullptr;
    auto extra = std::make_shared<QZDataDeviceExtra>();
    // Reads the object directly, not through QZSafeDictionary, so no type is refused. The value is
    // copied and stays valid after the object is gone.
    auto take = [&](const char* key) {
        const Value* v = object.find(key);
        return v ? *v : Value();
    };
    extra->sdid_ = take("sdid");
    extra->sdname_ = take("sdname");
    extra->sdmodel_ = take("sdmodel");
    extra->sdcodes_ = take("sdcodes");
    return extra;
}

std::shared_ptr<QZDataDevice> QZDataDevice::dataWithJSONObject(const Value& object) {
    if (!object.isDictionary()) return nullptr;
    return fromEntry(QZSafeDictionary::safeDict(object));
}

std::shared_ptr<QZDataDevice> QZDataDevice::dataWithJSONObject(Value&& object) {
    // The entry's contents are handed on as an rvalue, so the caller must not rely on them
    // afterwards. An object that is not a dictionary is refused before anything is taken.
    auto* entries = object.asDictionary();
    if (!entries) return nullptr;
    return fromEntry(QZSafeDictionary::safeDict(std::move(*entries)));
}

bool QZDataDevice::readEntry(QZDataDevice& into, Value&& object) {
    auto* entries = object.asDictionary();
    if (!entries) return false;
    fill(into, QZSafeDictionary::safeDict(std::move(*entries)));
    return true;
}

std::shared_ptr<QZDataDevice> QZDataDevice::fromEntry(QZSafeDictionary&& dict) {
    auto d = std::make_shared<QZDataDevice>();
    fill(*d, std::move(dict));
    return d;
}

// On a reused record the scalar and text fields are overwritten even when their key is absent,
// falling back to none, 0 or false. extra, method, prop and owner are assigned only when the entry
// supplies them, so otherwise they keep what the record held.
void QZDataDevice::fill(QZDataDevice& into, QZSafeDictionary&& dict) {
    QZDataDevice* d = &into;

    d->did_ = dict.stringForKey("did");
    // The id may arrive as a number instead of text; 12345 then becomes "12345", so the rest of
    // the code sees one form.
    if (!d->did_) {
        const Value* raw = dict.objectForKey("did");
        if (raw && (raw->isNumber() || raw->isBool())) d->did_ = decimalTextOfNumber(dict, "did");
    }
    d->token_ = dict.stringForKey("token");
    d->model_ = dict.stringForKey("model");
    // Fields kept in the Rare block have no member of their own here, so they are written through
    // their setters.
    d->setParent_id(dict.stringForKey("parent_id"));
    d->setParent_model(dict.stringForKey("parent_model"));
    d->localip_ = dict.stringForKey("localip");
    d->setDesc(dict.stringForKey("desc"));
    d->ssid_ = dict.stringForKey("ssid");
    d->bssid_ = dict.stringForKey("bssid");
    d->setMac(dict.stringForKey("mac"));
    d->setLongitude(dict.numberForKey("longitude").value_or(0));
    d->setLatitude(dict.numberForKey("latitude").value_or(0));
    d->pid_ = dict.integerOfNumberForKey("pid").value_or(0);
    d->setRssi(dict.integerOfNumberForKey("rssi").value_or(0));
    d->isOnline_ = flag(dict, "isOnline");
    d->adminFlag_ = flag(dict, "adminFlag");
    d->shareFlag_ = flag(dict, "shareFlag");
    d->resetFlag_ = flag(dict, "resetFlag");
    // The type is checked before the value is taken, so a wrong type leaves the field alone. The
    // dereference relies on the key having just been found.
    if (const Value* extra = dict.objectForKey("extra"); extra && extra->isDictionary())
        d->extra_ = *dict.takeObjectForKey("extra");
    if (const Value* method = dict.objectForKey("method"); method && method->isList())
        d->setMethod(*dict.takeObjectForKey("method"));

    d->name_ = dict.stringForKey("name");
    // dname is only a fallback for an entry without a text under name.
    if (!d->name_) d->name_ = dict.stringForKey("dname");

    if (auto prop = dict.takeObjectForKey("prop")) d->prop_ = std::move(*prop);
    // An owner that is present but not a dictionary sets the field to nullptr.
    if (const Value* owner = dict.objectForKey("owner")) d->setOwner(QZDataDeviceOwner::dataWithJSONObject(*owner));

    d->setShowMode(integerOrZero(dict, "show_mode"));
    d->permitLevel_ = integerOrZero(dict, "permitLevel");
}

std::shared_ptr<QZDataDevice> QZDataDevice::dataWithHello(std::int64_t deviceId,
                                                          const platform::Bytes& token,
                                                          std::string senderIp) {
    auto d = std::make_shared<QZDataDevice>();
    d->did_ = std::to_string(deviceId);
    // The bytes go into the string as they are, zero bytes included, so its length equals the
    // token's.
    d->token_ = std::string(token.begin(), token.end());
    d->localip_ = std::move(senderIp);
    return d;
}

std::string QZDataDevice::description() const {
    // Absent text prints as "(none)" and empty text as nothing, so the two can be told apart in a
    // log.
    auto text = [](const std::optional<std::string>& s) { return s ? *s : std::string("(none)"); };
    std::string out = "<QZDataDevice did=" + text(did_) + " model=" + text(model_) +
                      " name=" + text(name_) + " online=" + (isOnline_ ? "YES" : "NO") +
                      " admin=" + (adminFlag_ ? "YES" : "NO") + " share=" + (shareFlag_ ? "YES" : "NO") +
                      " pid=" + std::to_string(pid_) + " localip=" + text(localip_) + ">";
    return out;
}
