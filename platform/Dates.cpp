/*
 * Converts between instants, calendar fields and text on top of ICU, turning ICU's status codes
 * into error results or neutral values. A time zone travels as a plain identifier; the ICU zone,
 * calendar or formatter behind it comes from caches owned by the calling thread. Calendar methods
 * borrow a cleared calendar, load it with an instant or with fields, and read the answer back. A
 * formatter settles its zone at each use, then borrows the ICU formatter made for its pattern,
 * locale and zone. Threads share the override of the local zone, guarded by a mutex, and the
 * host's zone, fixed at first use.
 */
#include "platform/Dates.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace platform {

namespace {

Error datesError(DatesError code, std::string description) {
    Value info;
    info[Error::kLocalizedDescriptionKey] = std::move(description);
    return Error(kDatesErrorDomain, static_cast<std::int64_t>(code), std::move(info));
}

// ICU hands back a zone with this identifier, not a null pointer, when it cannot resolve a name,
// so failure is detected by comparing names.
constexpr const char* kUnknownZone = "Etc/Unknown";

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// UDate is a double counting milliseconds since 1970, so 1.5 seconds becomes 1500.0. Fractions of
// a millisecond survive the conversion, and so do NaN and infinity, which is why callers test
// finite() first.
UDate toUDate(Date d) { return d.secondsSince1970 * 1000.0; }
Date fromUDate(UDate u) { return Date{u / 1000.0}; }

// A hyphen marks a language tag such as "zh-Hans", which goes through ICU's tag parser. Names with
// underscores, and tags that parser refuses, fall through to the plain constructor, so a locale
// comes back either way.
icu::Locale localeFor(const std::string& name) {
    if (name.find('-') != std::string::npos) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale tagged = icu::Locale::forLanguageTag(name, status);
        if (U_SUCCESS(status)) return tagged;
    }
    return icu::Locale(name.c_str());
}

// ICU objects are not safe to share between threads while they work (a
// formatter moves its calendar as it goes), so each thread keeps its own,
// keyed by what they were made for. The caches are small and start over
// when full.
constexpr std::size_t kMaxCachedPerThread = 32;

// Owns its items and lends raw pointers. A pointer from find() or put() stays good until a later
// put() clears a full cache or replaces the same key, so callers use it at once and do not store
// it.
template <typename T>
class ThreadCache {
public:
    T* find(const std::string& key) {
        auto it = items_.find(key);
        return it == items_.end() ? nullptr : it->second.get();
    }
    T* put(const std::string& key, std::unique_ptr<T> item) {
        // Dropping everything avoids tracking which entry is oldest. With 32 items held, the next
        // put() destroys all of them and leaves the new one alone in the map.
        if (items_.size() >= kMaxCachedPerThread) items_.clear();
        T* raw = item.get();
        items_[key] = std::move(item);
        return raw;
    }

private:
    std::map<std::string, std::unique_ptr<T>> items_;
};

// The time-zone rules of an identifier, for this thread.
const icu::TimeZone& zoneRules(const std::string& id) {
    // A thread_local inside the function gives each thread its own map without a lock, and a limit
    // of 32 separate from that of the calendars and formatters.
    thread_local ThreadCache<icu::TimeZone> cache;
    if (auto* z = cache.find(id)) return *z;
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(unicode(id)));
    return *cache.put(id, std::move(zone));
}

// The identifier ICU knows a zone by; empty when it does not know it.
std::string canonicalZoneId(std::string_view identifier) {
    if (identifier.empty()) return {};
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(unicode(identifier)));
    icu::UnicodeString id;
    // The identifier is read back from the zone instead of being copied from the input, because
    // ICU normalises custom offsets: "GMT+8" comes back as "GMT+08:00".
    zone->getID(id);
    std::string name = utf8(id);
    if (name == kUnknownZone) return {};
    return name;
}

// The zone of the environment: TZ when it names a zone, else what ICU finds
// on the system (/etc/localtime), else UTC. Worked out once.
const std::string& hostZoneId() {
    // Never destroyed: work still running on other threads at exit may ask.
    static const std::string& id = *new std::string([] {
        if (const char* tz = std::getenv("TZ"); tz && *tz) {
            std::string_view name(tz);
            // POSIX allows a colon before the name, so ":Asia/Shanghai" is looked up as
            // "Asia/Shanghai". A lone ":" leaves an empty name, which counts as unknown and falls
            // through to the host's zone.
            if (name.front() == ':') name.remove_prefix(1);
            if (auto known = canonicalZoneId(name); !known.empty()) return known;
        }
        std::unique_ptr<icu::TimeZone> host(icu::TimeZone::detectHostTimeZone());
        icu::UnicodeString hostId;
        if (host) host->getID(hostId);
        std::string name = utf8(hostId);
        if (name.empty() || name == kUnknownZone) return std::string("UTC");
        return name;
    }());
    return id;
}

std::mutex& defaultZoneMutex() {
    static std::mutex m;
    return m;
}

// Empty means no override. The function takes no lock itself: hold defaultZoneMutex() for as long
// as the reference is in use.
std::string& defaultZoneOverride() {
    static std::string& id = *new std::string;
    return id;
}

// A Gregorian calendar for this thread, set to a zone and week rules.
icu::Calendar* calendarFor(const Calendar& c) {
    // Keyed by the zone alone. The week rules are left out of the key because they are set again
    // on every call, so two calendars of one zone with different week rules share an ICU object,
    // one after the other.
    thread_local ThreadCache<icu::Calendar> cache;
    const std::string& id = c.timeZone().identifier();
    icu::Calendar* cal = cache.find(id);
    if (!cal) {
        UErrorCode status = U_ZERO_ERROR;
        // The default cutover is kept, so ICU reckons days before 15 October 1582 by the Julian
        // calendar. The constructor copies the zone, so the calendar does not depend on the zone
        // cache keeping its entry.
        auto made = std::make_unique<icu::GregorianCalendar>(zoneRules(id), icu::Locale("en_US_POSIX"), status);
        if (U_FAILURE(status)) return nullptr;
        cal = cache.put(id, std::move(made));
    }
    // The last borrower left its fields and instant behind. Without the clear, fields that date()
    // does not set, such as the week of the year, could take part in working out the next result.
    cal->clear();
    cal->setLenient(true);
    // ICU also numbers weekdays from 1 for Sunday to 7 for Saturday, so the value is cast without
    // a shift. The Calendar constructor has already clamped it to that range.
    cal->setFirstDayOfWeek(static_cast<UCalendarDaysOfWeek>(c.firstWeekday()));
    cal->setMinimalDaysInFirstWeek(static_cast<uint8_t>(c.minimumDaysInFirstWeek()));
    return cal;
}

// The field chosen decides how add() treats a daylight-saving change. Days and larger units keep
// the wall-clock time, so one day may last 23 or 25 hours, while hours, minutes and seconds move
// by elapsed time.
UCalendarDateFields fieldOf(CalendarUnit unit) {
    switch (unit) {
        case CalendarUnit::Year: return UCAL_YEAR;
        case CalendarUnit::Month: return UCAL_MONTH;
        // Arithmetic on the week of the year moves by seven days.
        case CalendarUnit::Week: return UCAL_WEEK_OF_YEAR;
        case CalendarUnit::Day: return UCAL_DATE;
        case CalendarUnit::Hour: return UCAL_HOUR_OF_DAY;
        case CalendarUnit::Minute: return UCAL_MINUTE;
        case CalendarUnit::Second: return UCAL_SECOND;
    }
    return UCAL_DATE;
}

const char* unitName(CalendarUnit unit) {
    switch (unit) {
        case CalendarUnit::Year: return "years";
        case CalendarUnit::Month: return "months";
        case CalendarUnit::Week: return "weeks";
        case CalendarUnit::Day: return "days";
        case CalendarUnit::Hour: return "hours";
        case CalendarUnit::Minute: return "minutes";
        case CalendarUnit::Second: return "seconds";
    }
    return "units";
}

// NaN and infinity name no instant. The methods that hand a Date to ICU test for them first, so
// each can answer with its own error or neutral value.
bool finite(Date d) { return std::isfinite(d.secondsSince1970); }

}  // namespace

// ---------------------------------------------------------------------------
// TimeZone

TimeZone TimeZone::local() {
    {
        // The lock covers both the test and the copy, so another thread cannot change the string
        // between them. It is released before the host's zone is asked for, as that may have to
        // search the system.
        std::lock_guard lock(defaultZoneMutex());
        if (!defaultZoneOverride().empty()) return TimeZone(defaultZoneOverride());
    }
    return TimeZone(hostZoneId());
}

TimeZone TimeZone::utc() { return TimeZone("UTC"); }

std::optional<TimeZone> TimeZone::named(std::string_view identifier) {
    std::string id = canonicalZoneId(identifier);
    if (id.empty()) return std::nullopt;
    return TimeZone(std::move(id));
}

TimeZone TimeZone::withSecondsFromGmt(int seconds) {
    // Half minutes round away from zero: 90 seconds gives 2 minutes, -90 gives -2, and 29 gives 0,
    // which becomes plain "GMT".
    int minutes = static_cast<int>(std::lround(seconds / 60.0));
    // The database's custom zones stop at ±23:59.
    minutes = std::clamp(minutes, -(23 * 60 + 59), 23 * 60 + 59);
    if (minutes == 0) return TimeZone("GMT");
    const char sign = minutes < 0 ? '-' : '+';
    // The sign is taken off first because division and remainder of a negative number would both
    // be negative. For -12600 seconds, minutes is -210 and m is 210, which prints as "GMT-03:30".
    const int m = std::abs(minutes);
    char text[16];
    std::snprintf(text, sizeof text, "GMT%c%02d:%02d", sign, m / 60, m % 60);
    return TimeZone(canonicalZoneId(text));
}

int TimeZone::secondsFromGmt(Date at) const {
    if (!finite(at)) return 0;
    int32_t raw = 0;
    int32_t dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // The false says that the time given is a UTC instant, not local wall time, so the hour
    // repeated in autumn is not ambiguous. The two offsets come back in milliseconds: New York in
    // summer gives -18000000 and 3600000, hence -14400 seconds.
    zoneRules(id_).getOffset(toUDate(at), false, raw, dst, status);
    if (U_FAILURE(status)) return 0;
    return (raw + dst) / 1000;
}

bool TimeZone::isDaylightSavingTime(Date at) const {
    if (!finite(at)) return false;
    int32_t raw = 0;
    int32_t dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    zoneRules(id_).getOffset(toUDate(at), false, raw, dst, status);
    return U_SUCCESS(status) && dst != 0;
}

// The name is resolved before the lock is taken, so an unknown one returns with the override
// untouched and no thread waits on the ICU lookup.
bool setDefaultTimeZone(std::string_view identifier) {
    std::string id;
    if (!identifier.empty()) {
        id = canonicalZoneId(identifier);
        if (id.empty()) return false;
    }
    std::lock_guard lock(defaultZoneMutex());
    defaultZoneOverride() = std::move(id);
    return true;
}

// ---------------------------------------------------------------------------
// Calendar

Calendar::Calendar(TimeZone zone, int firstWeekday, int minimumDaysInFirstWeek)
    : zone_(std::move(zone)),
      firstWeekday_(std::clamp(firstWeekday, 1, 7)),
      minimumDaysInFirstWeek_(std::clamp(minimumDaysInFirstWeek, 1, 7)) {}

DateComponents Calendar::components(Date date) const {
    DateComponents out;
    icu::Calendar* cal = calendarFor(*this);
    if (!cal || !finite(date)) return out;
    UErrorCode status = U_ZERO_ERROR;
    cal->setTime(toUDate(date), status);
    if (U_FAILURE(status)) return out;
    // ICU calls do nothing once status holds a failure, so one lambda can share it across all the
    // reads and a single test at the end is enough.
    const auto get = [&](UCalendarDateFields f) { return cal->get(f, status); };
    out.era = get(UCAL_ERA);
    out.year = get(UCAL_YEAR);
    // ICU counts months from 0, so January is read as 0 and stored as 1. date() takes the 1 off
    // again.
    out.month = get(UCAL_MONTH) + 1;
    out.day = get(UCAL_DATE);
    out.hour = get(UCAL_HOUR_OF_DAY);
    out.minute = get(UCAL_MINUTE);
    out.second = get(UCAL_SECOND);
    out.millisecond = get(UCAL_MILLISECOND);
    out.weekday = get(UCAL_DAY_OF_WEEK);
    out.weekdayOrdinal = get(UCAL_DAY_OF_WEEK_IN_MONTH);
    out.dayOfYear = get(UCAL_DAY_OF_YEAR);
    out.weekOfYear = get(UCAL_WEEK_OF_YEAR);
    out.weekOfMonth = get(UCAL_WEEK_OF_MONTH);
    out.yearForWeekOfYear = get(UCAL_YEAR_WOY);
    // A failure part way would leave some fields filled and others not, so the whole set is
    // replaced by the defaults.
    if (U_FAILURE(status)) return DateComponents{};
    return out;
}

Result<Date> Calendar::date(const DateComponents& c) const {
    icu::Calendar* cal = calendarFor(*this);
    if (!cal) return datesError(DatesError::OutOfRange, "no calendar for the zone");
    cal->set(UCAL_ERA, c.era);
    cal->set(UCAL_YEAR, c.year);
    // Month 13 is set as 12, one past December's 11, and the lenient calendar carries it into
    // January of the next year.
    cal->set(UCAL_MONTH, c.month - 1);
    cal->set(UCAL_DATE, c.day);
    cal->set(UCAL_HOUR_OF_DAY, c.hour);
    cal->set(UCAL_MINUTE, c.minute);
    cal->set(UCAL_SECOND, c.second);
    cal->set(UCAL_MILLISECOND, c.millisecond);
    UErrorCode status = U_ZERO_ERROR;
    // The fields are not resolved as they are set; getTime() combines them here, so this is where
    // a failure shows.
    const UDate when = cal->getTime(status);
    if (U_FAILURE(status) || !std::isfinite(when)) {
        return datesError(DatesError::OutOfRange, "the date's fields are out of range");
    }
    return fromUDate(when);
}

Result<Date> Calendar::adding(CalendarUnit unit, int amount, Date date) const {
    icu::Calendar* cal = calendarFor(*this);
    if (!cal || !finite(date)) return datesError(DatesError::OutOfRange, "no such date");
    UErrorCode status = U_ZERO_ERROR;
    cal->setTime(toUDate(date), status);
    // ICU pins the day when the target month is shorter: 31 January plus one month gives 28
    // February, or 29 in a leap year. Adding one month twice can therefore differ from adding two
    // months once.
    cal->add(fieldOf(unit), amount, status);
    const UDate when = cal->getTime(status);
    if (U_FAILURE(status)) {
        return datesError(DatesError::OutOfRange, std::string("cannot add ") + unitName(unit));
    }
    // Milliseconds below ICU's resolution ride along unchanged.
    const double sub = date.secondsSince1970 * 1000.0 - std::floor(date.secondsSince1970 * 1000.0);
    return fromUDate(when + sub);
}

Result<int> Calendar::difference(CalendarUnit unit, Date from, Date to) const {
    icu::Calendar* cal = calendarFor(*this);
    if (!cal || !finite(from) || !finite(to)) return datesError(DatesError::OutOfRange, "no such date");
    UErrorCode status = U_ZERO_ERROR;
    cal->setTime(toUDate(from), status);
    // Counts by moving the calendar from the start towards the target without passing it. From 31
    // January to 1 March gives 1 month, since two would reach 31 March. The calendar is left
    // moved, which is harmless because the next borrower clears it.
    const int32_t n = cal->fieldDifference(toUDate(to), fieldOf(unit), status);
    if (U_FAILURE(status)) {
        return datesError(DatesError::OutOfRange, std::string("cannot count ") + unitName(unit));
    }
    return static_cast<int>(n);
}

bool Calendar::isSameDay(Date a, Date b) const {
    const DateComponents x = components(a);
    const DateComponents y = components(b);
    // The era is compared too, because the year alone is the same number for 5 BC and AD 5.
    return x.era == y.era && x.year == y.year && x.month == y.month && x.day == y.day;
}

Date Calendar::startOfDay(Date date) const {
    DateComponents c = components(date);
    // The fields left over from components(), such as the weekday, need no reset because date()
    // does not read them. If the instant cannot be made, the input comes back unchanged.
    c.hour = c.minute = c.second = c.millisecond = 0;
    auto start = this->date(c);
    return start ? *start : date;
}

// ---------------------------------------------------------------------------
// DateFormatter

namespace {

icu::DateFormat::EStyle icuStyle(DateStyle s) {
    switch (s) {
        case DateStyle::None: return icu::DateFormat::kNone;
        case DateStyle::Short: return icu::DateFormat::kShort;
        case DateStyle::Medium: return icu::DateFormat::kMedium;
        case DateStyle::Long: return icu::DateFormat::kLong;
        case DateStyle::Full: return icu::DateFormat::kFull;
    }
    return icu::DateFormat::kNone;
}

// Every unquoted ASCII letter of a pattern must name a date field; ICU would
// otherwise drop an unknown one silently.
bool patternLettersKnown(const std::string& pattern) {
    int32_t count = 0;
    const char16_t* known = icu::DateFormatSymbols::getPatternUChars();
    while (known[count] != 0) ++count;
    const std::u16string_view fields(known, static_cast<std::size_t>(count));
    // A doubled quote, which stands for a literal apostrophe, flips the flag twice and so leaves
    // it as it was. "yyyy-MM-dd'T'HH:mm" passes because its T is quoted; without the quotes the T
    // is refused.
    bool quoted = false;
    for (char c : pattern) {
        if (c == '\'') {
            quoted = !quoted;
            continue;
        }
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!quoted && letter && fields.find(static_cast<char16_t>(c)) == std::u16string_view::npos) return false;
    }
    return true;
}

// What one thread keeps for a pattern, locale and zone: the formatter, and a
// calendar that refuses out-of-range fields, which parsing fills.
struct Formatter {
    std::unique_ptr<icu::SimpleDateFormat> format;
    std::unique_ptr<icu::Calendar> strict;
};

// nullptr when ICU refuses the pattern or the locale.
Formatter* formatterFor(const std::string& pattern, const std::string& locale, const std::string& zoneId) {
    thread_local ThreadCache<Formatter> cache;
    std::string key = pattern;
    // The NUL separators keep the three parts apart, so that pattern "ab" with locale "c" and
    // pattern "a" with locale "bc" do not share an entry.
    key.push_back('\0');
    key += locale;
    key.push_back('\0');
    key += zoneId;
    if (auto* f = cache.find(key)) return f;
    if (!patternLettersKnown(pattern)) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    auto made = std::make_unique<Formatter>();
    made->format = std::make_unique<icu::SimpleDateFormat>(unicode(pattern), localeFor(locale), status);
    if (U_FAILURE(status)) return nullptr;
    made->format->setTimeZone(zoneRules(zoneId));
    // Parsing gets a copy because it changes the calendar's zone, leniency and fields, while
    // format() goes on using the formatter's own calendar.
    made->strict.reset(made->format->getCalendar()->clone());
    if (!made->strict) return nullptr;
    return cache.put(key, std::move(made));
}

}  // namespace

DateFormatter::DateFormatter(std::string pattern, std::string locale, std::optional<TimeZone> zone)
    : pattern_(std::move(pattern)), locale_(std::move(locale)), zone_(std::move(zone)) {}

DateFormatter DateFormatter::withStyles(DateStyle dateStyle, DateStyle timeStyle, std::string locale,
                                        std::optional<TimeZone> zone) {
    DateFormatter f;
    f.locale_ = std::move(locale);
    f.zone_ = std::move(zone);
    // With neither part wanted the pattern stays empty, which format() answers with an empty text
    // and parse() with InvalidPattern.
    if (dateStyle == DateStyle::None && timeStyle == DateStyle::None) return f;
    // A locale's style is a pattern of its own; it is looked up once here.
    std::unique_ptr<icu::DateFormat> styled(
        icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle), icuStyle(timeStyle), localeFor(f.locale_)));
    // The cast also copes with a null result from ICU: it yields null again, and the pattern is
    // left empty.
    if (auto* simple = dynamic_cast<icu::SimpleDateFormat*>(styled.get())) {
        icu::UnicodeString p;
        simple->toPattern(p);
        f.pattern_ = utf8(p);
    }
    return f;
}

std::string DateFormatter::format(Date date) const {
    if (pattern_.empty() || !finite(date)) return {};
    // Settled on each call, not at construction, so a change of the local zone takes effect at
    // once. The zone is part of the cache key, so the new one gets its own formatter.
    const std::string zoneId = zone_ ? zone_->identifier() : TimeZone::local().identifier();
    Formatter* f = formatterFor(pattern_, locale_, zoneId);
    if (!f) return {};
    icu::UnicodeString out;
    f->format->format(toUDate(date), out);
    return utf8(out);
}

Result<Date> DateFormatter::parse(std::string_view text) const {
    if (pattern_.empty()) return datesError(DatesError::InvalidPattern, "the formatter has no pattern");
    const std::string zoneId = zone_ ? zone_->identifier() : TimeZone::local().identifier();
    Formatter* f = formatterFor(pattern_, locale_, zoneId);
    if (!f) return datesError(DatesError::InvalidPattern, "the date pattern or locale cannot be used");
    const icu::UnicodeString input = unicode(text);
    // Digits may be written loosely ("2021/1/1" for "yyyy/MM/dd"), but the
    // fields they make must exist: the calendar that receives them is not
    // lenient, so 31 April or hour 25 fail instead of rolling over. A zone in
    // the text moves the calendar's zone, so it is set back each time.
    icu::Calendar& cal = *f->strict;
    cal.setTimeZone(zoneRules(zoneId));
    // Fields the pattern does not mention fall back to the start of 1970, so "HH:mm" yields a time
    // on 1 January 1970 in the zone.
    cal.clear();
    cal.setLenient(false);
    icu::ParsePosition pos(0);
    f->format->parse(input, cal, pos);
    const auto unparsable = [&](int32_t at) {
        return datesError(DatesError::UnparsableDate,
                          "the text does not match the date pattern (at offset " + std::to_string(at) + ")");
    };
    if (input.isEmpty()) return unparsable(0);
    if (pos.getErrorIndex() >= 0) return unparsable(pos.getErrorIndex());
    // ICU stops without complaint once the pattern is used up. For "yyyy-MM-dd" and "2021-01-01x"
    // it stops at index 10 of 11, and the trailing text is refused here. Offsets count UTF-16
    // units, not bytes of the input.
    if (pos.getIndex() != input.length()) return unparsable(pos.getIndex());
    UErrorCode status = U_ZERO_ERROR;
    const UDate when = cal.getTime(status);
    // The strict calendar checks its fields in getTime(), after the text has been read, so there
    // is no position to report and 0 stands in.
    if (U_FAILURE(status)) return unparsable(0);
    return fromUDate(when);
}

std::string formatDate(Date date, std::string_view pattern, const TimeZone& zone, std::string_view locale) {
    return DateFormatter(std::string(pattern), std::string(locale), zone).format(date);
}

Result<Date> parseDate(std::string_view text, std::string_view pattern, const TimeZone& zone,
                       std::string_view locale) {
    return DateFormatter(std::string(pattern), std::string(locale), zone).parse(text);
}

namespace {
// Here "zzz" reads the zone from the text, so a text that ends without one does not match.
constexpr const char* kHttpDatePattern = "EEE, dd MMM yyyy HH:mm:ss zzz";
}

// The default POSIX locale keeps day and month names in English whatever the user's language:
// second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string formatHttpDate(Date date) {
    // Always GMT, as the header's form requires; "zzz" prints "GMT" for it.
    return formatDate(date, "EEE, dd MMM yyyy HH:mm:ss 'GMT'", TimeZone::utc());
}

Result<Date> parseHttpDate(std::string_view text) {
    return parseDate(text, kHttpDatePattern, TimeZone::utc());
}

}  // namespace platform
