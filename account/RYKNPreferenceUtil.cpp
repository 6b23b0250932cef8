/*
 * Keeps per-user values in the user defaults as one dictionary per key, and secret values in the
 * same shape in protected storage. The setters read the stored dictionary, change one keying
 * string through updatedEntry and write the whole dictionary back, with one process-wide mutex
 * held across the cycle. The getters take no lock and pick one value out through entryValue. The
 * protected getter looks in protected storage first and turns to the plain defaults when that
 * yields null.
 */
#include "account/RYKNPreferenceUtil.h"

#include <mutex>

#include "platform/Log.h"
#include "platform/ProtectedStore.h"
#include "platform/UserDefaults.h"

namespace {

constexpr const char* kLogTag = "account";

// The mutex is not recursive, so code that holds it must not call setKey or setProtectedKey.
std::mutex& entriesMutex() {
    static std::mutex m;
    return m;
}

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// The dictionary after setting (or, for null, removing) one keying string.
platform::Value updatedEntry(const platform::Value& stored, const std::string& userId,
                             const platform::Value& value) {
    platform::Value dict = platform::Value::dictionary();
    // A stored object that is no dictionary is discarded here, and the new dictionary replaces it
    // under the key.
    if (stored.isDictionary() && !stored.empty()) dict = stored;
    if (value.isNull()) dict.erase(userId);
    else dict.set(userId, value);
    return dict;
}

platform::Value entryValue(const platform::Value& stored, const std::string& userId) {
    if (!stored.isDictionary() || stored.empty()) return {};
    const platform::Value* v = stored.find(userId);
    return v ? *v : platform::Value();
}

// A failed write reaches the log only, since the setters return nothing. The key is logged, never
// the value.
void report(const platform::Status& status, const std::string& key) {
    if (!status) platform::log::warning(kLogTag, "could not store the entry " + key + ": " + status.error().description());
}

}  // namespace

void RYKNPreferenceUtil::setLong(std::int64_t value, const Text& key, bool syncWrite) {
    if (!nonEmpty(key)) return;
    auto defaults = platform::UserDefaults::standardUserDefaults();
    report(defaults->setInteger(value, *key), *key);
    if (syncWrite) defaults->synchronize();
}

std::int64_t RYKNPreferenceUtil::longForKey(const Text& key) {
    if (!nonEmpty(key)) return 0;
    return platform::UserDefaults::standardUserDefaults()->integerForKey(*key);
}

void RYKNPreferenceUtil::setKey(const Text& key, const platform::Value& value, const Text& userId,
                                bool syncWrite) {
    if (!nonEmpty(key) || !nonEmpty(userId)) return;
    auto defaults = platform::UserDefaults::standardUserDefaults();
    // Taken before the read inside the next statement. Without it, two threads setting different
    // users under one key could both start from the same dictionary, and the later write would
    // lose the other's entry.
    std::lock_guard lock(entriesMutex());
    report(defaults->setObject(updatedEntry(defaults->objectForKey(*key), *userId, value), *key), *key);
    if (syncWrite) defaults->synchronize();
}

platform::Value RYKNPreferenceUtil::getKey(const Text& key, const Text& userId) {
    if (!nonEmpty(key) || !nonEmpty(userId)) return {};
    return entryValue(platform::UserDefaults::standardUserDefaults()->objectForKey(*key), *userId);
}

void RYKNPreferenceUtil::setLongLongKey(const Text& key, std::int64_t value, const Text& userId,
                                        bool syncWrite) {
    setKey(key, platform::Value(static_cast<long long>(value)), userId, syncWrite);
}

std::int64_t RYKNPreferenceUtil::getLongLongKey(const Text& key, const Text& userId) {
    platform::Value v = getKey(key, userId);
    // Numbers and booleans only: a stored text is not a number here.
    if (!v.isNumber() && !v.isBool()) return 0;
    return v.integerValue().value_or(0);
}

void RYKNPreferenceUtil::setProtectedKey(const Text& key, const platform::Value& value, const Text& userId) {
    if (!nonEmpty(key) || !nonEmpty(userId)) return;
    auto store = platform::ProtectedStore::standardStore();
    auto defaults = platform::UserDefaults::standardUserDefaults();
    std::lock_guard lock(entriesMutex());
    // The return comes before the defaults are touched, so a plain value stays readable through
    // getProtectedKey.
    if (!store) {
        platform::log::error(kLogTag, "protected storage is not available; the entry " + *key + " is not stored");
        return;
    }
    report(store->setObject(updatedEntry(store->objectForKey(*key), *userId, value), *key), *key);
    // The secret no longer stays in the clear beside the protected one.
    platform::Value plain = defaults->objectForKey(*key);
    // Values of other keying strings stay in the plain dictionary, and nothing is written when
    // this one is absent.
    if (plain.isDictionary() && plain.contains(*userId)) {
        plain.erase(*userId);
        report(defaults->setObject(plain, *key), *key);
    }
}

platform::Value RYKNPreferenceUtil::getProtectedKey(const Text& key, const Text& userId) {
    if (!nonEmpty(key) || !nonEmpty(userId)) return {};
    if (auto store = platform::ProtectedStore::standardStore()) {
        platform::Value v = entryValue(store->objectForKey(*key), *userId);
        // Null falls through to the plain defaults. A removal therefore has to clear both places,
        // or the plain value would come back here.
        if (!v.isNull()) return v;
    }
    return getKey(key, userId);
}
