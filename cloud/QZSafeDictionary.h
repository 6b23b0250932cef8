#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/Value.h"

// A dictionary for values that come from outside: it never stores an absent
// value, and typed look-ups answer only with a value of the asked kind, so a
// reply field of the wrong type reads as absent instead of reaching code that
// expects another type.
//
// Entries are platform values (numbers, booleans, texts, dictionaries, lists,
// null, bytes, dates). Nested dictionaries and lists are values too; every
// typed read below works on them through `safeDict` or the static readers, so
// the whole tree reads safely. Besides values a caller may keep an object of
// its own under a key (`setObject` with a shared pointer); such an entry is
// read back with `objectForKey<T>` and takes part in `toJsonObject` only when
// its class offers `toJsonObject()`.
class QZSafeDictionary {
public:
    // The kinds a typed look-up can ask for. A boolean is a number, as on the
    // platform.
    enum class Kind { Number, String, Dictionary, Array, Null, Data, Date };

    QZSafeDictionary() = default;
    // The capacity is only a hint; the entries live in an ordered map.
    explicit QZSafeDictionary(std::size_t capacity) {}
    // Takes the entries as they are (the platform's plain-copy creation).
    explicit QZSafeDictionary(platform::Dictionary entries) : entries_(std::move(entries)) {}

    // Creation from given keys and values, stored as given.
    static QZSafeDictionary withObjects(const std::vector<platform::Value>& values,
                                        const std::vector<std::string>& keys);

    // A new safe dictionary filled with setObject for every entry of `dict`;
    // an empty one when `dict` is not a dictionary.
    static QZSafeDictionary safeDict(const platform::Value& dict);
    static QZSafeDictionary safeDict(platform::Dictionary&& dict);
    // The elements of a list, each dictionary and list converted in turn; an
    // empty list when `list` is not a list.
    static platform::List safeArray(const platform::Value& list);

    // A plain JSON object for serialising: numbers, booleans and texts as they
    // are, dictionaries and lists with their converted entries (an entry whose
    // conversion gives nothing is left out), anything else (null, dates, bytes)
    // gives nothing.
    static std::optional<platform::Value> toJsonObject(const platform::Value& value);
    platform::Value toJsonObject() const;

    // Plain look-up: the stored value, or nullptr (also for an object entry).
    const platform::Value* objectForKey(std::string_view key) const;
    std::size_t count() const { return entries_.size() + objects_.size(); }
    bool empty() const { return count() == 0; }
    // The keys in ascending order, object entries included.
    std::vector<std::string> allKeys() const;

    // The value under `key` when it is of the asked kind. Asked as a number,
    // a text gives the number it begins with (see numberFromText); nothing
    // else is converted.
    std::optional<platform::Value> objectForKey(std::string_view key, Kind kind) const;

    // Typed readers built on objectForKey(key, kind).
    std::optional<double> numberForKey(std::string_view key) const;
    std::optional<std::string> stringForKey(std::string_view key) const;
    // A nested dictionary, as a safe dictionary of its own.
    std::optional<QZSafeDictionary> dictionaryForKey(std::string_view key) const;
    const platform::List* arrayForKey(std::string_view key) const;

    // The two integer readings of a reply value that the cloud code uses:
    //
    // integerOfNumberForKey: the value asked as a number (a numeric text read
    // as a double) and cut to its integer part; none when absent or neither a
    // number nor a text.
    std::optional<std::int64_t> integerOfNumberForKey(std::string_view key) const;
    // leadingIntegerForKey: a number gives its integer part, a text the
    // decimal integer it begins with (leading blanks and a sign allowed, 0
    // when it begins with none, saturating at the 64-bit limits), anything
    // else (null included) counts as absent.
    std::optional<std::int64_t> leadingIntegerForKey(std::string_view key) const;

    // A nil value leaves any previous entry under the key in place.
    void setObject(std::optional<platform::Value> value, std::string_view key);
    void setObject(platform::Value value, std::string_view key) {
        setObject(std::optional<platform::Value>(std::move(value)), key);
    }
    // Keeps an object of the caller's own; a null pointer is ignored.
    template <typename T>
    void setObject(std::shared_ptr<T> object, std::string_view key);
    template <typename T>
    std::shared_ptr<T> objectForKey(std::string_view key) const;

    void removeObjectForKey(std::string_view key);
    // Removes the value under `key` and answers it as stored (no conversion);
    // none for a missing key or an object entry, which stays.
    std::optional<platform::Value> takeObjectForKey(std::string_view key);
    // setObject for every entry of `dict`, in its order.
    void setObjectsInDictionary(const platform::Value& dict);
    void setObjectsInDictionary(const QZSafeDictionary& dict);

    // The stored values (object entries are not values and are not listed).
    const platform::Dictionary& values() const { return entries_; }
    // The dictionary as a platform value (object entries left out).
    platform::Value asValue() const { return platform::Value(entries_); }

    // The platform's readings (platform/Value.h), under the names the cloud
    // code knows them by.
    static double numberFromText(std::string_view text) { return platform::numberFromText(text); }
    static std::int64_t integerFromText(std::string_view text) { return platform::integerFromText(text); }
    static std::int64_t integerFromDouble(double value) { return platform::integerFromDouble(value); }

    // Typed look-up in any dictionary value, with the same rules.
    static std::optional<platform::Value> objectForKey(const platform::Value& dict,
                                                       std::string_view key, Kind kind);
    static bool isOfKind(const platform::Value& value, Kind kind);

    friend bool operator==(const QZSafeDictionary& a, const QZSafeDictionary& b) {
        return a.entries_ == b.entries_ && a.objects_.empty() && b.objects_.empty();
    }

private:
    struct Object {
        std::shared_ptr<void> pointer;
        std::type_index type;
        std::function<std::optional<platform::Value>()> json;
    };

    void setObjectEntry(std::string_view key, Object object);

    platform::Dictionary entries_;
    std::map<std::string, Object, std::less<>> objects_;
};

template <typename T>
void QZSafeDictionary::setObject(std::shared_ptr<T> object, std::string_view key) {
    if (!object) return;
    std::function<std::optional<platform::Value>()> json;
    if constexpr (requires(const T& t) { t.toJsonObject(); }) {
        // The entry keeps the object alive for as long as the function exists.
        const T* raw = object.get();
        json = [raw]() -> std::optional<platform::Value> {
            return std::optional<platform::Value>(raw->toJsonObject());
        };
    }
    setObjectEntry(key, Object{std::move(object), std::type_index(typeid(T)), std::move(json)});
}

template <typename T>
std::shared_ptr<T> QZSafeDictionary::objectForKey(std::string_view key) const {
    auto it = objects_.find(key);
    if (it == objects_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.pointer);
}
