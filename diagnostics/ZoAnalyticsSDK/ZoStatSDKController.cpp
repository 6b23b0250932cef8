/*
 * Records events as points in a local store and decides when they and the captured requests are
 * uploaded. Points enter through setPointWithKey; a commit, set off by the policy, a return to the
 * foreground, a timer or the caller, hands pending points to the uploader. Its answer reaches the
 * two DidFinish methods, which clear or restore the carried items on the main queue. Captured
 * requests have their own timer and are held back by limits that earlier replies left in the
 * preferences. mutex_ guards the controller's fields and is not held during calls to the store or
 * uploader.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDKController.h"
#include "platform/Context.h"

#include <cmath>

#include "diagnostics/ZoAnalyticsSDK/ZoANetRequestModel.h"
#include "diagnostics/ZoAnalyticsSDK/ZoAPointStore.h"
#include "diagnostics/ZoAnalyticsSDK/ZoAURLIntercept.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCrashController.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatNetHandle.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatPreferenceUtil.h"
#include "platform/ApplicationNotifications.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/NetworkFacts.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

namespace {

constexpr const char* kLogTag = "ZoStatSDK";

// Gives the log a readable reply even when the value has no JSON form.
std::string replyText(const platform::Value& content) {
    auto json = content.toJson();
    return json ? *json : content.debugDescription();
}

}  // namespace

// ---- the shared controller

std::shared_ptr<ZoStatSDKController> ZoStatSDKController::shareZoStatSDKSingletion() {
    return platform::Context::current()->instance<ZoStatSDKController>([] { return create(); });
}

std::shared_ptr<ZoStatSDKController> ZoStatSDKController::create(
    std::shared_ptr<ZoAPointStore> store, std::shared_ptr<ZoAPointUpload> uploader) {
    auto controller = std::shared_ptr<ZoStatSDKController>(
        new ZoStatSDKController(store ? std::move(store) : ZoAPointStore::shareSingletion(),
                                uploader ? std::move(uploader) : ZoAPointUpload::shareSingletion()));
    // init() must run after the shared pointer owns the object: inside the constructor
    // weak_from_this() is still empty, and the observers registered there would never reach the
    // controller.
    controller->init();
    return controller;
}

ZoStatSDKController::ZoStatSDKController(std::shared_ptr<ZoAPointStore> store,
                                         std::shared_ptr<ZoAPointUpload> uploader)
    : objLocalPoint_(std::move(store)), objMakePackage_(std::move(uploader)) {}

ZoStatSDKController::~ZoStatSDKController() {
    if (captureProtocol_) platform::UrlProtocol::unregisterClass(captureProtocol_);
    // The observers were added under this same address, so one call removes both of them.
    platform::NotificationCenter::defaultCenter().removeObserver(static_cast<const void*>(this));
    cancelTimers();
}

void ZoStatSDKController::init() {
    registerNotifyCenter();
    {
        // The lock covers just the assignment. mutex_ is not recursive, so code holding it must
        // not call getSendType() or any other method that locks it.
        std::lock_guard lock(mutex_);
        nSendType_ = kPolicyOnStart;
    }
    objLocalPoint_->load();
    const double session = setBeginTimeWithKey(kSessionName);
    std::lock_guard lock(mutex_);
    nSession_ = session;
}

void ZoStatSDKController::registerNotifyCenter() {
    auto& center = platform::NotificationCenter::defaultCenter();
    // The handlers hold a weak pointer, so the notification centre doesn't keep the controller
    // alive, and a notification arriving during its destruction does nothing.
    const std::weak_ptr<ZoStatSDKController> weak = weak_from_this();
    center.addObserver(this, platform::kApplicationWillEnterForegroundNotification, nullptr, nullptr,
                       [weak](const platform::Notification&) {
                           if (auto self = weak.lock()) self->doAppWillEnterForeground();
                       });
    center.addObserver(this, platform::kApplicationDidEnterBackgroundNotification, nullptr, nullptr,
                       [weak](const platform::Notification&) {
                           if (auto self = weak.lock()) self->doAppDidEnterBackground();
                       });
}

// ---- sessions

void ZoStatSDKController::doAppWillEnterForeground() {
    // The load is requested before the commit, and the new session begins after it. The point of
    // the session that ended in the background was recorded without an upload, so under policies 0
    // and 1 this commit is its first chance to go out.
    objLocalPoint_->load();
    const std::int32_t policy = getSendType();
    if (policy == kPolicyOnStart || policy == kPolicyOnRecord) commit();
    const double session = setBeginTimeWithKey(kSessionName);
    std::lock_guard lock(mutex_);
    nSession_ = session;
}

void ZoStatSDKController::doAppDidEnterBackground() {
    // The session is closed before the save so that its point is part of what is saved. Upload
    // flag 0 keeps the policy from starting a post while the application leaves the screen.
    setEndTimeWithKey(kSessionName, ZoAPointLocalModel::kSession, 0);
    objLocalPoint_->save();
}

double ZoStatSDKController::getSessionValue() const {
    std::lock_guard lock(mutex_);
    return nSession_;
}

double ZoStatSDKController::setBeginTimeWithKey(const std::string& name) {
    return objLocalPoint_->beginTime(name);
}

bool ZoStatSDKController::setEndTimeWithKey(const std::string& name, std::int32_t type,
                                            std::int32_t upload) {
    // Without a matching begin the store has no span to give, and no point is recorded. Otherwise
    // the span becomes the point's value.
    auto span = objLocalPoint_->endTime(name);
    if (!span) return false;
    platform::Value param;
    // A session point also carries the network type as it is at the end of the session, not at its
    // start.
    if (type == ZoAPointLocalModel::kSession) {
        param = platform::Value::dictionary();
        param.set(kSessionEnvKey, ZoStatCoreParam::getNetType());
    }
    return setPointWithKey(name, *span, std::nullopt, type, upload, param);
}

// ---- settings

void ZoStatSDKController::setSendInterval(double seconds) {
    std::lock_guard lock(mutex_);
    // The fraction is cut off: 90.7 becomes 90, and 0.9 becomes 0, for which sendPointTask starts
    // no timer. A running timer keeps its old period until sendPointTask runs again, so set the
    // interval before choosing the periodic policy.
    nSendInterval_ = static_cast<std::int32_t>(seconds);
}

std::int32_t ZoStatSDKController::getSendInterval() const {
    std::lock_guard lock(mutex_);
    return nSendInterval_;
}

std::int32_t ZoStatSDKController::getSendType() const {
    std::lock_guard lock(mutex_);
    return nSendType_;
}

void ZoStatSDKController::setChannel(std::optional<std::string> channel) {
    ZoStatCoreParam::setChannel(std::move(channel));
}

void ZoStatSDKController::setSendType(std::int32_t type) {
    {
        std::lock_guard lock(mutex_);
        nSendType_ = type;
    }
    // When the version is new, analyticsBasePoint has already committed, whatever the policy. The
    // next line therefore commits only if it did not, which avoids two posts in a row at start.
    const bool recorded = analyticsBasePoint();
    if (!recorded && type == kPolicyOnStart) commit();
    // Both timers are dropped first, so leaving the periodic policy stops the point timer. The
    // request timer is started again under every policy, including the manual one.
    cancelTimers();
    if (type == kPolicyPeriodic) sendPointTask();
    sendNetRequestTask();
}

// ---- points

bool ZoStatSDKController::setPointWithKey(const std::string& key, ZoAPointLocalModel::Object value,
                                          const std::optional<std::string>& category,
                                          std::int32_t type, std::int32_t upload,
                                          const platform::Value& param) {
    if (key.empty()) return false;
    ZoAPointLocalModel point;
    point.setStrKey(key);
    point.setObjValue(std::move(value));
    point.setDicParam(param);
    point.setStrCategory(category);
    point.setNPointType(type);
    point.setNUploadType(upload);
    point.setNTime(platform::now());
    point.setNSendFlag(0);
    // The point is added before the policy is asked, so that an upload it triggers can include it.
    objLocalPoint_->addPoint(std::move(point));
    if (upload == 1) checkAndCommit();
    return true;
}

bool ZoStatSDKController::setNetworkWithURL(const std::string& url, double start, double time,
                                            std::int64_t stateCode, const std::string& desc) {
    std::optional<std::string> recordedURL = url;
    // iNetworkDelegate() has released the lock by the time the delegate is called, so the delegate
    // may call back into the controller. The shared pointer keeps it alive for the call. With no
    // delegate, or one already gone, the URL is recorded unchanged.
    if (auto delegate = iNetworkDelegate()) recordedURL = delegate->zostatAnalyticsNetwork(url);
    if (!recordedURL || recordedURL->empty()) return false;
    ZoANetRequestModel record;
    record.setStrURL(*recordedURL);
    record.setStrNetType(ZoStatCoreParam::getNetType());
    record.setNStart(start);
    record.setNCost(time);
    record.setNStateCode(stateCode);
    record.setStrDesc(desc);
    // The lookup uses the URL the delegate answered with, not the requested one. A failed lookup
    // is stored as an empty text and does not drop the record.
    record.setStrDNS(ZoStatNetHandle::getIPAddressByHostName(*recordedURL).value_or(""));
    record.setNFlow(0);
    record.setNFlowStatus(0);
    record.setNRID(0);
    record.setNFirstTimeByte(0);
    objLocalPoint_->addNetPoint(std::move(record));
    return true;
}

void ZoStatSDKController::enableAnalyticsNetwork(
    bool enabled, std::weak_ptr<ZoAAnalyticsNetworkDelegate> delegate) {
    std::shared_ptr<platform::UrlProtocol> registered;
    std::shared_ptr<platform::UrlProtocol> unregistered;
    {
        std::lock_guard lock(mutex_);
        networkEnabled_ = enabled;
        iNetworkDelegate_ = std::move(delegate);
        // Enabling twice keeps the protocol already registered and replaces only the delegate, so
        // one request isn't captured by two protocols. The protocol gets a weak pointer because
        // the controller owns it.
        if (enabled && !captureProtocol_) {
            captureProtocol_ = std::make_shared<ZoAURLIntercept::Protocol>(weak_from_this());
            registered = captureProtocol_;
        } else if (!enabled) {
            unregistered = std::exchange(captureProtocol_, nullptr);
        }
    }
    // Registration happens after the lock is released, so the platform's own work on its protocols
    // never runs with mutex_ held.
    if (registered) platform::UrlProtocol::registerClass(registered);
    if (unregistered) platform::UrlProtocol::unregisterClass(unregistered);
}

bool ZoStatSDKController::isAnalyticsNetworkEnabled() const {
    std::lock_guard lock(mutex_);
    return networkEnabled_;
}

std::shared_ptr<ZoAAnalyticsNetworkDelegate> ZoStatSDKController::iNetworkDelegate() const {
    std::lock_guard lock(mutex_);
    return iNetworkDelegate_.lock();
}

void ZoStatSDKController::setINetworkDelegate(std::weak_ptr<ZoAAnalyticsNetworkDelegate> delegate) {
    std::lock_guard lock(mutex_);
    iNetworkDelegate_ = std::move(delegate);
}

// ---- basic facts

bool ZoStatSDKController::recordBasicFact(const std::string& key, const std::string& value) {
    // Upload flag 0 matters here: with 1, the on-record policy would commit after each fact,
    // whereas analyticsBasePoint commits once for the whole group.
    return setPointWithKey(key, platform::Value(value), std::nullopt, ZoAPointLocalModel::kBasicFact, 0);
}

bool ZoStatSDKController::analyticsBasePoint() {
    const auto stored = ZoStatPreferenceUtil::getStringWithKey(kAppVersionKey);
    const std::string current = ZoStatCoreParam::getAppVersion();
    // There are three cases. With "1.0" stored and "1.0" running, nothing is recorded and the
    // answer is false. With "1.0" stored and "1.1" running, a single upgrade fact is recorded.
    // With nothing or an empty text stored, the installation counts as new and the six device
    // facts are recorded. The last two cases store the running version, so the next call answers
    // false.
    if (stored && !stored->empty()) {
        if (*stored == current) return false;
        ZoStatPreferenceUtil::setKeyStringValue(kAppVersionKey, current);
        recordBasicFact("upgrade", "1");
    } else {
        ZoStatPreferenceUtil::setKeyStringValue(kAppVersionKey, current);
        recordBasicFact("model", ZoStatCoreParam::getDeviceModel());
        recordBasicFact("OS", ZoStatCoreParam::getDevicePlatform());
        recordBasicFact("IMEI", ZoStatCoreParam::getDeviceIMEI());
        recordBasicFact("operator", ZoStatCoreParam::getOperate());
        recordBasicFact("new", "1");
        recordBasicFact("locale", ZoStatCoreParam::getSystemLanguage());
    }
    commit();
    return true;
}

// ---- commits

void ZoStatSDKController::checkAndCommit() {
    // Only the two on-record policies react to a single point. Under the others it stays in the
    // store until a start, a timer or an explicit commit takes it.
    switch (getSendType()) {
        case kPolicyOnRecord:
            commit();
            break;
        case kPolicyOnRecordWithWiFi:
            if (platform::NetworkFacts::shared()->localWiFiStatus() !=
                platform::NetworkFacts::ReachabilityStatus::NotReachable) {
                commit();
            }
            break;
        default:
            break;
    }
}

void ZoStatSDKController::commit() {
    auto points = objLocalPoint_->getSendPoint();
    // The uploader gets a weak pointer to its delegate, so a post under way doesn't prolong the
    // controller's life.
    objMakePackage_->sendPoint(std::move(points), weak_from_this());
    const auto& crash = ZoStatCrashController::shareSingletion();
    // A crash report in synchronous mode has no trigger of its own here; it goes out along with
    // every commit of points.
    if (crash->isSyncUpload()) crash->uploadCrashReport();
}

void ZoStatSDKController::postDebugNotification(const platform::Value& content) {
    if (ZoStatCoreParam::isDistribution()) return;
    platform::NotificationCenter::defaultCenter().post(kDebugNotification, nullptr, content);
}

void ZoStatSDKController::sendPointDidFinish(ZoAPointUpload&, std::int32_t state,
                                             const platform::Value& content,
                                             const std::vector<ZoAPointLocalModel>& points) {
    platform::log::info(kLogTag, "point(" + std::to_string(state) + ") " + replyText(content));
    const std::weak_ptr<ZoStatSDKController> weak = weak_from_this();
    // The reply and the points are copied into the block because it runs later, when the caller's
    // references may be gone. If the controller has died by then, the store is neither cleaned nor
    // restored.
    platform::DispatchQueue::main()->async([weak, state, content, points] {
        auto self = weak.lock();
        if (!self) return;
        // What a failed post carried waits for the next commit.
        if (state == 0) self->objLocalPoint_->cleanSendPoint(points);
        else self->objLocalPoint_->restoreSendPoint(points);
        self->postDebugNotification(content);
    });
}

void ZoStatSDKController::commitNetRequestList() {
    const double now = platform::now();
    const double ban = ZoStatPreferenceUtil::getDoubleWithKey(kNetworkBanTimeKey);
    // The ban is an absolute time on the clock of platform::now(): with a ban until 1000, a call
    // at 999 stops and one at 1000 goes on. A stored 0 means no ban.
    if (ban > 0 && now < ban) return;
    const std::int32_t sample = ZoStatPreferenceUtil::getIntWithKey(kNetworkSampleKey);
    // A sample value below 1 skips the draw and lets every call through. One draw decides for the
    // whole list, not for each record.
    if (sample >= 1) {
        std::function<std::int32_t()> draw;
        {
            std::lock_guard lock(mutex_);
            // The function is copied under the lock and called outside it, so a draw that uses the
            // controller cannot deadlock.
            draw = sampleDraw_;
        }
        const std::int32_t drawn =
            draw ? draw() : static_cast<std::int32_t>(platform::randomUniform(kSampleScale));
        if (!sampleAdmits(sample, drawn)) return;
    }
    // The store is asked for its records only after the ban and the sample check, so a call they
    // turn away leaves the list untouched.
    auto records = objLocalPoint_->getNetRequestList();
    if (!records.empty()) {
        objMakePackage_->sendNetRequest(std::move(records), weak_from_this());
        return;
    }
    const double last = ZoStatPreferenceUtil::getDoubleWithKey(kNetworkUploadTimeKey);
    // An upload without records still brings a reply, and with it fresh limits, but at most once a
    // day. With the last one at 100000, a call at 186399 returns and one at 186400 sends. The time
    // is written before sending, so a failed attempt also waits the full day.
    if (now - last < kEmptyNetUploadSpacing) return;
    ZoStatPreferenceUtil::setKeyDoubleValue(kNetworkUploadTimeKey, now);
    objMakePackage_->sendNetRequest({}, weak_from_this());
}

bool ZoStatSDKController::sampleAdmits(std::int32_t sample, std::int32_t draw) {
    // With a sample of 2500, a draw of 2500 passes and 2501 does not.
    return sample < 1 || draw <= sample;
}

void ZoStatSDKController::sendNetRequestDidFinish(ZoAPointUpload&, std::int32_t state,
                                                  const platform::Value& content,
                                                  const std::vector<ZoANetRequestModel>& records) {
    platform::log::info(kLogTag, "net(" + std::to_string(state) + ") " + replyText(content));
    const std::weak_ptr<ZoStatSDKController> weak = weak_from_this();
    platform::DispatchQueue::main()->async([weak, state, content, records] {
        auto self = weak.lock();
        if (!self) return;
        if (state == 0) {
            self->objLocalPoint_->cleanNetRequest(records);
            // Each limit is taken on its own: a field that is missing or not a number leaves the
            // stored preference as it was, while a 0 switches off that sample or ban. Limits are
            // read only from a successful reply.
            if (content.isDictionary() && !content.empty()) {
                if (auto v = content.find(kReplySampleRate); v && v->isNumber()) {
                    ZoStatPreferenceUtil::setKeyIntValue(kNetworkSampleKey,
                                                         static_cast<std::int32_t>(v->asInt().value_or(0)));
                }
                // A new delay does not change the running timer; it counts from the next
                // sendNetRequestTask, which setSendType calls.
                if (auto v = content.find(kReplyDelay); v && v->isNumber()) {
                    ZoStatPreferenceUtil::setKeyIntValue(kNetworkDelayKey,
                                                         static_cast<std::int32_t>(v->asInt().value_or(0)));
                }
                if (auto v = content.find(kReplyBanTime); v && v->isNumber()) {
                    ZoStatPreferenceUtil::setKeyDoubleValue(kNetworkBanTimeKey, v->asDouble().value_or(0));
                }
            }
        } else {
            self->objLocalPoint_->restoreNetRequest(records);
        }
        self->postDebugNotification(content);
    });
}

// ---- timers

double ZoStatSDKController::networkPeriodForDelay(std::int64_t delayMs) {
    if (delayMs >= kMinNetworkDelayMs && delayMs <= kMaxNetworkDelayMs) {
        // The integer division drops the odd milliseconds: 61999 gives 61 s and the upper limit
        // 604800999 gives 604800 s, exactly seven days. A delay never stored reads as out of range
        // and gets the default.
        return static_cast<double>(delayMs / 1000);
    }
    return kDefaultNetworkPeriodSeconds;
}

void ZoStatSDKController::cancelTimers() {
    std::shared_ptr<platform::Timer> point;
    std::shared_ptr<platform::Timer> net;
    {
        std::lock_guard lock(mutex_);
        // The timers are taken out under the lock and invalidated after it, so a second caller
        // finds null and nothing foreign runs while mutex_ is held.
        point = std::move(pointTimer_);
        net = std::move(netRequestTimer_);
        pointTimer_ = nullptr;
        netRequestTimer_ = nullptr;
    }
    if (point) point->invalidate();
    if (net) net->invalidate();
}

void ZoStatSDKController::sendPointTask() {
    const double period = getSendInterval();
    // A period under one second would make the timer spin; no timer then.
    if (period < 1) return;
    const std::weak_ptr<ZoStatSDKController> weak = weak_from_this();
    // The repeating timer holds only a weak pointer; a strong one would form a cycle, since the
    // controller owns the timer.
    auto timer = platform::RunLoop::main()->addTimer(period, true, [weak](platform::Timer&) {
        if (auto self = weak.lock()) self->commit();
    });
    std::shared_ptr<platform::Timer> old;
    {
        std::lock_guard lock(mutex_);
        // The new timer takes the old one's place in one step, and the old one is then stopped, so
        // calling this twice doesn't leave two timers committing.
        old = std::exchange(pointTimer_, timer);
    }
    if (old) old->invalidate();
}

void ZoStatSDKController::sendNetRequestTask() {
    const double period =
        networkPeriodForDelay(ZoStatPreferenceUtil::getIntWithKey(kNetworkDelayKey));
    const std::weak_ptr<ZoStatSDKController> weak = weak_from_this();
    auto timer = platform::RunLoop::main()->addTimer(period, true, [weak](platform::Timer&) {
        if (auto self = weak.lock()) self->commitNetRequestList();
    });
    std::shared_ptr<platform::Timer> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(netRequestTimer_, timer);
    }
    if (old) old->invalidate();
}

bool ZoStatSDKController::hasPointTimer() const {
    std::lock_guard lock(mutex_);
    // A timer may have been invalidated while the field still points to it, so both are checked.
    return pointTimer_ && pointTimer_->isValid();
}

bool ZoStatSDKController::hasNetRequestTimer() const {
    std::lock_guard lock(mutex_);
    return netRequestTimer_ && netRequestTimer_->isValid();
}

double ZoStatSDKController::pointTimerPeriod() const {
    std::lock_guard lock(mutex_);
    return pointTimer_ && pointTimer_->isValid() ? pointTimer_->interval() : 0;
}

double ZoStatSDKController::netRequestTimerPeriod() const {
    std::lock_guard lock(mutex_);
    return netRequestTimer_ && netRequestTimer_->isValid() ? netRequestTimer_->interval() : 0;
}

void ZoStatSDKController::setSampleDrawForTesting(std::function<std::int32_t()> draw) {
    std::lock_guard lock(mutex_);
    sampleDraw_ = std::move(draw);
}
