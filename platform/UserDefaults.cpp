/*
 * Reads and writes settings in a property-list file chosen from the current bundle, a group name
 * or a given path. Getters fetch one value from the file object and convert it to the wanted type,
 * so the conversion rules live here and the storage lives in PropertyListFile. Typed setters wrap
 * their argument in a Value and pass through setObject, which edits the file's dictionary inside
 * an update callback.
 */
#include "platform/UserDefaults.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "platform/Environment.h"
#include "platform/Files.h"

namespace platform {

namespace {

constexpr const char* kPreferencesFolder = "Library/Preferences";

// Strips leading blanks only; what trails a number is ignored by the parser anyway. The cast is
// needed because isspace is undefined for negative chars.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    return s;
}

// Reads the integer a text begins with and ignores the rest: " 42px" gives 42, "abc" gives none. A
// number too large for 64 bits saturates toward its sign.
std::optional<std::int64_t> leadingInteger(std::string_view s) {
    s = trimmed(s);
    // from_chars accepts a minus sign but not a plus.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) {
        return !s.empty() && s.front() == '-' ? INT64_MIN : INT64_MAX;
    }
    if (ec != std::errc() || end == s.data()) return std::nullopt;
    return v;
}

// Expects a number or boolean, as the last step dereferences asDouble(). Integers are tried first
// so that they print without a loss of digits; 17 significant digits let a double be read back
// exactly, so 0.1 becomes "0.10000000000000001".
std::string numberText(const Value& v) {
    if (auto i = v.asInt()) return std::to_string(*i);
    if (auto u = v.asUInt()) return std::to_string(*u);
    if (auto b = v.asBool()) return *b ? "1" : "0";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", *v.asDouble());
    return buf;
}

}  // namespace

UserDefaults::UserDefaults(std::string path) : file_(std::move(path)) {}

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
    static std::mutex mutex;
    static std::shared_ptr<UserDefaults>& shared = *new std::shared_ptr<UserDefaults>;
    std::string identifier = Environment::currentBundleIdentifier();
    auto folder = files::join(Environment::root() + "/containers", identifier);
    // When the identifier can't form a folder path, the default bundle's store is used, so the
    // caller still gets an object.
    std::string path = folder ? *folder + "/" + kPreferencesFolder + "/" + identifier + ".plist"
                              : Environment::root() + "/containers/" + Environment::kDefaultBundleIdentifier +
                                    "/" + kPreferencesFolder + "/" +
                                    Environment::kDefaultBundleIdentifier + ".plist";
    std::lock_guard lock(mutex);
    // A changed root or bundle replaces the shared object; holders of the earlier one keep it,
    // still over its own file.
    if (!shared || shared->path() != path) shared = std::make_shared<UserDefaults>(path);
    return shared;
}

std::shared_ptr<UserDefaults> UserDefaults::withSuiteName(std::string_view suiteName) {
    auto group = Environment::groupContainerDirectory(suiteName);
    if (!group) return nullptr;
    return std::make_shared<UserDefaults>(*group + "/" + kPreferencesFolder + "/" + std::string(suiteName) +
                                          ".plist");
}

std::shared_ptr<UserDefaults> UserDefaults::atPath(std::string path) {
    return std::make_shared<UserDefaults>(std::move(path));
}

Value UserDefaults::objectForKey(std::string_view key) const { return file_.get(key); }

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    Value v = file_.get(key);
    if (auto* s = v.asString()) return *s;
    // A stored boolean is not a number here and answers none.
    if (v.isNumber()) return numberText(v);
    return std::nullopt;
}

std::optional<List> UserDefaults::arrayForKey(std::string_view key) const {
    Value v = file_.get(key);
    // The value is a local copy, so its list can be moved out without touching the store.
    if (auto* l = v.asList()) return std::move(*l);
    return std::nullopt;
}

std::optional<Value> UserDefaults::dictionaryForKey(std::string_view key) const {
    Value v = file_.get(key);
    if (v.isDictionary()) return v;
    return std::nullopt;
}

std::optional<Bytes> UserDefaults::dataForKey(std::string_view key) const {
    Value v = file_.get(key);
    if (auto* d = v.asData()) return std::move(*d);
    return std::nullopt;
}

std::optional<Date> UserDefaults::dateForKey(std::string_view key) const { return file_.get(key).asDate(); }

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
    Value v = file_.get(key);
    // asUInt() also answers for non-negative signed values, hence the type check. The cast wraps:
    // 2^64-1 is answered as -1.
    if (auto u = v.asUInt(); u && v.type() == Value::Type::UInt) return static_cast<std::int64_t>(*u);
    // Doubles lose their fraction, 3.9 giving 3; one outside the 64-bit range falls through to 0.
    if (auto i = v.asIntOrBool()) return *i;
    if (auto* s = v.asString()) return leadingInteger(*s).value_or(0);
    return 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
    Value v = file_.get(key);
    if (auto d = v.asDoubleOrBool()) return *d;
    if (auto* s = v.asString()) {
        char* end = nullptr;
        double d = std::strtod(s->c_str(), &end);
        // strtod leaves `end` at the start when it finds no number.
        return end == s->c_str() ? 0.0 : d;
    }
    return 0.0;
}

bool UserDefaults::boolForKey(std::string_view key) const {
    Value v = file_.get(key);
    if (auto b = v.asBool()) return *b;
    if (auto d = v.asDouble()) return *d != 0;
    if (auto* s = v.asString()) {
        std::string_view t = trimmed(*s);
        if (!t.empty() && (t.front() == 'Y' || t.front() == 'y' || t.front() == 'T' || t.front() == 't')) {
            return true;
        }
        // Only the leading integer counts, so the text "0.5" is false although the stored number
        // 0.5 is true.
        return leadingInteger(t).value_or(0) != 0;
    }
    return false;
}

Status UserDefaults::setObject(Value value, std::string_view key) {
    return file_.update([&](Value& d) {
        if (value.isNull()) d.erase(key);
        else d.set(key, std::move(value));
    });
}

Status UserDefaults::setInteger(std::int64_t value, std::string_view key) {
    return setObject(Value(static_cast<long long>(value)), key);
}

Status UserDefaults::setDouble(double value, std::string_view key) { return setObject(Value(value), key); }

Status UserDefaults::setBool(bool value, std::string_view key) { return setObject(Value(value), key); }

Status UserDefaults::removeObjectForKey(std::string_view key) {
    return file_.update([&](Value& d) { d.erase(key); });
}

Value UserDefaults::dictionaryRepresentation() const { return file_.snapshot(); }

bool UserDefaults::synchronize() {
    file_.reload();
    // An absent file counts as success: a store that was never written has none.
    return !files::exists(file_.path()) || files::readFile(file_.path(), PropertyList::kDefaultMaxBytes).ok();
}

}  // namespace platform
