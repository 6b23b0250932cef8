/*
 * Routes each entry to one of two stores by its key: text entries named by isSecretKey go to the
 * protected store, everything else to the standard user defaults. A store that can't be obtained
 * makes writes do nothing and reads answer as if the key were absent. A write that fails is logged
 * and not reported to the caller. List edits read the whole list, change the copy and write it
 * back.
 */
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"

#include "platform/Log.h"
#include "platform/ProtectedStore.h"
#include "platform/UserDefaults.h"

using platform::Value;

namespace {

constexpr const char* kLogTag = "ZoPushSDKPreferenceUtil";

std::shared_ptr<platform::UserDefaults> defaults() { return platform::UserDefaults::standardUserDefaults(); }

void check(const platform::Status& status, std::string_view key) {
    // The key names an entry, never its value.
    if (!status.ok()) platform::log::warning(kLogTag, "could not store " + std::string(key));
}

std::optional<platform::List> storedList(std::string_view key) {
    auto store = defaults();
    if (!store) return std::nullopt;
    return store->arrayForKey(key);
}

}  // namespace

// Reads and writes of texts both ask this, so they agree on the store. Changing the set makes
// entries already saved under the affected key unreachable, because they stay in the other store.
// The double, list and dictionary methods don't ask it, so a secret must go through the text
// methods.
bool ZoPushSDKPreferenceUtil::isSecretKey(std::string_view key) {
    return key == kUserSecurity || key == kUserToken || key == kRegSecret || key == kDeviceToken;
}

void ZoPushSDKPreferenceUtil::setKeyStringValue(std::string_view key, const std::optional<std::string>& value) {
    if (key.empty()) return;
    const bool store = value && !value->empty();
    if (isSecretKey(key)) {
        auto secrets = platform::ProtectedStore::standardStore();
        // Gives up here instead of falling through to the user defaults, so that a secret never
        // lands in plain storage.
        if (!secrets) return;
        // The value is dereferenced only when `store` holds, which already implies it is present.
        check(store ? secrets->setObject(Value(*value), key) : secrets->removeObjectForKey(key), key);
        return;
    }
    auto plain = defaults();
    if (!plain) return;
    check(store ? plain->setObject(Value(*value), key) : plain->removeObjectForKey(key), key);
}

std::optional<std::string> ZoPushSDKPreferenceUtil::getStringWithKey(std::string_view key) {
    if (key.empty()) return std::nullopt;
    if (isSecretKey(key)) {
        auto secrets = platform::ProtectedStore::standardStore();
        if (!secrets) return std::nullopt;
        return secrets->stringForKey(key);
    }
    auto plain = defaults();
    if (!plain) return std::nullopt;
    return plain->stringForKey(key);
}

void ZoPushSDKPreferenceUtil::setKeyDoubleValue(std::string_view key, double value) {
    if (key.empty()) return;
    if (auto plain = defaults()) check(plain->setDouble(value, key), key);
}

double ZoPushSDKPreferenceUtil::getDoubleWithKey(std::string_view key) {
    if (key.empty()) return 0;
    auto plain = defaults();
    if (!plain) return 0;
    Value stored = plain->objectForKey(key);
    // A missing entry and one that isn't a number both read as 0, so callers can't tell them from
    // a stored 0.
    return stored.asDouble().value_or(0);
}

void ZoPushSDKPreferenceUtil::setKeyArrayValue(std::string_view key, const Value& list) {
    if (key.empty()) return;
    auto plain = defaults();
    if (!plain) return;
    if (list.isList() && !list.empty()) check(plain->setObject(list, key), key);
    else check(plain->removeObjectForKey(key), key);
}

void ZoPushSDKPreferenceUtil::setKeyAppendArrayItem(std::string_view key, const std::string& item) {
    if (key.empty() || item.empty()) return;
    platform::List entries = storedList(key).value_or(platform::List{});
    for (const Value& entry : entries) {
        // Returning early leaves the stored list untouched: adding "b" to ["a", "b"] writes
        // nothing, while adding "c" writes ["a", "b", "c"]. Entries that aren't texts never match.
        if (const std::string* text = entry.asString(); text && *text == item) return;
    }
    entries.push_back(Value(item));
    if (auto plain = defaults()) check(plain->setObject(Value(std::move(entries)), key), key);
}

void ZoPushSDKPreferenceUtil::setKeyRemoveArrayItem(std::string_view key, const std::string& item) {
    if (key.empty() || item.empty()) return;
    platform::List kept;
    for (const Value& entry : storedList(key).value_or(platform::List{})) {
        if (const std::string* text = entry.asString(); text && *text == item) continue;
        kept.push_back(entry);
    }
    // Written even when nothing is left or nothing matched: removing "a" from ["a"] stores an
    // empty list, where setKeyArrayValue would remove the key.
    if (auto plain = defaults()) check(plain->setObject(Value(std::move(kept)), key), key);
}

std::optional<platform::List> ZoPushSDKPreferenceUtil::getArrayWithKey(std::string_view key) {
    if (key.empty()) return std::nullopt;
    return storedList(key);
}

void ZoPushSDKPreferenceUtil::setKeyDictionaryValue(std::string_view key, const Value& dictionary) {
    if (key.empty()) return;
    // The type isn't checked here, and an empty dictionary is stored instead of removing the key.
    if (auto plain = defaults()) check(plain->setObject(dictionary, key), key);
}

std::optional<Value> ZoPushSDKPreferenceUtil::getDictionaryWithKey(std::string_view key) {
    if (key.empty()) return std::nullopt;
    auto plain = defaults();
    if (!plain) return std::nullopt;
    return plain->dictionaryForKey(key);
}
