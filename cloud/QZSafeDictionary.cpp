#include "cloud/QZSafeDictionary.h"

#include <charconv>
#include <cmath>
#include <limits>

using platform::Value;

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

QZSafeDictionary QZSafeDictionary::withObjects(const std::vector<Value>& values,
                                               const std::vector<std::string>& keys) {
    QZSafeDictionary d;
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
    if (kind == Kind::Number && v->isString()) return Value(numberFromText(*v->asString()));
    return std::nullopt;
}

std::optional<Value> QZSafeDictionary::objectForKey(std::string_view key, Kind kind) const {
    const Value* v = objectForKey(key);
    if (!v) return std::nullopt;
    if (isOfKind(*v, kind)) return *v;
    if (kind == Kind::Number && v->isString()) return Value(numberFromText(*v->asString()));
    return std::nullopt;
}

std::optional<double> QZSafeDictionary::numberForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    if (!v) return std::nullopt;
    if (auto d = v->asDoubleOrBool()) return d;
    if (const auto* s = v->asString()) return numberFromText(*s);
    return std::nullopt;
}

std::optional<std::string> QZSafeDictionary::stringForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    if (v && v->isString()) return *v->asString();
    return std::nullopt;
}

std::optional<QZSafeDictionary> QZSafeDictionary::dictionaryForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    if (v && v->isDictionary()) return QZSafeDictionary(*v->asDictionary());
    return std::nullopt;
}

const platform::List* QZSafeDictionary::arrayForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    return v ? v->asList() : nullptr;
}

std::optional<std::int64_t> QZSafeDictionary::integerOfNumberForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    if (!v) return std::nullopt;
    if (v->isBool()) return *v->asBool() ? 1 : 0;
    if (auto i = v->asInt()) return i;
    if (v->type() == Value::Type::UInt) return std::numeric_limits<std::int64_t>::max();
    if (auto d = v->asDouble()) return integerFromDouble(*d);
    if (const auto* s = v->asString()) return integerFromDouble(numberFromText(*s));
    return std::nullopt;
}

std::optional<std::int64_t> QZSafeDictionary::leadingIntegerForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    if (!v) return std::nullopt;
    if (v->isBool()) return *v->asBool() ? 1 : 0;
    if (auto i = v->asInt()) return i;
    if (v->type() == Value::Type::UInt) return std::numeric_limits<std::int64_t>::max();
    if (auto d = v->asDouble()) return integerFromDouble(*d);
    if (const auto* s = v->asString()) return integerFromText(*s);
    return std::nullopt;
}

void QZSafeDictionary::setObject(std::optional<Value> value, std::string_view key) {
    if (!value) return;
    objects_.erase(std::string(key));
    // Nested dictionaries and lists need no conversion of their own: the
    // typed readers work on any dictionary value.
    entries_.insert_or_assign(std::string(key), std::move(*value));
}

void QZSafeDictionary::setObjectEntry(std::string_view key, Object object) {
    entries_.erase(std::string(key));
    objects_.insert_or_assign(std::string(key), std::move(object));
}

void QZSafeDictionary::removeObjectForKey(std::string_view key) {
    entries_.erase(std::string(key));
    objects_.erase(std::string(key));
}

void QZSafeDictionary::setObjectsInDictionary(const Value& dict) {
    const auto* d = dict.asDictionary();
    if (!d) return;
    for (const auto& [k, v] : *d) setObject(v, k);
}

void QZSafeDictionary::setObjectsInDictionary(const QZSafeDictionary& dict) {
    for (const auto& [k, v] : dict.entries_) setObject(v, k);
    for (const auto& [k, o] : dict.objects_) setObjectEntry(k, o);
}

double QZSafeDictionary::numberFromText(std::string_view text) {
    std::size_t i = 0, n = text.size();
    while (i < n && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::size_t start = i;
    bool digits = false;
    while (i < n && isDigit(text[i])) ++i, digits = true;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && isDigit(text[i])) ++i, digits = true;
    }
    if (!digits) return 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < n && isDigit(text[j])) {
            while (j < n && isDigit(text[j])) ++j;
            i = j;
        }
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + i, value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone: tell overflow from underflow by
        // the exponent's sign, as the C library would answer.
        bool tiny = false;
        for (std::size_t k = start; k < i; ++k) {
            if ((text[k] == 'e' || text[k] == 'E') && k + 1 < i && text[k + 1] == '-') tiny = true;
        }
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return negative ? -value : value;
}

std::int64_t QZSafeDictionary::integerFromText(std::string_view text) {
    std::size_t i = 0, n = text.size();
    while (i < n && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate as a negative number so that the minimum fits.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t acc = 0;
    bool saturated = false;
    for (; i < n && isDigit(text[i]); ++i) {
        int digit = text[i] - '0';
        if (acc < (kMin + digit) / 10) {
            saturated = true;
            break;
        }
        acc = acc * 10 - digit;
    }
    if (saturated) return negative ? kMin : kMax;
    if (negative) return acc;
    return acc == kMin ? kMax : -acc;
}

std::int64_t QZSafeDictionary::integerFromDouble(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}
