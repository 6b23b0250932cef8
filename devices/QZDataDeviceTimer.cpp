/*
 * Models a timer with an "on" and an "off" action, each with a time, a date, a weekday mask and a
 * command to send. Cloud scenes enter through timerFromData, which parses two crontab texts and
 * moves their times from Beijing time to the local zone; getCrontabStringOfPowerOn writes such
 * texts back from the fields as they stand. A weekday mask uses one bit per day, Monday lowest and
 * Sunday highest, and special values stand for one-time and everyday timers. The remaining methods
 * produce display texts, compare and copy timers, adjust dates and times, and archive the fields
 * by key.
 */
#include "devices/QZDataDeviceTimer.h"

#include <cctype>

#include "cloud/QZTimeUtils.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Dates.h"
#include "platform/Text.h"

using platform::Value;

namespace {

// The initializer runs for its side effect: it tells the unarchiver to rebuild objects stored
// under kArchiveClassName through initWithCoder. Nothing reads the constant, hence maybe_unused.
[[maybe_unused]] const bool registered = [] {
    platform::KeyedUnarchiver::registerClass(
        QZDataDeviceTimer::kArchiveClassName,
        [](const Value& fields) -> std::shared_ptr<platform::KeyedCoding> {
            return QZDataDeviceTimer::initWithCoder(fields);
        });
    return true;
}();

std::string localized(const char* key) {
    auto bundle = platform::Bundle::mainBundle();
    // Without a main bundle the text is empty, so callers can join the result without a check.
    return bundle ? bundle->localizedString(key, "") : std::string();
}

// Empty pieces are kept: "1,,2" gives three pieces and an empty text gives one empty piece.
// Crontab fields are found by position, so a doubled space would move every later field by one.
std::vector<std::string> splitOn(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::string piece;
    for (char c : text) {
        if (c == separator) {
            out.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    out.push_back(piece);
    return out;
}

std::int64_t intOf(const std::string& text) { return platform::integerFromText(text); }

// Accepts digits only: an empty text, a sign, a blank or "*" gives false.
bool isDecimal(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        // The cast is needed because std::isdigit is undefined for negative values, which
        // non-ASCII bytes have where char is signed.
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Weekday bit of a crontab digit (0 Sunday … 6 Saturday).
constexpr std::int64_t kDigitBits[7] = {64, 1, 2, 4, 8, 16, 32};

// The mask moved by whole days: Monday … Sunday are the bits 0 … 6 in order,
// so a day later is a rotation by one within the seven bits.
std::int64_t shiftMask(std::int64_t mask, int days) {
    // Only the seven weekday bits rotate. One day later turns Sunday (64) into 128 | 1, cut to 1,
    // which is Monday; one day earlier turns Monday (1) into 64 again.
    std::int64_t m = mask & 127;
    for (; days > 0; --days) m = ((m << 1) | (m >> 6)) & 127;
    for (; days < 0; ++days) m = ((m >> 1) | ((m & 1) << 6)) & 127;
    // Bits above the weekday bits are put back unchanged.
    return m | (mask & ~std::int64_t{127});
}

std::int64_t dayNumber(const platform::DateComponents& c) {
    // Days since 1970-01-01 of a civil date.
    std::int64_t y = c.year, m = c.month, d = c.day;
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the end of its year.
    y -= m <= 2;
    // Rounds down for negative years too, since integer division alone would round towards zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day of the March-based year, counted from 0: 1 March gives 0 and 1 January gives 306. The
    // factor 153 is the number of days in the five months from March to July.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, and 719468 moves the zero point to 1970. For
    // 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Falls back to a fixed offset of eight hours when the platform does not know the named zone, so a
// zone is always available.
platform::TimeZone beijingZone() {
    return platform::TimeZone::named(QZTimeUtils::kBeijingTimeZone)
        .value_or(platform::TimeZone::withSecondsFromGmt(8 * 3600));
}

std::optional<std::string> settingText(const QZSafeDictionary& setting, const char* key) {
    return setting.stringForKey(key);
}

// An enable flag as text, number or boolean: our own writer sends booleans.
std::optional<bool> settingFlag(const QZSafeDictionary& setting, const char* key) {
    // None means "not given" and differs from false: timerFromData rejects a scene whose on or off
    // flag is none. Empty text counts as not given.
    const Value* v = setting.objectForKey(key);
    if (!v) return std::nullopt;
    if (const auto* s = v->asString()) {
        if (s->empty()) return std::nullopt;
        return platform::integerFromText(*s) != 0;
    }
    if (v->isBool() || v->isNumber()) return v->asDoubleOrBool().value_or(0) != 0;
    return std::nullopt;
}

std::optional<platform::List> settingParam(const QZSafeDictionary& setting, const char* key) {
    const Value* v = setting.objectForKey(key);
    if (!v) return std::nullopt;
    // A lone text is wrapped, so "on" becomes a list of one entry and callers deal only with
    // lists. Empty text gives none, but an empty list stays an empty list.
    if (const auto* s = v->asString()) {
        if (s->empty()) return std::nullopt;
        return platform::List{Value(*s)};
    }
    if (const auto* list = v->asList()) return *list;
    // A single parameter written without its list (numbers, booleans).
    if (v->isNumber() || v->isBool()) return platform::List{*v};
    return std::nullopt;
}

bool sameTextIgnoringCase(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Two absent texts are equal, while an absent text differs from an empty one.
    if (!a || !b) return !a && !b;
    return platform::equalsIgnoringCase(*a, *b);
}

// An absent list and an empty list both count as 0, so isEqualWithTimer does not tell them apart.
std::size_t countOf(const std::optional<platform::List>& list) { return list ? list->size() : 0; }

}  // namespace

// A new timer switches the power on and off by default. timerFromData and initWithCoder replace
// these commands even when their input has none.
QZDataDeviceTimer::QZDataDeviceTimer()
    : onMethod(std::string("set_power")),
      onParam(platform::List{Value("on")}),
      offMethod(std::string("set_power")),
      offParam(platform::List{Value("off")}) {}

std::shared_ptr<QZDataDeviceTimer> QZDataDeviceTimer::dataWithJSONObject(const Value& object) {
    if (!object.isDictionary()) return nullptr;
    return std::make_shared<QZDataDeviceTimer>();
}

std::int64_t QZDataDeviceTimer::parseRepeatTypeFromDay(const std::string& day, const std::string& month,
                                                       const std::string& week) {
    if (day == "*" && month == "*" && week == "*") return kRepeatEveryday;
    // A real date is decisive: the weekday field is not looked at when day and month are both
    // nonzero.
    if (intOf(day) != 0 && intOf(month) != 0) return kRepeatOnce;
    // A numeric date with no weekdays is a one-time action, also on day 0 of
    // month 0 (what a new, unedited timer writes); otherwise it would read
    // back as a Sunday timer.
    if (week == "*" && isDecimal(day) && isDecimal(month)) return kRepeatOnce;
    std::int64_t mask = 0;
    for (const auto& piece : splitOn(week, ',')) {
        const std::int64_t digit = intOf(piece);
        // Numbers outside 0 to 6 are skipped, so 7 is not read as Sunday. "1,3" gives 1 | 4 = 5.
        if (digit >= 0 && digit <= 6) mask |= kDigitBits[digit];
    }
    return mask;
}

// Writes minute, hour, day, month and weekdays, the order timerFromOnCrontabString reads. Mask 5
// at 07:30 gives "30 7 * * 1,3". No zone is converted here, so a text meant for timerFromData
// needs changeTimeToBeijingZone called first.
std::string QZDataDeviceTimer::getCrontabStringOfPowerOn(bool on) const {
    const std::int64_t hour = on ? onHour : offHour;
    const std::int64_t minute = on ? onMinute : offMinute;
    const std::int64_t mask = on ? onRepeatType : offRepeatType;
    std::string day = "*", month = "*", week;
    // The special masks are tested before the weekday bits, because a one-time timer must write
    // its date and leave the weekdays as "*".
    if (mask == kRepeatEveryday) {
        week = "0,1,2,3,4,5,6";
    } else if (mask == kRepeatOnce) {
        day = std::to_string(on ? onDay : offDay);
        month = std::to_string(on ? onMonth : offMonth);
        week = "*";
    } else {
        for (int digit = 0; digit < 7; ++digit) {
            if (!(mask & kDigitBits[digit])) continue;
            if (!week.empty()) week += ",";
            week += std::to_string(digit);
        }
    }
    return std::to_string(minute) + " " + std::to_string(hour) + " " + day + " " + month + " " + week;
}

std::shared_ptr<QZDataDeviceTimer> QZDataDeviceTimer::timerFromOnCrontabString(const std::string& on,
                                                                               const std::string& off) {
    if (on.empty() && off.empty()) return nullptr;
    auto timer = std::make_shared<QZDataDeviceTimer>();
    const auto a = splitOn(on, ' ');
    const auto b = splitOn(off, ' ');
    // Both texts need at least five fields. If either is shorter, the timer comes back with its
    // defaults and neither text is used; fields after the fifth are ignored.
    if (a.size() <= 4 || b.size() <= 4) return timer;
    timer->onMinute = intOf(a[0]);
    timer->onHour = intOf(a[1]);
    timer->onDay = intOf(a[2]);
    timer->onMonth = intOf(a[3]);
    timer->onRepeatType = parseRepeatTypeFromDay(a[2], a[3], a[4]);
    timer->offMinute = intOf(b[0]);
    timer->offHour = intOf(b[1]);
    timer->offDay = intOf(b[2]);
    timer->offMonth = intOf(b[3]);
    timer->offRepeatType = parseRepeatTypeFromDay(b[2], b[3], b[4]);
    return timer;
}

std::shared_ptr<QZDataDeviceTimer> QZDataDeviceTimer::timerFromData(const Value& scene) {
    if (!scene.isDictionary()) return nullptr;
    QZSafeDictionary s;
    s.setObjectsInDictionary(scene);
    auto setting = s.dictionaryForKey("setting");
    if (!setting) return nullptr;
    const auto onTime = settingText(*setting, "on_time");
    const auto offTime = settingText(*setting, "off_time");
    const auto onOpen = settingFlag(*setting, "enable_timer_on");
    const auto offOpen = settingFlag(*setting, "enable_timer_off");
    // Both times and both flags must be present, even for an action that is switched off.
    // enable_timer is optional and counts as false when missing.
    if (!onTime || onTime->empty() || !offTime || offTime->empty() || !onOpen || !offOpen) return nullptr;
    auto timer = timerFromOnCrontabString(*onTime, *offTime);
    if (!timer) return nullptr;
    timer->isOnOpen = *onOpen;
    timer->isOffOpen = *offOpen;
    timer->isEnabled = settingFlag(*setting, "enable_timer").value_or(false);
    // Must run once and after the parse: it rewrites times, dates and masks in place, so a second
    // call would shift them again.
    timer->changeTimeToLocalTimeZone();
    // Commands are assigned without a fallback, so a scene that lacks one loses the constructor's
    // default instead of sending set_power.
    timer->onMethod = setting->stringForKey("on_method");
    timer->onParam = settingParam(*setting, "on_param");
    timer->offMethod = setting->stringForKey("off_method");
    timer->offParam = settingParam(*setting, "off_param");
    timer->timerId = s.integerOfNumberForKey("us_id").value_or(0);
    timer->name = s.stringForKey("name");
    timer->identify = s.stringForKey("identify");
    timer->did = s.stringForKey("authed");
    timer->status = s.integerOfNumberForKey("status").value_or(0);
    return timer;
}

void QZDataDeviceTimer::convert(std::int64_t& hour, std::int64_t& minute, std::int64_t& day, std::int64_t& month,
                                std::int64_t& mask, bool toBeijing) {
    // Rewrites its arguments in place. With a local zone of UTC, Monday 20:00 (mask 1) becomes
    // Tuesday 04:00 in Beijing (mask 2), and the other direction undoes it. Repeating actions use
    // the offset in force today, so in a zone with summer time the result can depend on the
    // season.
    const platform::Calendar from(toBeijing ? platform::TimeZone::local() : beijingZone());
    const platform::Calendar to(toBeijing ? beijingZone() : platform::TimeZone::local());
    // The date the action falls on: its own for a one-time action with a real
    // date, today (in the source zone) otherwise.
    platform::DateComponents c = from.components(platform::Date{platform::now()});
    // Day 0 or month 0, as in an unedited timer, is not a real date and must not reach the
    // calendar.
    const bool ownDate = mask == kRepeatOnce && day >= 1 && day <= 31 && month >= 1 && month <= 12;
    if (ownDate) {
        c.month = static_cast<int>(month);
        c.day = static_cast<int>(day);
    }
    c.hour = static_cast<int>(hour);
    c.minute = static_cast<int>(minute);
    c.second = 0;
    c.millisecond = 0;
    auto instant = from.date(c);
    // If the calendar cannot build the moment, all the arguments keep their values.
    if (!instant) return;
    const platform::DateComponents r = to.components(*instant);
    hour = r.hour;
    minute = r.minute;
    // Full day numbers are compared because days of the month break at month ends: from 31 January
    // to 1 February the difference must be 1, not -30.
    const int shift = static_cast<int>(dayNumber(r) - dayNumber(c));
    if (shift == 0) return;
    if (mask == kRepeatOnce) {
        // A one-time action without a real date gets the new hour and minute, but its placeholder
        // date stays.
        if (ownDate) {
            day = r.day;
            month = r.month;
        }
    } else {
        mask = shiftMask(mask, shift);
    }
}

// Converts the on and off actions separately, since one may cross midnight while the other does
// not. The fields do not record which zone they are in, so callers must keep track of it.
void QZDataDeviceTimer::changeTimeToBeijingZone() {
    convert(onHour, onMinute, onDay, onMonth, onRepeatType, true);
    convert(offHour, offMinute, offDay, offMonth, offRepeatType, true);
}

void QZDataDeviceTimer::changeTimeToLocalTimeZone() {
    convert(onHour, onMinute, onDay, onMonth, onRepeatType, false);
    convert(offHour, offMinute, offDay, offMonth, offRepeatType, false);
}

std::string QZDataDeviceTimer::getOnTimeString() const {
    if (!isOnOpen) return localized("mydevice.timersetting.status");
    char buf[16];
    // Pads to two digits, so 7:05 reads "07:05". The casts match %ld, as std::int64_t need not be
    // long on each platform.
    std::snprintf(buf, sizeof buf, "%02ld:%02ld", static_cast<long>(onHour), static_cast<long>(onMinute));
    return buf;
}

std::string QZDataDeviceTimer::getOffTimeString() const {
    if (!isOffOpen) return localized("mydevice.timersetting.status");
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02ld:%02ld", static_cast<long>(offHour), static_cast<long>(offMinute));
    return buf;
}

std::string QZDataDeviceTimer::getRepeatTypeString(std::int64_t mask) const {
    // The special masks have names of their own and must be matched before the day-by-day list
    // below.
    switch (mask) {
        case kRepeatOnce: {
            const auto today = platform::Calendar().components(platform::Date{platform::now()});
            // Compares with the date of the on action, whichever action's mask was passed in.
            return localized(today.month == onMonth && today.day == onDay ? "mydevice.timersetting.repeat.today"
                                                                          : "mydevice.timersetting.repeat.tomorrow");
        }
        case kRepeatWorkdays: return localized("mydevice.timersetting.repeat.workday");
        case kRepeatWeekend: return localized("mydevice.timersetting.repeat.weekend");
        case kRepeatEveryday: return localized("mydevice.timersetting.repeat.everyday");
        default: break;
    }
    static const char* kDays[7] = {"mydevice.timersetting.repeat.sun",  "mydevice.timersetting.repeat.mon",
                                   "mydevice.timersetting.repeat.tues", "mydevice.timersetting.repeat.wed",
                                   "mydevice.timersetting.repeat.thur", "mydevice.timersetting.repeat.fri",
                                   "mydevice.timersetting.repeat.sat"};
    std::string out;
    // Days are listed from Sunday, so mask 5 gives the Monday and Wednesday names joined by a
    // comma. A mask without weekday bits gives empty text.
    for (int digit = 0; digit < 7; ++digit) {
        if (!(mask & kDigitBits[digit])) continue;
        if (!out.empty()) out += ",";
        out += localized(kDays[digit]);
    }
    return out;
}

// The open flags are tested before the time strings are requested, so the title shows real times
// and not the status text. With neither action open there is no title.
std::optional<std::string> QZDataDeviceTimer::timerTitle() const {
    if (isOnOpen && isOffOpen)
        return localized("mydevice.timersetting.period") + " " + getOnTimeString() + " - " + getOffTimeString();
    if (isOnOpen) return localized("mydevice.timersetting.on") + " " + getOnTimeString();
    if (isOffOpen) return localized("mydevice.timersetting.off") + " " + getOffTimeString();
    return std::nullopt;
}

// Compares the schedule, switches and commands. Methods match regardless of case and parameters by
// count alone; name, identify, did and status play no part.
bool QZDataDeviceTimer::isEqualWithTimer(const QZDataDeviceTimer& o) const {
    return timerId == o.timerId && onHour == o.onHour && onMinute == o.onMinute && onDay == o.onDay &&
           onMonth == o.onMonth && offHour == o.offHour && offMinute == o.offMinute && offDay == o.offDay &&
           offMonth == o.offMonth && onRepeatType == o.onRepeatType && offRepeatType == o.offRepeatType &&
           isOnOpen == o.isOnOpen && isOffOpen == o.isOffOpen && isEnabled == o.isEnabled &&
           sameTextIgnoringCase(onMethod, o.onMethod) && countOf(onParam) == countOf(o.onParam) &&
           sameTextIgnoringCase(offMethod, o.offMethod) && countOf(offParam) == countOf(o.offParam);
}

// Copies field by field, and copy() relies on it, so a new field has to be added here as well as
// in encodeWithCoder and initWithCoder.
void QZDataDeviceTimer::resetWithTimer(const QZDataDeviceTimer& other) {
    timerId = other.timerId;
    onHour = other.onHour;
    onMinute = other.onMinute;
    onDay = other.onDay;
    onMonth = other.onMonth;
    onRepeatType = other.onRepeatType;
    isOnOpen = other.isOnOpen;
    offHour = other.offHour;
    offMinute = other.offMinute;
    offDay = other.offDay;
    offMonth = other.offMonth;
    offRepeatType = other.offRepeatType;
    isOffOpen = other.isOffOpen;
    isEnabled = other.isEnabled;
    onMethod = other.onMethod;
    onParam = other.onParam;
    offMethod = other.offMethod;
    offParam = other.offParam;
    name = other.name;
    identify = other.identify;
    did = other.did;
    status = other.status;
}

std::shared_ptr<QZDataDeviceTimer> QZDataDeviceTimer::copy() const {
    auto out = std::make_shared<QZDataDeviceTimer>();
    out->resetWithTimer(*this);
    return out;
}

void QZDataDeviceTimer::updateTimerMonthAndDayForRepeatOnceType() {
    if (onRepeatType != kRepeatOnce) return;
    const platform::Calendar calendar;
    const platform::Date now{platform::now()};
    const auto c = calendar.components(now);
    auto passed = [&](std::int64_t hour, std::int64_t minute) {
        // A time equal to the current minute counts as passed: at 21:15 an action set for 21:15
        // moves to tomorrow.
        return hour < c.hour || (hour == c.hour && minute <= c.minute);
    };
    // Both actions share one date, so a single enabled time that has passed moves both to
    // tomorrow. A switched-off action has no say.
    const bool tomorrow = (isOnOpen && passed(onHour, onMinute)) || (isOffOpen && passed(offHour, offMinute));
    auto date = c;
    if (tomorrow) {
        // The calendar adds the day, so the 31st rolls over into the next month. If it gives no
        // date, today's stays.
        if (auto next = calendar.adding(platform::CalendarUnit::Day, 1, now)) date = calendar.components(*next);
    }
    onDay = offDay = date.day;
    onMonth = offMonth = date.month;
}

void QZDataDeviceTimer::greaterOneHourWithMinute() {
    // Minutes come before hours because the carry can push the hour to 24: 23:75 becomes 24:15 and
    // then 0:15. Just one hour is carried and one day removed, so minutes must be below 120 and
    // hours, after the carry, below 48. Dates and masks do not change.
    if (onMinute >= 60) {
        onMinute %= 60;
        onHour += 1;
    }
    if (offMinute >= 60) {
        offMinute %= 60;
        offHour += 1;
    }
    if (onHour > 23) onHour -= 24;
    if (offHour > 23) offHour -= 24;
}

void QZDataDeviceTimer::nowChangeFormatTimer() {
    const auto c = platform::Calendar().components(platform::Date{platform::now()});
    onHour = c.hour;
    onMinute = c.minute;
    onDay = c.day;
    onMonth = c.month;
    // The calendar's weekday starts at 1 for Sunday, hence the minus one: Monday is 2 and gives
    // bit 1. A weekday out of range gives an empty mask. The off action is left as it was.
    onRepeatType = c.weekday >= 1 && c.weekday <= 7 ? kDigitBits[c.weekday - 1] : 0;
}

Value QZDataDeviceTimer::encodeWithCoder() const {
    Value f = Value::dictionary();
    f.set("timerId", Value(timerId));
    f.set("onHour", Value(onHour));
    f.set("onMinute", Value(onMinute));
    f.set("onDay", Value(onDay));
    f.set("onMonth", Value(onMonth));
    f.set("offHour", Value(offHour));
    f.set("offMinute", Value(offMinute));
    f.set("offDay", Value(offDay));
    f.set("offMonth", Value(offMonth));
    f.set("onRepeatType", Value(onRepeatType));
    f.set("offRepeatType", Value(offRepeatType));
    f.set("status", Value(status));
    f.set("isOnOpen", Value(isOnOpen));
    f.set("isOffOpen", Value(isOffOpen));
    f.set("isEnabled", Value(isEnabled));
    // Optional fields are written only when present, so a missing key means none when
    // initWithCoder reads it back. The keys must match there exactly.
    if (onMethod) f.set("onMethod", Value(*onMethod));
    if (onParam) f.set("onParam", Value(*onParam));
    if (offMethod) f.set("offMethod", Value(*offMethod));
    if (offParam) f.set("offParam", Value(*offParam));
    if (name) f.set("name", Value(*name));
    if (identify) f.set("identify", Value(*identify));
    if (did) f.set("did", Value(*did));
    return f;
}

std::shared_ptr<QZDataDeviceTimer> QZDataDeviceTimer::initWithCoder(const Value& f) {
    if (!f.isDictionary()) return nullptr;
    auto t = std::make_shared<QZDataDeviceTimer>();
    // A missing or unreadable number becomes 0 and a flag false, so an archive that lacks some
    // keys still loads.
    auto i = [&](const char* key) { return f.getInt(key).value_or(0); };
    auto b = [&](const char* key) { return f.getBool(key).value_or(false); };
    auto list = [&](const char* key) -> std::optional<platform::List> {
        if (const auto* l = f.getList(key)) return *l;
        return std::nullopt;
    };
    t->timerId = i("timerId");
    t->onHour = i("onHour");
    t->onMinute = i("onMinute");
    t->onDay = i("onDay");
    t->onMonth = i("onMonth");
    t->offHour = i("offHour");
    t->offMinute = i("offMinute");
    t->offDay = i("offDay");
    t->offMonth = i("offMonth");
    t->onRepeatType = i("onRepeatType");
    t->offRepeatType = i("offRepeatType");
    t->status = i("status");
    t->isOnOpen = b("isOnOpen");
    t->isOffOpen = b("isOffOpen");
    t->isEnabled = b("isEnabled");
    // Assigned even when the key is missing, so a timer archived without a command does not regain
    // the constructor's set_power.
    t->onMethod = f.getString("onMethod");
    t->onParam = list("onParam");
    t->offMethod = f.getString("offMethod");
    t->offParam = list("offParam");
    t->name = f.getString("name");
    t->identify = f.getString("identify");
    t->did = f.getString("did");
    return t;
}
