#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class Value;
class Error;
template <typename T>
class Result;

using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Value>;

// A dictionary of values by text key, kept as one block of (key, value) pairs
// sorted by key (bytewise), behind the look-up, insertion and iteration calls
// of a sorted map: the same order, and the same rules for a key that is
// already there (insert, emplace and try_emplace keep the old value,
// insert_or_assign and operator[] replace it). One allocation holds all of a
// dictionary's entries instead of one tree node each, so a decoded reply takes
// about two thirds of the room. Unlike a tree, inserting or erasing moves the
// entries after the spot: references and iterators into a dictionary are good
// only until its next insertion or erasure.
class Dictionary {
public:
    using key_type = std::string;
    using mapped_type = Value;
    using value_type = std::pair<std::string, Value>;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = value_type&;
    using const_reference = const value_type&;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;
    using reverse_iterator = std::vector<value_type>::reverse_iterator;
    using const_reverse_iterator = std::vector<value_type>::const_reverse_iterator;

    Dictionary() = default;
    // Like a map's: of entries with the same key the first one counts.
    Dictionary(std::initializer_list<value_type> entries);
    template <typename It>
    Dictionary(It first, It last) {
        insert(first, last);
    }

    // Takes entries in any order; of entries with the same key the last one
    // counts (as when a reader meets a repeated key). Sorts once, so building
    // a large dictionary this way costs n log n, not n squared.
    static Dictionary fromUnsorted(std::vector<value_type> entries);

    iterator begin() noexcept;
    iterator end() noexcept;
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    const_iterator cbegin() const noexcept;
    const_iterator cend() const noexcept;
    reverse_iterator rbegin() noexcept;
    reverse_iterator rend() noexcept;
    const_reverse_iterator rbegin() const noexcept;
    const_reverse_iterator rend() const noexcept;

    size_type size() const noexcept;
    bool empty() const noexcept;
    void clear() noexcept;
    void reserve(size_type n);
    void shrink_to_fit();
    void swap(Dictionary& other) noexcept;

    iterator find(std::string_view key);
    const_iterator find(std::string_view key) const;
    size_type count(std::string_view key) const;
    bool contains(std::string_view key) const;
    iterator lower_bound(std::string_view key);
    const_iterator lower_bound(std::string_view key) const;
    iterator upper_bound(std::string_view key);
    const_iterator upper_bound(std::string_view key) const;
    // Throws std::out_of_range for a missing key.
    Value& at(std::string_view key);
    const Value& at(std::string_view key) const;
    Value& operator[](const std::string& key);
    Value& operator[](std::string&& key);
    Value& operator[](const char* key);

    std::pair<iterator, bool> insert(const value_type& entry);
    std::pair<iterator, bool> insert(value_type&& entry);
    iterator insert(const_iterator hint, const value_type& entry);
    iterator insert(const_iterator hint, value_type&& entry);
    template <typename It>
    void insert(It first, It last) {
        for (; first != last; ++first) emplace(first->first, first->second);
    }
    void insert(std::initializer_list<value_type> entries);
    template <typename K, typename... Args>
    std::pair<iterator, bool> try_emplace(K&& key, Args&&... args);
    template <typename K, typename V>
    std::pair<iterator, bool> emplace(K&& key, V&& value) {
        return try_emplace(std::forward<K>(key), std::forward<V>(value));
    }
    std::pair<iterator, bool> emplace(value_type&& entry);
    template <typename K, typename V>
    std::pair<iterator, bool> insert_or_assign(K&& key, V&& value);
    // The hint saves the search when the key goes at the end (entries added
    // in key order); anywhere else it is a plain emplace.
    template <typename K, typename V>
    iterator emplace_hint(const_iterator hint, K&& key, V&& value);

    size_type erase(std::string_view key);
    iterator erase(const_iterator at);
    iterator erase(iterator at);
    iterator erase(const_iterator first, const_iterator last);

    friend bool operator==(const Dictionary& a, const Dictionary& b);

private:
    std::vector<value_type> items_;
};

// A point in time: seconds since 1970 (UTC), as a double.
struct Date {
    double secondsSince1970 = 0;
    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

// A dynamic value as the platform's property lists know them: null, booleans,
// signed and unsigned 64-bit integers, doubles, texts, bytes, dates, lists and
// dictionaries. Typed reads answer none for a value of another kind, and
// dictionary reads answer none for a missing key as well.
class Value {
public:
    enum class Type { Null, Bool, Int, UInt, Double, String, Data, Date, List, Dictionary };

    Value() = default;
    Value(std::nullptr_t) {}
    // A boolean only from a real bool: a pointer (or a number) never becomes
    // one on the way. Numbers of each arithmetic type keep their kind (signed
    // integers Int, unsigned long ones UInt, floating point Double), and a
    // character is not a number.
    template <typename B>
        requires std::same_as<B, bool>
    Value(B b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
    Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
    Value(double d) : v_(d) {}
    Value(char) = delete;
    template <typename T>
        requires(!std::same_as<std::remove_cv_t<T>, char>)
    Value(T*) = delete;
    // A text; a null C text is the null value.
    Value(const char* s) : v_(s ? Storage(std::string(s)) : Storage()) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Bytes b) : v_(std::move(b)) {}
    Value(platform::Date d) : v_(d) {}
    Value(platform::List l) : v_(std::move(l)) {}
    Value(platform::Dictionary d) : v_(std::move(d)) {}

    static Value list() { return Value(platform::List{}); }
    static Value dictionary() { return Value(platform::Dictionary{}); }

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isString() const { return type() == Type::String; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isList() const { return type() == Type::List; }
    bool isDictionary() const { return type() == Type::Dictionary; }
    // Integers and doubles (not booleans).
    bool isNumber() const;
    bool isInteger() const { return type() == Type::Int || type() == Type::UInt; }

    // Exact-kind reads.
    std::optional<bool> asBool() const;
    // A signed integer: an Int, or a UInt that fits.
    std::optional<std::int64_t> asInt() const;
    // An unsigned integer: a UInt, or a non-negative Int.
    std::optional<std::uint64_t> asUInt() const;
    // Any number as a double.
    std::optional<double> asDouble() const;
    const std::string* asString() const;
    const Bytes* asData() const;
    std::optional<platform::Date> asDate() const;
    const platform::List* asList() const;
    const platform::Dictionary* asDictionary() const;
    platform::List* asList();
    platform::Dictionary* asDictionary();

    // Numeric reads that also take a boolean as 0 or 1 (the platform's number
    // objects hold booleans too). A double counts when it is finite and within
    // the signed 64-bit range, cut towards zero.
    std::optional<std::int64_t> asIntOrBool() const;
    std::optional<double> asDoubleOrBool() const;

    // The integer and boolean readings of a value that came from outside, as
    // the platform's number and text objects answer them (the one reading of
    // each kind; see the free functions below for the rules):
    // integerValue: a boolean as 0 or 1; an integer (an unsigned one beyond
    // the signed range saturates); a double by integerFromDouble; a text by
    // integerFromText. None for any other kind (null included).
    std::optional<std::int64_t> integerValue() const;
    // boolValue: a boolean; a number is YES when it is not 0; a text by
    // boolFromText. None for any other kind.
    std::optional<bool> boolValue() const;

    // Dictionary access. find() answers nullptr for a missing key or a value
    // that is not a dictionary.
    const Value* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Turns a null value into an empty dictionary first.
    Value& operator[](std::string_view key);
    void set(std::string_view key, Value v) { (*this)[key] = std::move(v); }
    // Removes a key; answers whether it was there.
    bool erase(std::string_view key);

    // Typed dictionary reads: none for a missing key or a value of another kind.
    std::optional<std::string> getString(std::string_view key) const;
    std::optional<std::int64_t> getInt(std::string_view key) const;
    std::optional<double> getDouble(std::string_view key) const;
    std::optional<bool> getBool(std::string_view key) const;
    std::optional<platform::Date> getDate(std::string_view key) const;
    const Bytes* getData(std::string_view key) const;
    const platform::List* getList(std::string_view key) const;
    const Value* getDictionary(std::string_view key) const;

    // List access. Turns a null value into an empty list first.
    void push_back(Value v);
    std::size_t size() const;  // elements of a list or dictionary, else 0
    bool empty() const { return size() == 0; }

    // JSON (compact output; integers stay exact to 64 bits and stay apart from
    // doubles). Data and dates have no JSON form: writing them is an error.
    static Result<Value> fromJson(std::string_view text);
    Result<std::string> toJson() const;
    // Sorted keys, two-space indentation.
    Result<std::string> toPrettyJson() const;

    // A short human-readable form for logs and debugging.
    std::string debugDescription() const;

    friend bool operator==(const Value& a, const Value& b);

private:
    using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes,
                                 platform::Date, platform::List, platform::Dictionary>;
    Storage v_;
};

// ---------------------------------------------------------------------------
// Readings of numbers in texts and of doubles, as the platform's text and
// number objects give them.

// The decimal integer a text begins with: leading blanks (space, tab, line
// feed, vertical tab, form feed, carriage return) skipped, an optional sign,
// then digits up to the first other character; 0 when no digit follows,
// saturating at the signed 64-bit limits. "12abc" gives 12, " -7" gives -7,
// "1.9" gives 1, "x1" gives 0.
std::int64_t integerFromText(std::string_view text);
// The number a text begins with: leading blanks, an optional sign, digits,
// an optional fraction and exponent; 0 when it begins with none; beyond the
// double range an infinity (or 0 for a tiny value).
double numberFromText(std::string_view text);
// A double cut towards zero to a signed 64-bit integer, saturating at the
// limits; NaN gives 0.
std::int64_t integerFromDouble(double value);
// The boolean a text stands for: leading blanks, an optional sign and leading
// zeros skipped, then YES when the next character is Y, y, T, t or a digit
// 1-9; NO otherwise (also for the empty text).
bool boolFromText(std::string_view text);


// ---------------------------------------------------------------------------
// Dictionary's members that need Value complete.

inline Dictionary::iterator Dictionary::begin() noexcept { return items_.begin(); }
inline Dictionary::iterator Dictionary::end() noexcept { return items_.end(); }
inline Dictionary::const_iterator Dictionary::begin() const noexcept { return items_.begin(); }
inline Dictionary::const_iterator Dictionary::end() const noexcept { return items_.end(); }
inline Dictionary::const_iterator Dictionary::cbegin() const noexcept { return items_.cbegin(); }
inline Dictionary::const_iterator Dictionary::cend() const noexcept { return items_.cend(); }
inline Dictionary::reverse_iterator Dictionary::rbegin() noexcept { return items_.rbegin(); }
inline Dictionary::reverse_iterator Dictionary::rend() noexcept { return items_.rend(); }
inline Dictionary::const_reverse_iterator Dictionary::rbegin() const noexcept { return items_.rbegin(); }
inline Dictionary::const_reverse_iterator Dictionary::rend() const noexcept { return items_.rend(); }
inline Dictionary::size_type Dictionary::size() const noexcept { return items_.size(); }
inline bool Dictionary::empty() const noexcept { return items_.empty(); }
inline void Dictionary::swap(Dictionary& other) noexcept { items_.swap(other.items_); }
inline Dictionary::size_type Dictionary::count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
inline bool Dictionary::contains(std::string_view key) const { return find(key) != end(); }
inline Dictionary::iterator Dictionary::erase(const_iterator at) { return items_.erase(at); }
inline Dictionary::iterator Dictionary::erase(iterator at) { return items_.erase(at); }
inline Dictionary::iterator Dictionary::erase(const_iterator first, const_iterator last) { return items_.erase(first, last); }
inline void Dictionary::clear() noexcept { items_.clear(); }
inline void Dictionary::reserve(size_type n) { items_.reserve(n); }
inline void Dictionary::shrink_to_fit() { items_.shrink_to_fit(); }

inline Dictionary::iterator Dictionary::lower_bound(std::string_view key) {
    auto first = items_.begin();
    auto n = items_.end() - first;
    while (n > 0) {
        auto half = n / 2;
        auto mid = first + half;
        if (std::string_view(mid->first) < key) {
            first = mid + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    return first;
}
inline Dictionary::const_iterator Dictionary::lower_bound(std::string_view key) const {
    return const_cast<Dictionary*>(this)->lower_bound(key);
}
inline Dictionary::iterator Dictionary::upper_bound(std::string_view key) {
    auto it = lower_bound(key);
    return it != items_.end() && it->first == key ? it + 1 : it;
}
inline Dictionary::const_iterator Dictionary::upper_bound(std::string_view key) const {
    return const_cast<Dictionary*>(this)->upper_bound(key);
}
inline Dictionary::iterator Dictionary::find(std::string_view key) {
    auto it = lower_bound(key);
    return it != items_.end() && it->first == key ? it : items_.end();
}
inline Dictionary::const_iterator Dictionary::find(std::string_view key) const {
    return const_cast<Dictionary*>(this)->find(key);
}

template <typename K, typename... Args>
std::pair<Dictionary::iterator, bool> Dictionary::try_emplace(K&& key, Args&&... args) {
    const std::string_view k(key);
    auto it = lower_bound(k);
    if (it != items_.end() && it->first == k) return {it, false};
    it = items_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
}
template <typename K, typename V>
std::pair<Dictionary::iterator, bool> Dictionary::insert_or_assign(K&& key, V&& value) {
    const std::string_view k(key);
    auto it = lower_bound(k);
    if (it != items_.end() && it->first == k) {
        it->second = std::forward<V>(value);
        return {it, false};
    }
    it = items_.emplace(it, std::forward<K>(key), std::forward<V>(value));
    return {it, true};
}
template <typename K, typename V>
Dictionary::iterator Dictionary::emplace_hint(const_iterator hint, K&& key, V&& value) {
    if (hint == items_.cend() && (items_.empty() || std::string_view(items_.back().first) < std::string_view(key))) {
        items_.emplace_back(std::forward<K>(key), std::forward<V>(value));
        return items_.end() - 1;
    }
    return try_emplace(std::forward<K>(key), std::forward<V>(value)).first;
}
inline std::pair<Dictionary::iterator, bool> Dictionary::insert(const value_type& entry) {
    return try_emplace(entry.first, entry.second);
}
inline std::pair<Dictionary::iterator, bool> Dictionary::insert(value_type&& entry) {
    return try_emplace(std::move(entry.first), std::move(entry.second));
}
inline Dictionary::iterator Dictionary::insert(const_iterator, const value_type& entry) { return insert(entry).first; }
inline Dictionary::iterator Dictionary::insert(const_iterator, value_type&& entry) {
    return insert(std::move(entry)).first;
}
inline void Dictionary::insert(std::initializer_list<value_type> entries) { insert(entries.begin(), entries.end()); }
inline std::pair<Dictionary::iterator, bool> Dictionary::emplace(value_type&& entry) { return insert(std::move(entry)); }
inline Dictionary::Dictionary(std::initializer_list<value_type> entries) { insert(entries.begin(), entries.end()); }

inline Value& Dictionary::operator[](const std::string& key) { return try_emplace(key).first->second; }
inline Value& Dictionary::operator[](std::string&& key) { return try_emplace(std::move(key)).first->second; }
inline Value& Dictionary::operator[](const char* key) { return try_emplace(std::string(key)).first->second; }

inline Dictionary::size_type Dictionary::erase(std::string_view key) {
    auto it = find(key);
    if (it == items_.end()) return 0;
    items_.erase(it);
    return 1;
}

}  // namespace platform
