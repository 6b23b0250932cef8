/*
 * Reads and writes typed preferences in the standard user defaults. Each setter checks its key and
 * passes a value to store, which writes it and logs a failure without telling the caller. A null
 * value stands for removing the key. The getters go to the defaults directly and give an empty
 * result or 0 when these are unavailable. The list operations read the whole list, change the copy
 * and write it back.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoStatPreferenceUtil.h"

#include <algorithm>

#include "platform/Log.h"
#include "platform/UserDefaults.h"

namespace {

constexpr const char* kLogTag = "ZoStatPreferenceUtil";

std::shared_ptr<platform::UserDefaults> defaults() {
    return platform::UserDefaults::standardUserDefaults();
}

// The setters return nothing, so this warning is the only trace of a failed write.
void report(const platform::Status& status, std::string_view key) {
    if (!status.ok()) {
        platform::log::warning(kLogTag, "could not store preference " + std::string(key) + ": " +
                                            status.error().description());
    }
}

void store(std::string_view key, platform::Value value) {
    auto d = defaults();
    // Without user defaults the value is dropped silently, since there is no status to report.
    if (!d) return;
    report(d->setObject(std::move(value), key), key);
}

}  // namespace

void ZoStatPreferenceUtil::setKeyStringValue(std::string_view key, const std::string& value) {
    if (key.empty()) return;
    // The default-constructed value is null, which removes the key, so getStringWithKey then
    // answers none and not an empty text.
    store(key, value.empty() ? platform::Value() : platform::Value(value));
}

std::optional<std::string> ZoStatPreferenceUtil::getStringWithKey(std::string_view key) {
    if (key.empty()) return std::nullopt;
    auto d = defaults();
    if (!d) return std::nullopt;
    const platform::Value stored = d->objectForKey(key);
    // A stored value of another type, such as a number, gives none and is not converted to text.
    if (auto* text = stored.asString()) return *text;
    return std::nullopt;
}

void ZoStatPreferenceUtil::setKeyDoubleValue(std::string_view key, double value) {
    if (key.empty()) return;
    store(key, platform::Value(value));
}

double ZoStatPreferenceUtil::getDoubleWithKey(std::string_view key) {
    if (key.empty()) return 0;
    auto d = defaults();
    return d ? d->doubleForKey(key) : 0;
}

void ZoStatPreferenceUtil::setKeyIntValue(std::string_view key, std::int32_t value) {
    if (key.empty()) return;
    store(key, platform::Value(value));
}

std::int32_t ZoStatPreferenceUtil::getIntWithKey(std::string_view key) {
    if (key.empty()) return 0;
    auto d = defaults();
    return d ? static_cast<std::int32_t>(d->integerForKey(key)) : 0;
}

void ZoStatPreferenceUtil::setKeyArrayValue(std::string_view key, const platform::Value& list) {
    if (key.empty()) return;
    // Both a value that is not a list and an empty list become null here and so clear the key.
    store(key, list.isList() && !list.empty() ? list : platform::Value());
}

void ZoStatPreferenceUtil::setKeyAppendArrayItem(std::string_view key, const std::string& item) {
    if (key.empty() || item.empty()) return;
    // A missing list counts as empty, so the first append creates it.
    platform::List items = getArrayWithKey(key).value_or(platform::List{});
    const platform::Value wanted(item);
    // Keeps the items distinct: appending b to [a, b] writes nothing, while appending c stores [a,
    // b, c].
    if (std::find(items.begin(), items.end(), wanted) != items.end()) return;
    items.push_back(wanted);
    store(key, platform::Value(std::move(items)));
}

void ZoStatPreferenceUtil::setKeyRemoveArrayItem(std::string_view key, const std::string& item) {
    if (key.empty() || item.empty()) return;
    platform::List items = getArrayWithKey(key).value_or(platform::List{});
    // Removes every equal item, so taking a from [a, b, a] leaves [b]. Taking a from [a] stores an
    // empty list, where setKeyArrayValue would remove the key.
    std::erase(items, platform::Value(item));
    store(key, platform::Value(std::move(items)));
}

std::optional<platform::List> ZoStatPreferenceUtil::getArrayWithKey(std::string_view key) {
    if (key.empty()) return std::nullopt;
    auto d = defaults();
    if (!d) return std::nullopt;
    return d->arrayForKey(key);
}

void ZoStatPreferenceUtil::setKeyDictionaryValue(std::string_view key,
                                                 const platform::Value& dictionary) {
    if (key.empty()) return;
    store(key, dictionary);
}

std::optional<platform::Value> ZoStatPreferenceUtil::getDictionaryWithKey(std::string_view key) {
    if (key.empty()) return std::nullopt;
    auto d = defaults();
    if (!d) return std::nullopt;
    return d->dictionaryForKey(key);
}
