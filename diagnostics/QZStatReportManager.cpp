/*
 * Turns usage events into JSON records and posts them in batches, putting a batch back on the
 * waiting list when its upload fails. An event goes from a stat method through appendEventStatType
 * or appendSpeedoStatType, which add the user id and time on the caller's thread, to the serial
 * record queue, where it joins statReportRecords_. The timer, or a list that reached the maximum,
 * calls uploadStatReport; the reply comes back through handleReply and may change the policy and
 * restart the timer. After init the record lists belong to that queue, timerMutex_ guards the
 * timer pointer, and the policy numbers are atomics.
 */
#include "diagnostics/QZStatReportManager.h"

#include <cmath>

#include "cloud/QZAccount.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZPassportManager.h"
#include "diagnostics/QZStatReportRequest.h"
#include "diagnostics/QZStatReportResponse.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDK.h"
#include "platform/ApplicationNotifications.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Context.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/Log.h"

namespace {

// Lets the main bundle override the queue label and the user-defaults keys, with `fallback` as the
// built-in choice.
std::string infoSetting(const char* key, const char* fallback) {
    return platform::Bundle::mainBundle()->stringForInfoKey(key, fallback);
}

// The JSON value of an optional extra: the number 0 when none was given.
platform::Value extraOrZero(const platform::Value& extra) {
    // Keeps "extra" present in both kinds of record; a missing extra and a given 0 look the same
    // in the upload.
    return extra.isNull() ? platform::Value(0) : extra;
}

}  // namespace

// ---- the shared manager

std::shared_ptr<QZStatReportManager> QZStatReportManager::shareInstance() {
    return platform::Context::current()->instance<QZStatReportManager>([] { return create(); });
}

// Construction and init are split because weak_from_this needs an owning shared_ptr: run from the
// constructor, init would get empty weak pointers, and the timer and notification blocks would do
// nothing.
std::shared_ptr<QZStatReportManager> QZStatReportManager::create(StatSender sender) {
    if (!sender) {
        sender = [](const std::shared_ptr<QZBaseRequest>& request, Success success, Failure failure) {
            // The engine is looked up at each send, so the manager holds no reference to it.
            QZNetworkEngine::sharedInstance()->sendStatRequest(request, std::move(success), std::move(failure));
        };
    }
    auto manager = std::shared_ptr<QZStatReportManager>(new QZStatReportManager(std::move(sender)));
    manager->init();
    return manager;
}

// The record queue only edits the records and hands uploads to the engine, so
// it shares workers instead of keeping a thread of its own.
QZStatReportManager::QZStatReportManager(StatSender sender)
    : sender_(std::move(sender)),
      recordQueue_(platform::DispatchQueue::pooledSerial(infoSetting(kRecordQueueSetting, kDefaultRecordQueue))) {}

QZStatReportManager::~QZStatReportManager() {
    // Uses the same `this` key that init registered both observers with. A block that starts from
    // now on finds its weak pointer empty and returns.
    platform::NotificationCenter::defaultCenter().removeObserver(static_cast<const void*>(this));
    stopReportTimer();
}

// The order matters: the timer takes its period from the loaded policy, and the records are
// assigned directly because nothing has been queued yet. Firing comes after scheduling, since
// fireReportTimer does nothing without a running timer. With the empty list from readLogFromFile,
// this first upload sends nothing.
void QZStatReportManager::init() {
    loadUploadPolicyFromLocalStorage();
    statReportRecords_ = readLogFromFile();
    scheduleReportTimer();
    fireReportTimer();
    auto& center = platform::NotificationCenter::defaultCenter();
    const std::weak_ptr<QZStatReportManager> weak = weak_from_this();
    center.addObserver(this, platform::kApplicationDidEnterBackgroundNotification, nullptr, nullptr,
                       [weak](const platform::Notification&) {
                           if (auto self = weak.lock()) self->applicationDidEnterBackground();
                       });
    center.addObserver(this, platform::kApplicationWillEnterForegroundNotification, nullptr, nullptr,
                       [weak](const platform::Notification&) {
                           if (auto self = weak.lock()) self->applicationWillEnterForeground();
                       });
}

std::string QZStatReportManager::intervalDefaultsKey() {
    return infoSetting(kIntervalDefaultsKeySetting, kDefaultIntervalDefaultsKey);
}

std::string QZStatReportManager::maxCountDefaultsKey() {
    return infoSetting(kMaxCountDefaultsKeySetting, kDefaultMaxCountDefaultsKey);
}

// ---- the stored policy

void QZStatReportManager::loadUploadPolicyFromLocalStorage() {
    const auto defaults = platform::UserDefaults::standardUserDefaults();
    const std::string intervalKey = intervalDefaultsKey();
    const std::string maxCountKey = maxCountDefaultsKey();
    // Absence is tested on the object first, so a missing key gives the default while a stored 0
    // stays 0. With nothing stored the policy is 600 seconds and 10 records.
    uploadInterval_.store(defaults->objectForKey(intervalKey).isNull() ? kDefaultUploadInterval
                                                                        : defaults->doubleForKey(intervalKey));
    uploadMaxCount_.store(defaults->objectForKey(maxCountKey).isNull() ? kDefaultUploadMaxCount
                                                                        : defaults->integerForKey(maxCountKey));
}

void QZStatReportManager::saveUploadPolicyToLocalStorage() {
    const auto defaults = platform::UserDefaults::standardUserDefaults();
    // Both writes are tried even when the first fails, and one warning covers either.
    auto interval = defaults->setDouble(uploadInterval(), intervalDefaultsKey());
    auto maxCount = defaults->setInteger(uploadMaxCount(), maxCountDefaultsKey());
    if (!interval || !maxCount) platform::log::warning("QZStatReportManager", "The upload policy could not be stored");
}

// ---- the timer

void QZStatReportManager::applicationDidEnterBackground() { stopReportTimer(); }

// Going to the background dropped the timer, so a new one must exist before fireReportTimer, which
// then uploads waiting records without a full period's delay.
void QZStatReportManager::applicationWillEnterForeground() {
    scheduleReportTimer();
    fireReportTimer();
}

// Replaces the timer rather than adding a second one, so it can be called again whenever the
// policy changes. The new timer sits on the calling thread's run loop and fires only while that
// loop runs. With an interval of 0 or less the old timer still goes and none takes its place.
void QZStatReportManager::scheduleReportTimer() {
    const double interval = uploadInterval();
    // The kit gets the interval divided by 60 and cut to a whole number: 600 gives 10, 90 gives 1.
    ZoStatSDK::setUploadPolicy(kAnalyticsUploadPolicy, static_cast<std::int32_t>(interval / 60));
    std::shared_ptr<platform::Timer> timer;
    // A period that is not positive would make the timer spin; the stored
    // policy can hold one only when written by something else.
    if (interval > 0) {
        // A weak capture, since the manager holds the timer: a strong one would let the two keep
        // each other alive.
        const std::weak_ptr<QZStatReportManager> weak = weak_from_this();
        timer = platform::RunLoop::current()->addTimer(interval, true, [weak](platform::Timer&) {
            if (auto self = weak.lock()) self->statReportFired();
        });
    }
    std::shared_ptr<platform::Timer> old;
    {
        // Only the pointer swap happens under the lock; the old timer is invalidated after its
        // release, so no call into that timer is made while holding it.
        std::lock_guard lock(timerMutex_);
        old = std::exchange(statReportTimer_, timer);
    }
    if (old) old->invalidate();
}

void QZStatReportManager::statReportFired() { uploadStatReport(); }

// Sends nothing: waiting records stay in memory, and a later append can still start an upload by
// count.
void QZStatReportManager::stopReportTimer() {
    std::shared_ptr<platform::Timer> old;
    {
        std::lock_guard lock(timerMutex_);
        old = std::move(statReportTimer_);
        statReportTimer_ = nullptr;
    }
    if (old) old->invalidate();
}

// Does the timer's work at once by a direct call and leaves its schedule alone. After
// stopReportTimer it has no effect.
void QZStatReportManager::fireReportTimer() {
    bool running = false;
    {
        std::lock_guard lock(timerMutex_);
        running = statReportTimer_ && statReportTimer_->isValid();
    }
    if (running) statReportFired();
}

bool QZStatReportManager::hasReportTimer() const {
    std::lock_guard lock(timerMutex_);
    return statReportTimer_ && statReportTimer_->isValid();
}

// The pointer alone is not enough: a timer that is held but already invalidated also reports 0.
double QZStatReportManager::reportTimerPeriod() const {
    std::lock_guard lock(timerMutex_);
    return statReportTimer_ && statReportTimer_->isValid() ? statReportTimer_->interval() : 0;
}

// ---- records and uploads

platform::Value QZStatReportManager::statReportRecords() const {
    platform::Value copy;
    // sync returns only after the block has run, which is what allows the local to be captured by
    // reference. Appends queued earlier are in the copy.
    recordQueue_->sync([&] { copy = statReportRecords_; });
    return copy;
}

platform::Value QZStatReportManager::statReportSending() const {
    platform::Value copy;
    // This is the last batch handed to the sender; it stays set after the reply or failure
    // arrives, so it doesn't tell whether an upload is under way.
    recordQueue_->sync([&] { copy = statReportSending_; });
    return copy;
}

void QZStatReportManager::appendStatReportRecord(platform::Value record) {
    const std::weak_ptr<QZStatReportManager> weak = weak_from_this();
    // Adding and counting happen in one task on the serial queue, so no other append can slip
    // between them.
    recordQueue_->async([weak, record = std::move(record)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->statReportRecords_.push_back(std::move(record));
        // Compared as unsigned values: a maximum of 0 uploads after every
        // record, a negative one never (the timer still does).
        const auto count = static_cast<std::uint64_t>(self->statReportRecords_.size());
        // With a maximum of 10, the tenth record starts an upload. That upload is a further task
        // on this queue, so appends already queued ahead of it still join the batch.
        if (count >= static_cast<std::uint64_t>(self->uploadMaxCount())) self->uploadStatReport();
    });
}

// Takes the whole waiting list as one batch, whatever its length. An empty list makes no request,
// so two calls in a row send only once.
void QZStatReportManager::uploadStatReport() {
    const std::weak_ptr<QZStatReportManager> weak = weak_from_this();
    recordQueue_->async([weak] {
        auto self = weak.lock();
        if (!self || self->statReportRecords_.empty()) return;
        platform::Value batch = std::move(self->statReportRecords_);
        // A moved-from value can't be relied on to be a list, so a fresh one is set for the
        // appends that follow.
        self->statReportRecords_ = platform::Value::list();
        self->statReportSending_ = batch;
        auto request = std::make_shared<QZStatReportRequest>();
        request->setRecords(batch);
        // Each callback carries its own copy of the batch, so overlapping uploads can be restored
        // separately although statReportSending_ shows just the latest. The sender must call
        // exactly one of them: a second call that requeues would duplicate the records.
        self->sender_(
            request,
            [weak, batch](const QZSafeDictionary& reply) {
                if (auto me = weak.lock()) me->handleReply(reply, batch);
            },
            [weak, batch](const platform::Error&) {
                if (auto me = weak.lock()) me->requeue(batch);
            });
    });
}

// Policy and acceptance are judged apart: a reply with a code other than 0 can still change the
// policy and have its records put back.
void QZStatReportManager::handleReply(const QZSafeDictionary& reply, const platform::Value& batch) {
    const auto response = QZStatReportResponse::responseWithJSONObject(reply);
    // The stored policy changes only with a reply that carries it, so that an
    // error reply cannot turn the uploads into one post per record.
    if (response->hasPolicy()) {
        // An interval of 5 gives 300 seconds, while 1, 0 or a negative one gives 60. A maximum of
        // 100 becomes 60; smaller ones, 0 included, are kept as they are.
        const std::int64_t minutes = response->interval() < 2 ? 1 : response->interval();
        uploadInterval_.store(static_cast<double>(minutes) * kShortestReplyInterval);
        uploadMaxCount_.store(response->maxCount() > kLargestReplyMaxCount ? kLargestReplyMaxCount
                                                                           : response->maxCount());
        // Saving and rescheduling both read the atomics, so they must follow the two stores above.
        saveUploadPolicyToLocalStorage();
        scheduleReportTimer();
    }
    // A reply whose code is not 0 did not take the records: they wait for the
    // next upload.
    if (response->code() != 0) requeue(batch);
}

// Puts the batch ahead of records that arrived during the upload: if 1 to 10 failed while 11 and
// 12 came in, the list becomes 1 to 12. No upload starts here, so a failing network doesn't cause
// a tight loop of retries; the next timer tick or an append that meets the maximum tries again.
void QZStatReportManager::requeue(const platform::Value& batch) {
    const std::weak_ptr<QZStatReportManager> weak = weak_from_this();
    recordQueue_->async([weak, batch] {
        auto self = weak.lock();
        if (!self) return;
        platform::Value merged = batch.isList() ? batch : platform::Value::list();
        if (const auto* later = self->statReportRecords_.asList()) {
            for (const auto& record : *later) merged.push_back(record);
        }
        self->statReportRecords_ = std::move(merged);
    });
}

void QZStatReportManager::registerZoStat() { ZoStatSDK::registerZoStat(std::string(kZoStatChannel)); }

// ---- records

std::optional<std::string> QZStatReportManager::currentUserId() {
    // Read when the event is recorded, not when it is uploaded, so a record keeps its user even if
    // another signs in before the batch leaves. An empty id counts as signed out.
    auto account = QZPassportManager::sharedSingleton()->currentAccount();
    if (!account) return std::nullopt;
    auto uid = account->userId();
    if (!uid || uid->empty()) return std::nullopt;
    return uid;
}

// The outer "type" tells the kind of record, the inner one names the event. The time is cut to
// whole seconds: 1700000000.9 becomes 1700000000.
platform::Value QZStatReportManager::eventRecord(const std::string& uid, double now, const std::string& type,
                                                 const platform::Value& value, const platform::Value& extra,
                                                 const std::string& appid) {
    platform::Value inner = platform::Value::dictionary();
    inner.set("type", type);
    inner.set("value", value);
    inner.set("extra", extraOrZero(extra));
    platform::Value record = platform::Value::dictionary();
    record.set("type", kEventKind);
    record.set("uid", uid);
    record.set("time", static_cast<long long>(std::floor(now)));
    record.set("am", appid);
    record.set("value", std::move(inner));
    return record;
}

// Same nesting as an event record, but the outer "type" is "time", the inner "value" holds
// milliseconds and there is no "am" field.
platform::Value QZStatReportManager::timingRecord(const std::string& uid, double now, const std::string& type,
                                                  std::int64_t milliSec, const platform::Value& extra) {
    platform::Value inner = platform::Value::dictionary();
    inner.set("type", type);
    inner.set("value", static_cast<long long>(milliSec));
    inner.set("extra", extraOrZero(extra));
    platform::Value record = platform::Value::dictionary();
    record.set("type", kTimingKind);
    record.set("uid", uid);
    record.set("time", static_cast<long long>(std::floor(now)));
    record.set("value", std::move(inner));
    return record;
}

void QZStatReportManager::appendEventStatType(const std::optional<std::string>& type, const platform::Value& value,
                                              const platform::Value& extra) {
    // The default id is passed explicitly because the overload below turns a missing one into an
    // empty "am".
    appendEventStatType(type, value, extra, std::string(kDefaultAppID));
}

void QZStatReportManager::appendEventStatType(const std::optional<std::string>& type, const platform::Value& value,
                                              const platform::Value& extra, const std::optional<std::string>& appid) {
    if (!type || value.isNull()) return;
    const auto uid = currentUserId();
    if (!uid) return;
    appendStatReportRecord(eventRecord(*uid, platform::now(), *type, value, extra, appid.value_or("")));
}

void QZStatReportManager::appendSpeedoStatType(const std::optional<std::string>& type, std::int64_t milliSec,
                                               const platform::Value& extra) {
    appendSpeedoStatType(type, milliSec, extra, std::string(kDefaultAppID));
}

void QZStatReportManager::appendSpeedoStatType(const std::optional<std::string>& type, std::int64_t milliSec,
                                               const platform::Value& extra, const std::optional<std::string>&) {
    // Only the type can be missing here; a duration of 0 is recorded like any other.
    if (!type) return;
    const auto uid = currentUserId();
    if (!uid) return;
    appendStatReportRecord(timingRecord(*uid, platform::now(), *type, milliSec, extra));
}

namespace {

// Adds every pair of `extraValue` (when a dictionary), replacing keys of the
// same name.
void mergeExtra(platform::Value& value, const platform::Value& extraValue) {
    if (const auto* extras = extraValue.asDictionary()) {
        for (const auto& [key, v] : *extras) value.set(key, v);
    }
}

}  // namespace

void QZStatReportManager::statPageStart(const std::optional<std::string>& page,
                                        const std::optional<std::string>& referer, double pageStartTime,
                                        const platform::Value& extraValue) {
    if (!page) return;
    platform::Value value = platform::Value::dictionary();
    value.set("name", *page);
    value.set("referer", referer.value_or(""));
    value.set("starttime", pageStartTime);
    // Merged last, so a "name", "referer" or "starttime" in extraValue wins over the one set
    // above.
    mergeExtra(value, extraValue);
    appendEventStatType("page_start", value, {});
    // Outside the signed-in check of appendEventStatType, so the kit gets the page view even when
    // no record is queued.
    ZoStatSDK::recordPage(*page);
}

void QZStatReportManager::statPageEnd(const std::optional<std::string>& page, double pageStartTime,
                                      const platform::Value& extraValue) {
    if (!page) return;
    platform::Value value = platform::Value::dictionary();
    value.set("name", *page);
    value.set("starttime", pageStartTime);
    mergeExtra(value, extraValue);
    appendEventStatType("page_end", value, {});
}

void QZStatReportManager::statUserClickEvent(const std::optional<std::string>& event,
                                             const std::optional<std::string>& value) {
    platform::Value record = platform::Value::dictionary();
    // A click without an event name is still recorded, as "unknown", unlike a page without a name,
    // which is dropped.
    record.set("event", event.value_or("unknown"));
    record.set("value", value.value_or(""));
    appendEventStatType("click", record, {});
    ZoStatSDK::recordPropertyEvent(std::string("click"), event.value_or("unknown"), value.value_or(""));
}

void QZStatReportManager::statNoDevicePageWithArticleId(const std::string& articleId, bool isInnerClick) {
    platform::Value value = platform::Value::dictionary();
    // The id arrives as text but goes into the record as a number.
    value.set("articleid", static_cast<long long>(QZSafeDictionary::integerFromText(articleId)));
    value.set("isinnerclick", isInnerClick);
    appendEventStatType("nodevicepage", value, {});
}

void QZStatReportManager::statLocalRpcOfDid(const std::optional<std::string>& did, bool isSucceed) {
    if (!did) return;
    platform::Value value = platform::Value::dictionary();
    value.set("did", *did);
    value.set("succeed", isSucceed);
    appendEventStatType("localrpc", value, {});
}

void QZStatReportManager::statAppLaunchDAU() {
    // Remembered for statEnterBackground, which sends it with the closing event; each launch or
    // return to the foreground overwrites it.
    becomeActiveTime_.store(platform::now());
    appendEventStatType("daily_active_user", platform::Value("app_launch"), {});
}

void QZStatReportManager::statEnterForegroundDAU() {
    becomeActiveTime_.store(platform::now());
    appendEventStatType("daily_active_user", platform::Value("enter_foreground"), {});
}

void QZStatReportManager::statEnterBackground() {
    // The extra is the moment of the last activation, not a duration; it is 0 if neither a launch
    // nor a foreground event was recorded before.
    appendEventStatType("daily_active_user", platform::Value("enter_background"), platform::Value(becomeActiveTime()));
}

void QZStatReportManager::statQuickConnectTime(std::int64_t milliSec, std::uint64_t count) {
    // The count travels as the extra, beside the milliseconds in "value".
    appendSpeedoStatType("get_connection_time", milliSec, platform::Value(static_cast<unsigned long long>(count)));
}

void QZStatReportManager::statGetMyDeviceListTime(std::int64_t milliSec) {
    // The network kind comes from the reachability monitor, which nothing in
    // this program starts: its status stays unknown, which gives 0.
    appendSpeedoStatType("get_my_device_list", milliSec, platform::Value(0));
}
