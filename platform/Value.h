#pragma once

#include <concepts>
#include <type_traits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

class Value;
class Error;
template <typename T>
class Result;

using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;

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

}  // namespace platform
