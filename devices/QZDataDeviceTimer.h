#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/QZDataBase.h"
#include "cloud/QZSafeDictionary.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

// One power timer of a device: switch on at one time of day and off at
// another, once or on chosen weekdays. The cloud keeps it as a scene whose
// setting holds two crontab texts in China Standard Time; here the times are
// in the phone's zone.
//
// Repeat masks: 1 Monday, 2 Tuesday, 4 Wednesday, 8 Thursday, 16 Friday,
// 32 Saturday, 64 Sunday; 0 once (on the action's day and month).
class QZDataDeviceTimer : public QZDataBase, public platform::KeyedCoding {
public:
    static constexpr const char* kArchiveClassName = "QZDataDeviceTimer";
    static constexpr std::int64_t kRepeatOnce = 0;
    static constexpr std::int64_t kRepeatWorkdays = 31;
    static constexpr std::int64_t kRepeatWeekend = 96;
    static constexpr std::int64_t kRepeatEveryday = 127;

    // A new timer: both actions and the timer enabled, "set_power" with
    // ["on"] / ["off"], every number 0.
    QZDataDeviceTimer();

    // A new default timer for any dictionary (nothing is read), else none.
    static std::shared_ptr<QZDataDeviceTimer> dataWithJSONObject(const platform::Value& object);
    // The timer a scene holds (the scene's JSON form), in local time; none
    // when its setting lacks one of the crontab texts or enable flags.
    static std::shared_ptr<QZDataDeviceTimer> timerFromData(const platform::Value& scene);
    // A timer from two crontab texts (zone not converted); none when both are
    // empty; the default timer when either has fewer than five fields.
    static std::shared_ptr<QZDataDeviceTimer> timerFromOnCrontabString(const std::string& on,
                                                                       const std::string& off);
    static std::int64_t parseRepeatTypeFromDay(const std::string& day, const std::string& month,
                                               const std::string& week);

    // "minute hour day month weekdays" of the on (YES) or off action.
    std::string getCrontabStringOfPowerOn(bool on) const;

    // Convert the times in place. A conversion that crosses midnight moves a
    // one-time action's day and month, and a weekly action's weekday mask,
    // with it.
    void changeTimeToBeijingZone();
    void changeTimeToLocalTimeZone();

    std::string getOnTimeString() const;
    std::string getOffTimeString() const;
    std::string getRepeatTypeString(std::int64_t mask) const;
    std::string getOnRepeatTypeString() const { return getRepeatTypeString(onRepeatType); }
    std::string getOffRepeatTypeString() const { return getRepeatTypeString(offRepeatType); }
    std::optional<std::string> timerTitle() const;
    std::string timerDetail() const { return getOnRepeatTypeString(); }

    bool isEqualWithTimer(const QZDataDeviceTimer& other) const;
    void resetWithTimer(const QZDataDeviceTimer& other);
    std::shared_ptr<QZDataDeviceTimer> copy() const;

    void updateTimerMonthAndDayForRepeatOnceType();
    void greaterOneHourWithMinute();
    void nowChangeFormatTimer();

    std::string archiveClassName() const override { return kArchiveClassName; }
    platform::Value encodeWithCoder() const override;
    static std::shared_ptr<QZDataDeviceTimer> initWithCoder(const platform::Value& fields);

    std::int64_t timerId = 0;
    std::int64_t onHour = 0, onMinute = 0, onDay = 0, onMonth = 0, onRepeatType = 0;
    bool isOnOpen = true;
    std::int64_t offHour = 0, offMinute = 0, offDay = 0, offMonth = 0, offRepeatType = 0;
    bool isOffOpen = true;
    bool isEnabled = true;
    std::optional<std::string> onMethod;
    std::optional<platform::List> onParam;
    std::optional<std::string> offMethod;
    std::optional<platform::List> offParam;
    std::optional<std::string> name;
    std::optional<std::string> identify;
    std::optional<std::string> did;
    std::int64_t status = 0;

private:
    // Moves one action's wall time from one zone to the other.
    static void convert(std::int64_t& hour, std::int64_t& minute, std::int64_t& day, std::int64_t& month,
                        std::int64_t& mask, bool toBeijing);
};
