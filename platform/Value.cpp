/*
 * Implements a variant value of null, booleans, numbers, text, bytes, dates, lists and
 * dictionaries, with its conversions and its JSON form. Parsing feeds a reader's events to a
 * builder, which keeps a stack of open containers and hands each finished value to its parent, or
 * to a tap when the parent is the one chosen list. Writing goes through a temporary nlohmann tree
 * and refuses bytes, dates and non-finite numbers. Strict accessors answer only for a fitting
 * type, while lenient ones also convert booleans, doubles or text. Dictionaries are built as a
 * vector sorted by key.
 */
#include "platform/Value.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/Error.h"
#include "platform/JsonReader.h"
#include "platform/JsonListTap.h"

namespace platform {

namespace {

using Json = nlohmann::json;

constexpr const char* kJsonDomain = "NSCocoaErrorDomain";
constexpr std::int64_t kJsonReadCode = 3840;
constexpr std::int64_t kJsonWriteCode = 3851;

// Nesting is bounded so hostile input can't exhaust the stack.
constexpr int kMaxJsonDepth = 512;

// Builds the value straight from the reader's events, without a tree of the
// reader's own in between: a large reply is held once, as the value.
class ValueBuilder {
public:
    bool null() { return add(Value()); }
    bool boolean(bool b) { return add(Value(b)); }
    bool integer(std::int64_t i) { return add(Value(static_cast<long long>(i))); }
    // A number that fits the signed type is stored as one, so UInt comes out of parsing only for
    // values above 2^63-1.
    bool unsignedInteger(std::uint64_t u) {
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return add(Value(static_cast<long long>(u)));
        }
        return add(Value(static_cast<unsigned long long>(u)));
    }
    bool floating(double d) { return add(Value(d)); }
    // Each string takes a block of just its length.
    bool string(std::string_view text) { return add(Value(std::string(text))); }

    // The tap is borrowed and must outlive the builder; null means that every list is kept in the
    // result.
    explicit ValueBuilder(const JsonListTap* tap = nullptr) : tap_(tap) {}

    bool startObject() {
        if (!deeperAllowed()) return false;
        // onTapPath() looks at the innermost open container as the parent, so it has to run before
        // the new one is pushed.
        open_.emplace_back(true, onTapPath());
        // Also creates the level when it is new; add() and endObject() index scratch_ without
        // checking.
        scratchAt(open_.size() - 1).entries.clear();
        return true;
    }
    bool key(std::string_view key) {
        // Keys form a stack: a key waits here while its value is read, and a nested object pushes
        // and pops its own keys above it.
        keys_.push_back(std::string(key));
        return true;
    }
    bool endObject() {
        // The entries come in the text's order; sorted once, here, in a
        // block of their own number.
        auto& entries = scratch_[open_.size() - 1].entries;
        std::vector<Dictionary::value_type> exact;
        exact.reserve(entries.size());
        std::move(entries.begin(), entries.end(), std::back_inserter(exact));
        // Clearing keeps the capacity, which the next object at this depth reuses.
        entries.clear();
        Value done(Dictionary::fromUnsorted(std::move(exact)));
        // Popped before add(), which would otherwise put the object into itself instead of its
        // parent.
        open_.pop_back();
        return add(std::move(done));
    }
    bool startArray() {
        if (!deeperAllowed()) return false;
        const bool onPath = onTapPath();
        // The list is the tapped one when as many containers are open as the path has steps. With
        // the path "data", "items", the outer object opens at size 0, the "data" object at 1 and
        // the "items" list at 2, which matches. An empty path taps a list at the top.
        const bool tapped = onPath && open_.size() == tap_->path.size();
        // The tapped list is not marked as on the path, so no container inside its elements can
        // match again.
        open_.emplace_back(false, onPath && !tapped, tapped);
        scratchAt(open_.size() - 1).list.clear();
        // Called as the list opens, before any element is read, so an empty list is announced too.
        if (tapped && tap_->start) tap_->start();
        return true;
    }
    // Closes a list in the same order as endObject(). The scratch list of a tapped one stayed
    // empty, so the result holds an empty list in its place.
    bool endArray() {
        // A parsed list keeps a block of just its number of elements.
        auto& elements = scratch_[open_.size() - 1].list;
        List list;
        list.reserve(elements.size());
        std::move(elements.begin(), elements.end(), std::back_inserter(list));
        elements.clear();
        Value done(std::move(list));
        open_.pop_back();
        return add(std::move(done));
    }

    // Moves the result out, so it is meant to be called once, after a successful read.
    Value take() { return std::move(root_); }
    // Whether the reading stopped at a container nested too deep.
    bool tooDeep() const { return tooDeep_; }

private:
    // A list or dictionary being read.
    struct Open {
        explicit Open(bool isDictionary, bool onPath = false, bool isTapped = false)
            : dictionary(isDictionary), onTapPath(onPath), tapped(isTapped) {}
        bool dictionary;
        // A container on the way to the tapped list.
        bool onTapPath;
        // The tapped list: its elements go to the tap.
        bool tapped;
    };
    // What the container open at a depth has read so far. Kept from one
    // container to the next at that depth, so that the thousands of small
    // objects of a long reply grow no blocks while they are read: each gets
    // one block of its size when it ends.
    struct Scratch {
        List list;
        std::vector<Dictionary::value_type> entries;
    };
    // Nesting is counted as the text is read, and reading stops at the first
    // container beyond the bound.
    bool deeperAllowed() {
        // At most 512 containers are open at once; the 513th is refused, and the false return
        // stops the reader.
        if (open_.size() < static_cast<std::size_t>(kMaxJsonDepth)) return true;
        tooDeep_ = true;
        return false;
    }
    // The returned reference lasts only until a deeper level is added, because resizing may move
    // the levels.
    Scratch& scratchAt(std::size_t depth) {
        if (scratch_.size() <= depth) scratch_.resize(depth + 1);
        return scratch_[depth];
    }

    // Puts a finished value into the container being read (under the key
    // read last, when it is a dictionary: a repeated key keeps the last
    // value), or makes it the result.
    bool add(Value v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Open& into = open_.back();
        Scratch& read = scratch_[open_.size() - 1];
        if (into.tapped) {
            // The element leaves the builder here, so a long tapped list is not gathered in memory
            // by it.
            if (tap_->take) tap_->take(std::move(v));
        } else if (!into.dictionary) {
            read.list.push_back(std::move(v));
        } else {
            // The top key belongs to this value: keys of anything nested in it were popped when
            // their own values were added.
            read.entries.emplace_back(std::move(keys_.back()), std::move(v));
            keys_.pop_back();
        }
        return true;
    }

    // Whether a container opening now lies on the tap's path: at the top, or
    // in a container on the path at the path's step of that depth (under its
    // key, or at its position).
    bool onTapPath() const {
        if (!tap_) return false;
        if (open_.empty()) return true;
        const std::size_t depth = open_.size();
        const Open& parent = open_.back();
        // The second test covers an object standing where the path expects its list: it is on the
        // path, but no step leads further into it.
        if (!parent.onTapPath || depth > tap_->path.size()) return false;
        // With `depth` containers open, the step at depth - 1 is the one that leads out of the
        // innermost.
        const JsonPathStep& step = tap_->path[depth - 1];
        if (parent.dictionary) {
            const auto* key = std::get_if<std::string>(&step);
            return key && !keys_.empty() && keys_.back() == *key;
        }
        const auto* position = std::get_if<std::size_t>(&step);
        // The elements read so far give the index of the one opening now: position 2 matches once
        // two elements are in the list. Scalars count as well, since add() puts them there.
        return position && scratch_[depth - 1].list.size() == *position;
    }

    const JsonListTap* tap_ = nullptr;
    std::vector<Open> open_;
    std::vector<Scratch> scratch_;
    std::vector<std::string> keys_;
    Value root_;
    bool tooDeep_ = false;
};

// Copies a value into an nlohmann tree, recursing through containers. On the first value JSON
// can't hold it returns false with `problem` naming it, and every level above gives up at once;
// `out` may then be half filled and must not be used.
bool toJsonValue(const Value& v, Json& out, std::string& problem) {
    switch (v.type()) {
        case Value::Type::Null:
            out = nullptr;
            return true;
        case Value::Type::Bool:
            out = *v.asBool();
            return true;
        case Value::Type::Int:
            out = *v.asInt();
            return true;
        case Value::Type::UInt:
            out = *v.asUInt();
            return true;
        case Value::Type::Double: {
            double d = *v.asDouble();
            // JSON has no notation for NaN or infinity, and nlohmann would write them as null.
            if (!std::isfinite(d)) {
                problem = "a number that is not finite";
                return false;
            }
            out = d;
            return true;
        }
        case Value::Type::String:
            out = *v.asString();
            return true;
        case Value::Type::Data:
            problem = "bytes";
            return false;
        case Value::Type::Date:
            problem = "a date";
            return false;
        case Value::Type::List: {
            out = Json::array();
            for (const auto& e : *v.asList()) {
                Json je;
                if (!toJsonValue(e, je, problem)) return false;
                out.push_back(std::move(je));
            }
            return true;
        }
        case Value::Type::Dictionary: {
            out = Json::object();
            for (const auto& [k, e] : *v.asDictionary()) {
                Json je;
                if (!toJsonValue(e, je, problem)) return false;
                out[k] = std::move(je);
            }
            return true;
        }
    }
    return false;
}

}  // namespace

// A boolean is not a number, although the lenient accessors convert it to 0 or 1.
bool Value::isNumber() const {
    auto t = type();
    return t == Type::Int || t == Type::UInt || t == Type::Double;
}

std::optional<bool> Value::asBool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

// Converts between the integer types only when the value is kept exactly. A double gives none,
// even 3.0; asIntOrBool() is the one that truncates.
std::optional<std::int64_t> Value::asInt() const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (auto* u = std::get_if<std::uint64_t>(&v_)) {
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(*u);
        }
    }
    return std::nullopt;
}

// A negative number gives none rather than wrapping round.
std::optional<std::uint64_t> Value::asUInt() const {
    if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
    if (auto* i = std::get_if<std::int64_t>(&v_)) {
        if (*i >= 0) return static_cast<std::uint64_t>(*i);
    }
    return std::nullopt;
}

// Integers beyond 2^53 may be rounded to the nearest double.
std::optional<double> Value::asDouble() const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
    return std::nullopt;
}

// Differs from integerValue() in what doesn't fit: a double such as 1e19, an unsigned number above
// 2^63-1 and any text give none here, where integerValue() saturates or parses.
std::optional<std::int64_t> Value::asIntOrBool() const {
    if (auto b = asBool()) return *b ? 1 : 0;
    if (auto i = asInt()) return i;
    if (auto* d = std::get_if<double>(&v_)) {
        // 2^63 is exact as a double: [-2^63, 2^63) is the range that fits.
        if (std::isfinite(*d) && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
            return static_cast<std::int64_t>(*d);
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> Value::integerValue() const {
    if (auto b = asBool()) return *b ? 1 : 0;
    if (auto i = asInt()) return i;
    // asInt() has answered for each unsigned number that fits, so one that gets here is above the
    // maximum.
    if (type() == Type::UInt) return std::numeric_limits<std::int64_t>::max();
    if (auto* d = std::get_if<double>(&v_)) return integerFromDouble(*d);
    if (const auto* s = asString()) return integerFromText(*s);
    return std::nullopt;
}

std::optional<bool> Value::boolValue() const {
    if (auto b = asBool()) return b;
    if (auto i = asInt()) return *i != 0;
    // Only unsigned numbers above 2^63-1 get past asInt(), and those are not zero.
    if (type() == Type::UInt) return true;
    if (auto* d = std::get_if<double>(&v_)) return *d != 0;
    if (const auto* s = asString()) return boolFromText(*s);
    return std::nullopt;
}

namespace {

// A fixed set of characters, so parsing doesn't change with the C locale as isspace can.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reads an optional sign and the digits after leading blanks, and stops at the first other
// character: " -12abc" gives -12, "abc" gives 0. Values out of range saturate instead of
// overflowing.
std::int64_t integerFromText(std::string_view text) {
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
    for (; i < n && isDigit(text[i]); ++i) {
        const int digit = text[i] - '0';
        // Tests whether the next step would pass the minimum before taking it. For acc =
        // -922337203685477580, digit 8 gives the bound -922337203685477580 and is accepted,
        // landing exactly on the minimum; digit 9 gives the bound -922337203685477579, so the
        // number saturates.
        if (acc < (kMin + digit) / 10) return negative ? kMin : kMax;
        acc = acc * 10 - digit;
    }
    if (negative) return acc;
    // The text 9223372036854775808 accumulates to the minimum, whose negation would overflow.
    return acc == kMin ? kMax : -acc;
}

// Measures the longest decimal number at the start by hand and gives from_chars only that stretch,
// so forms such as "inf", "nan" or hexadecimal don't count as numbers. Text without a number gives
// 0.
double numberFromText(std::string_view text) {
    std::size_t i = 0, n = text.size();
    while (i < n && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::size_t start = i;
    // Set by a digit on either side of the point, so ".5" and "5." are numbers and "." alone is
    // not.
    bool digits = false;
    while (i < n && isDigit(text[i])) ++i, digits = true;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && isDigit(text[i])) ++i, digits = true;
    }
    if (!digits) return 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        // Looks ahead with a second index: the exponent belongs to the number only if a digit
        // follows, so "1.5e" and "1.5e+" both read as 1.5.
        std::size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < n && isDigit(text[j])) {
            while (j < n && isDigit(text[j])) ++j;
            i = j;
        }
    }
    double value = 0;
    // The sign is left out, as from_chars rejects a plus, and is applied at the end.
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + i, value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone: tell overflow from underflow by
        // the exponent's sign, as the C library would answer.
        bool tiny = false;
        // "1e-400" becomes 0 and "1e400" becomes infinity.
        for (std::size_t k = start; k < i; ++k) {
            if ((text[k] == 'e' || text[k] == 'E') && k + 1 < i && text[k + 1] == '-') tiny = true;
        }
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return negative ? -value : value;
}

std::int64_t integerFromDouble(double value) {
    // NaN compares false with both bounds below and would reach the cast, which is undefined for
    // it.
    if (std::isnan(value)) return 0;
    // 2^63 is exact as a double; anything at or beyond it saturates.
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // Strict, because -2^63 itself fits. What is left is truncated toward zero by the cast, -2.7
    // giving -2.
    if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// Skips blanks, one sign and leading zeros, then decides by the next character alone: "007" stops
// at 7 and is true, "0.5" stops at the point and is false, "000" runs out and is false.
bool boolFromText(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i >= text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::optional<double> Value::asDoubleOrBool() const {
    if (auto b = asBool()) return *b ? 1.0 : 0.0;
    return asDouble();
}

// The pointer accessors lend a view into this value, null when the type differs; the pointer is
// good only while the value lives and is not reassigned.
const std::string* Value::asString() const { return std::get_if<std::string>(&v_); }
const Bytes* Value::asData() const { return std::get_if<Bytes>(&v_); }
std::optional<platform::Date> Value::asDate() const {
    if (auto* d = std::get_if<platform::Date>(&v_)) return *d;
    return std::nullopt;
}
const platform::List* Value::asList() const { return std::get_if<platform::List>(&v_); }
const platform::Dictionary* Value::asDictionary() const {
    return std::get_if<platform::Dictionary>(&v_);
}
platform::List* Value::asList() { return std::get_if<platform::List>(&v_); }
platform::Dictionary* Value::asDictionary() { return std::get_if<platform::Dictionary>(&v_); }

// Sorts entries by key and drops repeated keys, moving the strings and values rather than copying
// them. For b=1, a=2, b=3 the sorted order is a=2, b=1, b=3, and the result is a=2, b=3.
Dictionary Dictionary::fromUnsorted(std::vector<value_type> entries) {
    auto byKey = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    if (!std::is_sorted(entries.begin(), entries.end(), byKey)) {
        // The sort must be stable: equal keys stay in their original order, which is what makes
        // the last of a run the newest.
        std::stable_sort(entries.begin(), entries.end(), byKey);
    }
    // Of a run of equal keys the last one stays.
    auto kept = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        auto next = it + 1;
        if (next != entries.end() && next->first == it->first) continue;
        // `kept` never runs ahead of `it`, so only entries already passed are overwritten; the
        // test avoids moving an entry onto itself.
        if (kept != it) *kept = std::move(*it);
        ++kept;
    }
    entries.erase(kept, entries.end());
    entries.shrink_to_fit();
    Dictionary d;
    d.items_ = std::move(entries);
    return d;
}

Value& Dictionary::at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("Dictionary::at: no such key");
    return it->second;
}
// The cast lets both forms share one lookup, which changes nothing in the dictionary.
const Value& Dictionary::at(std::string_view key) const { return const_cast<Dictionary*>(this)->at(key); }

bool operator==(const Dictionary& a, const Dictionary& b) { return a.items_ == b.items_; }

// Null means either that this is not a dictionary or that the key is absent. A key stored with a
// null value gives a pointer to that null Value.
const Value* Value::find(std::string_view key) const {
    auto* d = asDictionary();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

// Turns a null value into a dictionary and adds a missing key with a null value, so reading
// through it can change the value. Any other type throws std::bad_variant_access. Don't hold the
// reference across another insertion, as the entries may move.
Value& Value::operator[](std::string_view key) {
    if (isNull()) v_ = platform::Dictionary{};
    auto& d = std::get<platform::Dictionary>(v_);
    auto it = d.find(key);
    if (it == d.end()) it = d.emplace(std::string(key), Value()).first;
    return it->second;
}

// Tells whether a key was removed; a value that is not a dictionary is left alone and gives false.
bool Value::erase(std::string_view key) {
    auto* d = asDictionary();
    if (!d) return false;
    auto it = d->find(key);
    if (it == d->end()) return false;
    d->erase(it);
    return true;
}

// These getters join find() to the strict accessors, so an absent key and a value of the wrong
// type look the same to the caller. No text is parsed: "5" under a key gives none from getInt().
std::optional<std::string> Value::getString(std::string_view key) const {
    auto* v = find(key);
    if (v && v->asString()) return *v->asString();
    return std::nullopt;
}
std::optional<std::int64_t> Value::getInt(std::string_view key) const {
    auto* v = find(key);
    return v ? v->asInt() : std::nullopt;
}
std::optional<double> Value::getDouble(std::string_view key) const {
    auto* v = find(key);
    return v ? v->asDouble() : std::nullopt;
}
// Only a stored boolean answers; the number 1 gives none.
std::optional<bool> Value::getBool(std::string_view key) const {
    auto* v = find(key);
    return v ? v->asBool() : std::nullopt;
}
std::optional<platform::Date> Value::getDate(std::string_view key) const {
    auto* v = find(key);
    return v ? v->asDate() : std::nullopt;
}
const Bytes* Value::getData(std::string_view key) const {
    auto* v = find(key);
    return v ? v->asData() : nullptr;
}
const platform::List* Value::getList(std::string_view key) const {
    auto* v = find(key);
    return v ? v->asList() : nullptr;
}
// Returns the Value rather than its Dictionary, so that further getters can be called on the
// result.
const Value* Value::getDictionary(std::string_view key) const {
    auto* v = find(key);
    return v && v->isDictionary() ? v : nullptr;
}

// A null value becomes a list first; any other type that is not a list throws
// std::bad_variant_access.
void Value::push_back(Value v) {
    if (isNull()) v_ = platform::List{};
    std::get<platform::List>(v_).push_back(std::move(v));
}

// Counts elements or entries only: text and bytes give 0, whatever their length.
std::size_t Value::size() const {
    if (auto* l = asList()) return l->size();
    if (auto* d = asDictionary()) return d->size();
    return 0;
}

namespace {

Result<Value> readJson(std::string_view text, const JsonListTap* tap) {
    ValueBuilder builder(tap);
    // Reading fails on malformed text and also when the builder refuses an event. Elements given
    // to a tap before the failure have already been delivered, so its owner has to cope with a
    // partial list.
    if (!json::Reader<ValueBuilder>(text, builder).read()) {
        // Too deep a nesting gets the same domain and code as malformed text, but without the
        // description.
        if (builder.tooDeep()) return Error(kJsonDomain, kJsonReadCode, Value::dictionary());
        Value info;
        info.set(Error::kLocalizedDescriptionKey, "The data couldn't be read because it isn't in the correct format.");
        return Error(kJsonDomain, kJsonReadCode, std::move(info));
    }
    return builder.take();
}

}  // namespace

Result<Value> Value::fromJson(std::string_view text) { return readJson(text, nullptr); }

// The tapped list is empty in the returned value, as its elements went to the tap.
Result<Value> valueFromJsonTapping(std::string_view text, const JsonListTap& tap) { return readJson(text, &tap); }

Result<std::string> Value::toJson() const {
    Json j;
    std::string problem;
    if (!toJsonValue(*this, j, problem)) {
        Value info;
        info.set(Error::kLocalizedDescriptionKey, "Invalid type in JSON write (" + problem + ")");
        return Error(kJsonDomain, kJsonWriteCode, std::move(info));
    }
    // An indent of -1 writes a single line, and non-ASCII text stays unescaped. With `replace`,
    // invalid UTF-8 becomes U+FFFD instead of making dump() throw.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> Value::toPrettyJson() const {
    Json j;
    std::string problem;
    if (!toJsonValue(*this, j, problem)) {
        Value info;
        info.set(Error::kLocalizedDescriptionKey, "Invalid type in JSON write (" + problem + ")");
        return Error(kJsonDomain, kJsonWriteCode, std::move(info));
    }
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Text for people to read, not JSON: quotes inside strings are not escaped, bytes show only their
// count, and dates and non-finite numbers are accepted.
std::string Value::debugDescription() const {
    switch (type()) {
        case Type::Null:
            return "null";
        case Type::Bool:
            return *asBool() ? "true" : "false";
        case Type::Int:
            return std::to_string(*asInt());
        case Type::UInt:
            return std::to_string(*asUInt());
        case Type::Double: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", *asDouble());
            return buf;
        }
        case Type::String:
            return "\"" + *asString() + "\"";
        case Type::Data:
            return "<" + std::to_string(asData()->size()) + " bytes>";
        case Type::Date: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "<date %.3f>", asDate()->secondsSince1970);
            return buf;
        }
        case Type::List: {
            std::string s = "[";
            bool first = true;
            for (const auto& e : *asList()) {
                if (!first) s += ", ";
                first = false;
                s += e.debugDescription();
            }
            return s + "]";
        }
        case Type::Dictionary: {
            std::string s = "{";
            bool first = true;
            for (const auto& [k, e] : *asDictionary()) {
                if (!first) s += ", ";
                first = false;
                s += "\"" + k + "\": " + e.debugDescription();
            }
            return s + "}";
        }
    }
    return {};
}

bool operator==(const Value& a, const Value& b) {
    if (a.isNumber() && b.isNumber() && a.type() != b.type()) {
        // 1 and 1u are the same number; a double equals an integer only exactly.
        auto ai = a.asInt(), bi = b.asInt();
        if (a.isInteger() && b.isInteger()) {
            if (ai && bi) return *ai == *bi;
            // Here at least one side exceeds the signed range, so both are compared as unsigned. A
            // negative number has no unsigned form, which keeps -1 from equalling 2^64-1.
            return a.asUInt() && b.asUInt() && *a.asUInt() == *b.asUInt();
        }
        return *a.asDouble() == *b.asDouble();
    }
    // Variants of different types are unequal, so true is not equal to 1.
    return a.v_ == b.v_;
}

}  // namespace platform
