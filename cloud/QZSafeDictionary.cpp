/*
 * Keeps plain values in one map and callers' own objects in another, with each key in at most one
 * of them. The setters uphold this by erasing the key from the other map before storing, and
 * count, allKeys and toJsonObject rely on it. Typed reads first find the stored value, then check
 * its kind, and convert only where a number is asked of a text. Objects take part in JSON through
 * the function stored beside them.
 */
#include "cloud/QZSafeDictionary.h"

#include <cmath>
#include <limits>

using platform::Value;

QZSafeDictionary QZSafeDictionary::withObjects(const std::vector<Value>& values,
                                               const std::vector<std::string>& keys) {
    QZSafeDictionary d;
    // The longer of the two lists is cut to the shorter: three values with two keys give two
    // entries. A repeated key keeps its last value.
    std::size_t n = std::min(values.size(), keys.size());
    for (std::size_t i = 0; i < n; ++i) d.entries_.insert_or_assign(keys[i], values[i]);
    return d;
}

QZSafeDictionary QZSafeDictionary::safeDict(const Value& dict) {
    QZSafeDictionary d(dict.size());
    d.setObjectsInDictionary(dict);
    return d;
}

QZSafeDictionary QZSafeDictionary::safeDict(platform::Dictionary&& dict) {
    // Nested containers need no conversion: every typed read works on them.
    return QZSafeDictionary(std::move(dict));
}

platform::List QZSafeDictionary::safeArray(const Value& list) {
    const auto* l = list.asList();
    if (!l) return {};
    return *l;
}

std::optional<Value> QZSafeDictionary::toJsonObject(const Value& value) {
    switch (value.type()) {
        case Value::Type::Bool:
        case Value::Type::Int:
        case Value::Type::UInt:
        case Value::Type::Double:
        case Value::Type::String:
            return value;
        case Value::Type::Dictionary: {
            platform::Dictionary out;
            for (const auto& [k, v] : *value.asDictionary()) {
                // Entries that convert to nothing vanish at every depth: {"a": 1, "b": null, "c":
                // [null, 2]} becomes {"a": 1, "c": [2]}. In a list the later elements therefore
                // move up, and positions may differ from the source.
                if (auto converted = toJsonObject(v)) out.emplace(k, std::move(*converted));
            }
            return Value(std::move(out));
        }
        case Value::Type::List: {
            platform::List out;
            out.reserve(value.size());
            for (const auto& v : *value.asList()) {
                if (auto converted = toJsonObject(v)) out.push_back(std::move(*converted));
            }
            return Value(std::move(out));
        }
        default:
            return std::nullopt;
    }
}

Value QZSafeDictionary::toJsonObject() const {
    platform::Dictionary out;
    for (const auto& [k, v] : entries_) {
        if (auto converted = toJsonObject(v)) out.emplace(k, std::move(*converted));
    }
    for (const auto& [k, o] : objects_) {
        if (!o.json) continue;
        if (auto form = o.json(); form && !form->isNull()) {
            // The object's own form passes through the same filter, so nulls, dates and bytes
            // inside it are dropped too.
            if (auto converted = toJsonObject(*form)) out.insert_or_assign(k, std::move(*converted));
        }
    }
    return Value(std::move(out));
}

const Value* QZSafeDictionary::objectForKey(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> QZSafeDictionary::allKeys() const {
    std::vector<std::string> keys;
    keys.reserve(count());
    auto a = entries_.begin();
    auto b = objects_.begin();
    // Merges two key sequences that are each already sorted: values under "a" and "c" with an
    // object under "b" give a, b, c. No key is in both maps, so none is listed twice.
    while (a != entries_.end() || b != objects_.end()) {
        if (b == objects_.end() || (a != entries_.end() && a->first < b->first)) {
            keys.push_back((a++)->first);
        } else {
            keys.push_back((b++)->first);
        }
    }
    return keys;
}

bool QZSafeDictionary::isOfKind(const Value& value, Kind kind) {
    switch (kind) {
        case Kind::Number:
            return value.isNumber() || value.isBool();
        case Kind::String:
            return value.isString();
        case Kind::Dictionary:
            return value.isDictionary();
        case Kind::Array:
            return value.isList();
        case Kind::Null:
            return value.isNull();
        case Kind::Data:
            return value.isData();
        case Kind::Date:
            return value.isDate();
    }
    return false;
}

std::optional<Value> QZSafeDictionary::objectForKey(const Value& dict, std::string_view key,
                                                    Kind kind) {
    const Value* v = dict.find(key);
    if (!v) return std::nullopt;
    if (isOfKind(*v, kind)) return *v;
    // A text always answers when a number is asked, "12 km" giving 12; a stored null or a list
    // reads as absent.
    if (kind == Kind::Number && v->isString()) return Value(platform::numberFromText(*v->asString()));
    return std::nullopt;
}

std::optional<Value> QZSafeDictionary::objectForKey(std::string_view key, Kind kind) const {
    const Value* v = objectForKey(key);
    if (!v) return std::nullopt;
    if (isOfKind(*v, kind)) return *v;
    if (kind == Kind::Number && v->isString()) return Value(platform::numberFromText(*v->asString()));
    return std::nullopt;
}

std::optional<double> QZSafeDictionary::numberForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    if (!v) return std::nullopt;
    if (auto d = v->asDoubleOrBool()) return d;
    if (const auto* s = v->asString()) return platform::numberFromText(*s);
    return std::nullopt;
}

std::optional<std::string> QZSafeDictionary::stringForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    // A number is not turned into text here: a stored 5 reads as absent.
    if (v && v->isString()) return *v->asString();
    return std::nullopt;
}

std::optional<QZSafeDictionary> QZSafeDictionary::dictionaryForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    // The result holds a copy of the nested entries, so changing it leaves this dictionary as it
    // was.
    if (v && v->isDictionary()) return QZSafeDictionary(*v->asDictionary());
    return std::nullopt;
}

const platform::List* QZSafeDictionary::arrayForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    // Points at the stored list rather than a copy, so it must not be used after the entry is
    // replaced or removed.
    return v ? v->asList() : nullptr;
}

std::optional<std::int64_t> QZSafeDictionary::integerOfNumberForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    if (!v) return std::nullopt;
    // A text is read as a number first ("1e3" is 1000), then cut.
    if (const auto* s = v->asString()) return platform::integerFromDouble(platform::numberFromText(*s));
    return v->integerValue();
}

std::optional<std::int64_t> QZSafeDictionary::leadingIntegerForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    if (!v) return std::nullopt;
    // Unlike integerOfNumberForKey, a text is read only as far as its leading decimal digits go:
    // "1e3" gives 1 here and 1000 there.
    return v->integerValue();
}

void QZSafeDictionary::setObject(std::optional<Value> value, std::string_view key) {
    // Only an absent value is skipped. A null value counts as present and replaces what was
    // stored.
    if (!value) return;
    objects_.erase(std::string(key));
    // Nested dictionaries and lists need no conversion of their own: the
    // typed readers work on any dictionary value.
    entries_.insert_or_assign(std::string(key), std::move(*value));
}

void QZSafeDictionary::setObjectEntry(std::string_view key, Object object) {
    // Erasing the plain value keeps the key in one map; otherwise count would include it twice.
    entries_.erase(std::string(key));
    objects_.insert_or_assign(std::string(key), std::move(object));
}

void QZSafeDictionary::removeObjectForKey(std::string_view key) {
    entries_.erase(std::string(key));
    objects_.erase(std::string(key));
}

std::optional<Value> QZSafeDictionary::takeObjectForKey(std::string_view key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the entry and ends the iterator's use.
    std::optional<Value> taken(std::move(it->second));
    entries_.erase(it);
    return taken;
}

void QZSafeDictionary::setObjectsInDictionary(const Value& dict) {
    const auto* d = dict.asDictionary();
    if (!d) return;
    for (const auto& [k, v] : *d) setObject(v, k);
}

void QZSafeDictionary::setObjectsInDictionary(const QZSafeDictionary& dict) {
    for (const auto& [k, v] : dict.entries_) setObject(v, k);
    // The copied entry shares ownership of the object, so the bare pointer inside its JSON
    // function stays valid even after the source dictionary is gone.
    for (const auto& [k, o] : dict.objects_) setObjectEntry(k, o);
}
