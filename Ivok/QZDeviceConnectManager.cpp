/*
 * Drives a Wi-Fi provisioning run from a start method to a single end. A start method resets the
 * run's state, starts a cloud poll and a progress clock, then hands the credentials to
 * IvokConnect; its completion sets sendUdpFinished_, which lets the poll send requests. Devices in
 * the replies go through onGetNewDeviceList, which drops known ones and may start a bind, and a
 * bind in progress holds back the end. The run ends by clock, stop call or transport failure.
 * Asynchronous callbacks compare a captured run number with run_ before touching state, so
 * beginRun must come first in a start.
 */
#include "Ivok/QZDeviceConnectManager.h"

#include <algorithm>

#include "Ivok/IvokConnect.h"
#include "cloud/QZAccount.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZNetworkUtils.h"
#include "cloud/QZPassportManager.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDevice.h"
#include "devices/QZDeviceConnectLocalStorageManager.h"
#include "devices/QZDeviceListManager.h"
#include "devices/QZDeviceListRequests.h"
#include "diagnostics/QZStatReportManager.h"
#include "platform/Bundle.h"
#include "platform/Context.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/ProtectedStore.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"

// ---- the request ----------------------------------------------------------------

platform::Value QZGetNewDeviceListRequest::jsonObject() const {
    platform::Value params = platform::Value::dictionary();
    // A set but empty ssid or bssid is still sent as an empty string, whereas an empty MAC is left
    // out of the request.
    if (ssid) params.set("ssid", platform::Value(*ssid));
    if (bssid) params.set("bssid", platform::Value(platform::asciiUpper(*bssid)));
    if (deviceMac && !deviceMac->empty()) params.set("NewDeviceMac", platform::Value(platform::asciiUpper(*deviceMac)));
    return params;
}

// onMonitorTimer parses the raw reply with this same function, so the poll and the request's own
// factory agree on the response type.
QZBaseRequest::ResponseFactory QZGetNewDeviceListRequest::responseClass() const {
    return [](const QZSafeDictionary& reply) -> std::shared_ptr<QZBaseResponse> {
        return QZGetDeviceListResponse::responseWithJSONObject(reply);
    };
}

// ---- the manager --------------------------------------------------------------------

namespace {

// A missing did on either side never matches, so two devices without a did do not count as
// duplicates of each other. Letter case is ignored.
bool sameDid(const std::shared_ptr<QZDevice>& device, const std::optional<std::string>& did) {
    return device && device->did() && did && platform::equalsIgnoringCase(*device->did(), *did);
}

// Yields an empty string when there is no main bundle, so the progress message is then blank
// rather than the key.
std::string localized(const char* key) {
    auto bundle = platform::Bundle::mainBundle();
    return bundle ? bundle->localizedString(key, "") : std::string();
}

// The current account's country code; empty without an account.
std::string accountCountry() {
    auto account = QZPassportManager::sharedSingleton()->currentAccount();
    return account ? account->countryCode().value_or("") : std::string();
}

// The note is captured by value and posted from a later pass of the main queue. A caller on the
// main thread therefore finishes its own work first: by the time observers run, isStopped_ is set
// and the complete block has returned.
void postFinished(platform::Notification note) {
    note.name = QZDeviceConnectManager::kNotificationFinished;
    platform::DispatchQueue::main()->async([note] { platform::NotificationCenter::defaultCenter().post(note); });
}

}  // namespace

std::shared_ptr<QZDeviceConnectManager> QZDeviceConnectManager::sharedManager() {
    // The current Context is asked for its instance and given this lambda to build one, so the
    // manager is tied to that Context instead of to a static variable.
    return platform::Context::current()->instance<QZDeviceConnectManager>([] {
        return std::make_shared<QZDeviceConnectManager>(kManagerIdentify, QZDeviceListManager::sharedManager());
    });
}

// Without a given transport the manager makes its own. Nothing here may start a clock or a delayed
// call: weakSelf needs a shared_ptr that already owns the object, and none exists during
// construction.
QZDeviceConnectManager::QZDeviceConnectManager(std::string identify,
                                               std::shared_ptr<QZDeviceListManager> deviceListManager,
                                               std::shared_ptr<IvokConnect> connect)
    : QZManagerBase(std::move(identify)),
      ivokConnect_(connect ? std::move(connect) : std::make_shared<IvokConnect>()),
      deviceListManager_(std::move(deviceListManager)) {
    loadValidWifiPasswords();
}

QZDeviceConnectManager::~QZDeviceConnectManager() {
    // Pending delayed calls (bind retries, delayed stops) and the clocks go
    // with the manager.
    cancelTimers();
}

void QZDeviceConnectManager::cancelTimers() {
    for (const auto& timer : delayed_)
        if (timer) timer->invalidate();
    delayed_.clear();
    stopProgressClock();
    if (monitorTimer_) monitorTimer_->invalidate();
    monitorTimer_.reset();
}

// The cast is needed because shared_from_this yields the base type. Timers and callbacks hold this
// weak pointer, so they neither keep the manager alive nor touch it once it is gone.
std::weak_ptr<QZDeviceConnectManager> QZDeviceConnectManager::weakSelf() {
    return std::static_pointer_cast<QZDeviceConnectManager>(shared_from_this());
}

// Runs the work once after the delay, provided the manager still exists. The timer is kept in
// delayed_ so that cancelTimers can drop it. The end of a run does not cancel it, so the work must
// check run_, and isStopped_ where that matters, by itself.
std::shared_ptr<platform::Timer> QZDeviceConnectManager::after(double seconds,
                                                               std::function<void(QZDeviceConnectManager&)> work) {
    auto weak = weakSelf();
    // Spent timers are swept out on each call; otherwise a run that asks for the device state once
    // a second would keep growing the list.
    std::erase_if(delayed_, [](const auto& t) { return !t || !t->isValid(); });
    auto timer = platform::RunLoop::current()->addTimer(seconds, false, [weak, work](platform::Timer&) {
        if (auto self = weak.lock()) work(*self);
    });
    delayed_.push_back(timer);
    return timer;
}

std::string QZDeviceConnectManager::phoneWifiIPv4() const { return QZNetworkUtils::getDeviceIP(true); }

// ---- remembered networks ------------------------------------------------------------

void QZDeviceConnectManager::loadValidWifiPasswords() {
    // Cleared first, so a missing store or a stored value of another type leaves an empty map, not
    // stale entries.
    validWifiPasswords_.clear();
    auto store = platform::ProtectedStore::standardStore();
    if (!store) return;
    const platform::Value stored = store->objectForKey(kValidWifiPasswordsKey);
    const auto* dict = stored.asDictionary();
    if (!dict) return;
    for (const auto& [ssid, entry] : *dict) {
        // An entry that is not a dictionary is dropped.
        if (const auto* fields = entry.asDictionary()) validWifiPasswords_[ssid] = *fields;
    }
}

// The whole map is written under one key, as a dictionary from ssid to its fields, which is the
// shape loadValidWifiPasswords reads back.
void QZDeviceConnectManager::saveValidWifiPasswords() {
    auto store = platform::ProtectedStore::standardStore();
    if (!store) return;
    platform::Dictionary all;
    for (const auto& [ssid, entry] : validWifiPasswords_) all[ssid] = platform::Value(entry);
    (void)store->setObject(platform::Value(std::move(all)), kValidWifiPasswordsKey);
}

// No value means the network is unknown. A known network can still carry an empty password, when
// no run has proved one for it, so callers must check both.
std::optional<platform::Dictionary> QZDeviceConnectManager::getPasswordForWifi(const std::string& ssid) const {
    auto found = validWifiPasswords_.find(ssid);
    if (found == validWifiPasswords_.end()) return std::nullopt;
    return found->second;
}

// The names come in the map's sorted order, not by last use, and include networks whose remembered
// password is empty.
std::vector<std::string> QZDeviceConnectManager::getAllSavedWifiList() const {
    std::vector<std::string> out;
    for (const auto& [ssid, entry] : validWifiPasswords_) out.push_back(ssid);
    return out;
}

// Remembers a network, with its password only if the run proved it. For example, a first run
// without success stores the ssid with an empty password, a later success stores the password, and
// a failure after that changes nothing.
void QZDeviceConnectManager::addAndSaveValidWifi(const std::string& ssid, const std::string& bssid,
                                                 const std::string& password, bool isValid) {
    // Both names are required, so a run that could not read its BSSID leaves the remembered
    // networks as they were.
    if (ssid.empty() || bssid.empty()) return;
    const std::string kept = isValid && !password.empty() ? password : std::string();
    if (kept.empty()) {
        // A run that proved nothing never replaces a remembered password with
        // an empty one.
        auto found = validWifiPasswords_.find(ssid);
        if (found != validWifiPasswords_.end()) {
            auto old = found->second.find("password");
            // Returning here keeps the old bssid along with the old password, so an entry stays a
            // pair from one run.
            if (old != found->second.end() && old->second.asString() && !old->second.asString()->empty()) return;
        }
    }
    validWifiPasswords_[ssid] = platform::Dictionary{{"bssid", platform::Value(bssid)},
                                                     {"password", platform::Value(kept)}};
    saveValidWifiPasswords();
}

void QZDeviceConnectManager::delAndSaveValidWifi(const std::string& ssid, const std::string& password) {
    if (ssid.empty() || password.empty()) return;
    // An unknown ssid erases nothing, and the store is then not written.
    if (validWifiPasswords_.erase(ssid) == 0) return;
    saveValidWifiPasswords();
}

// ---- announcements ----------------------------------------------------------------

void QZDeviceConnectManager::disposeSucceedResponseAndNotifyUI(const QZSafeDictionary&) {
    // The reply is not used; the announcement is built from the run's count and list. Code 0 says
    // that the run came to its normal end, even with no device found, so observers must look at
    // the count.
    platform::Notification note;
    note.userInfo = platform::Value::dictionary();
    note.userInfo.set(kKeyResponseCode, platform::Value(std::int64_t(0)));
    note.userInfo.set(kKeyNewDeviceNum, platform::Value(newConnectedDeviceCount_));
    // A copy: observers never see the run's own list change under them.
    note.objects[kKeyNewDeviceList] = std::make_shared<DeviceList>(newDeviceList_);
    postFinished(std::move(note));
}

// Carries the code alone: observers must not expect the count or the device list in a failure.
void QZDeviceConnectManager::disposeFailedResponseAndNotifyUI(std::int64_t code) {
    platform::Notification note;
    note.userInfo = platform::Value::dictionary();
    note.userInfo.set(kKeyResponseCode, platform::Value(code));
    postFinished(std::move(note));
}

// ---- runs ---------------------------------------------------------------------------------

void QZDeviceConnectManager::beginRun() {
    // Raised before isStopped_ goes back to false. That flag alone would let a late reply of the
    // previous run through; the changed number keeps it out.
    ++run_;
    cancelTimers();
    sendUdpFinished_ = false;
    isAutoBinding_ = false;
    isStopped_ = false;
    bindRetryIndex_ = 0;
}

void QZDeviceConnectManager::stopProgressClock() {
    if (cnntProgressTimer_) cnntProgressTimer_->invalidate();
    cnntProgressTimer_.reset();
    // The tick count is lost here, so the connect time has to be reported before the clock is
    // stopped.
    cnntProgressTime_ = 0;
}

void QZDeviceConnectManager::reportConnectTime(bool found) {
    // Ticks become whole seconds, with the fraction cut off: 30 ticks give 7.5, kept as 7 and
    // reported as 7000.
    cnntFirstDeviceTime_ = static_cast<std::int64_t>(static_cast<double>(cnntProgressTime_) * kProgressInterval);
    QZStatReportManager::shareInstance()->statQuickConnectTime(cnntFirstDeviceTime_ * 1000, found ? 1 : 0);
}

void QZDeviceConnectManager::startProgressClock() {
    cnntProgressTime_ = 0;
    auto weak = weakSelf();
    cnntProgressTimer_ = platform::RunLoop::current()->addTimer(kProgressInterval, true, [weak](platform::Timer&) {
        if (auto self = weak.lock()) self->onCnntProgressTimer();
    });
    // The first tick comes at once, so the process block is called with progress 1/200 = 0.005
    // before the start method returns. Tick 200 reports 1.0 at 49.75 s, and tick 201 at 50 s ends
    // the run.
    onCnntProgressTimer();
}

void QZDeviceConnectManager::startDeviceConnectWithSSID(const std::string& ssid, const std::string& password,
                                                        std::int64_t userId, ProcessBlock process,
                                                        CompleteBlock complete) {
    beginRun();
    curConnectMode_ = 0;
    curSSID_ = ssid;
    // Without a BSSID the run still goes ahead, but its network will not be remembered at the end.
    curBSSID_ = QZNetworkUtils::fetchBSSID().value_or("");
    curPwd_ = password;
    processBlock_ = std::move(process);
    processBlockUAP_ = nullptr;
    completeBlock_ = std::move(complete);
    // Must come before the clock: it empties the device list, which the clock's immediate first
    // tick already passes to the process block.
    startMonitorNewDeviceList();
    startProgressClock();
    auto weak = weakSelf();
    const std::uint64_t run = run_;
    ivokConnect_->startConnectWithSSID(ssid, password, userId, accountCountry(), [weak, run](std::int64_t code) {
        auto self = weak.lock();
        if (!self || run != self->run_ || self->isStopped_) return;
        // A successful send does not end the run. It only opens the poll, and the run goes on
        // until the clock or a stop call ends it.
        if (code == 0) self->sendUdpFinished_ = true;
        else self->endAfterTransportFailure();
    });
}

void QZDeviceConnectManager::startUAPDeviceConnectWithSSID(const std::string& ssid, const std::string& bssid,
                                                           const std::string& password, const std::string& userId,
                                                           UAPProcessBlock process, CompleteBlock complete) {
    beginRun();
    curConnectMode_ = 1;
    curSSID_ = ssid;
    curBSSID_ = bssid;
    curPwd_ = password;
    processBlock_ = nullptr;
    processBlockUAP_ = std::move(process);
    completeBlock_ = std::move(complete);
    // Set before the clock starts, because the first tick already reports this message.
    uapMessage_ = localized(kMessageConfigDevice);
    // Without a usable phone address no clock or transport is started. The run goes straight to
    // its normal end, so the complete block is called before this method returns.
    if (!getDeviceIpInUAPMode()) {
        onDeviceConnectStopped();
        return;
    }
    // The phone is on the device's own access point at this moment, so the BSSID it sees is sent
    // as the new device's MAC in the poll.
    deviceMacInUAPMode_ = QZNetworkUtils::fetchBSSID().value_or("");
    startMonitorNewDeviceList();
    startProgressClock();
    auto weak = weakSelf();
    const std::uint64_t run = run_;
    ivokConnect_->startUAPConnectWithDeviceIp(
        deviceIpInUAPMode_, ssid, password, userId, accountCountry(),
        [weak, run](std::int64_t code, std::optional<std::string> did, std::optional<std::string> token) {
            auto self = weak.lock();
            // A completion after the run ended (the -4 of a stop) reports
            // nothing more: the run has reported its end already.
            if (!self || run != self->run_ || self->isStopped_) return;
            if (code != 0) {
                self->endAfterTransportFailure();
                return;
            }
            // Handing over the credentials does not open the poll in this mode; the state check
            // that follows does, once the device is connected or has left its access point.
            self->uapMessage_ = localized(kMessageConnectingWifi);
            self->checkUAPDeviceNetworkState(run);
            // Stored only when both parts are present. The entry is removed again when a bind of
            // that device succeeds.
            if (did && token) QZDeviceConnectLocalStorageManager::sharedManager()->addDid(*did, *token);
        });
}

std::optional<std::string> QZDeviceConnectManager::accessPointAddressFor(const std::string& ip) {
    // "0.0.0.0" is how the phone says it has no address: no access point.
    if (ip.empty() || ip == "0.0.0.0") return std::nullopt;
    // Only the text after the last dot is replaced, so a.b.c.57 gives a.b.c.1. The other parts are
    // not checked.
    const auto dot = ip.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    return ip.substr(0, dot) + ".1";
}

bool QZDeviceConnectManager::getDeviceIpInUAPMode() {
    auto address = accessPointAddressFor(phoneWifiIPv4());
    // On failure deviceIpInUAPMode_ keeps its previous value, so it may be used only after a true
    // result.
    if (!address) return false;
    deviceIpInUAPMode_ = *address;
    return true;
}

// Repeats itself through delayed calls until the device reports success or is gone; both open the
// cloud poll. Any other code leads to another check one second later.
void QZDeviceConnectManager::checkUAPDeviceNetworkState(std::uint64_t run) {
    auto weak = weakSelf();
    ivokConnect_->checkUAPDeviceState([weak, run](std::int64_t code) {
        auto self = weak.lock();
        if (!self || run != self->run_ || self->isStopped_) return;
        if (code == IvokConnect::kCodeSuccess) {
            self->uapMessage_ = localized(kMessageConnectedWifi);
            self->sendUdpFinished_ = true;
        } else if (code == IvokConnect::kCodeDeviceGone) {
            // The device left its access point without saying it is online:
            // the cloud poll tells whether it came online.
            self->sendUdpFinished_ = true;
        } else {
            // Not yet: ask again after a pause (the run's clock bounds it).
            self->after(kStateCheckPause, [run](QZDeviceConnectManager& m) {
                // Tested again when the pause is over, since the run may have ended in between and
                // its end leaves delayed calls in place.
                if (run == m.run_ && !m.isStopped_) m.checkUAPDeviceNetworkState(run);
            });
        }
    });
}

// Ends a run whose transport failed. Unlike onDeviceConnectStopped it remembers no network,
// reports no connect time and runs no device follow-up actions.
void QZDeviceConnectManager::endAfterTransportFailure() {
    disposeFailedResponseAndNotifyUI(-1);
    // The failure is the run's one end report: clocks and poll stop, the
    // end block runs once.
    stopProgressClock();
    stopMonitorRemoteDeviceList();
    if (curConnectMode_ == 1) ivokConnect_->stopUAPConnect();
    // Set before the complete block, which may start a new run. Setting it afterwards would mark
    // that new run as stopped.
    isStopped_ = true;
    // Called through a copy, because a run started inside the block replaces completeBlock_ while
    // the block is still executing.
    auto complete = completeBlock_;
    if (complete) complete(newDeviceList_);
}

// ---- cloud poll ---------------------------------------------------------------------------

void QZDeviceConnectManager::startMonitorNewDeviceList() {
    newConnectedDeviceCount_ = 0;
    cnntFirstDeviceTime_ = 0;
    newDeviceList_.clear();
    // The list manager's own refresh on discovery is switched off for the time of the poll;
    // stopMonitorRemoteDeviceList switches it back on, so the two calls belong together.
    if (deviceListManager_) deviceListManager_->setIsRefreshWhenFoundNewBonjourDevice(false);
    auto weak = weakSelf();
    monitorTimer_ = platform::RunLoop::current()->addTimer(kMonitorInterval, true, [weak](platform::Timer&) {
        if (auto self = weak.lock()) self->onMonitorTimer();
    });
}

void QZDeviceConnectManager::stopMonitorRemoteDeviceList() {
    if (monitorTimer_) monitorTimer_->invalidate();
    monitorTimer_.reset();
    if (deviceListManager_) deviceListManager_->setIsRefreshWhenFoundNewBonjourDevice(true);
}

void QZDeviceConnectManager::onMonitorTimer() {
    // The timer ticks from the start of the run, but nothing is asked until the transport is done.
    // If that happens at 7 s, the first request goes out with the tick at 10 s.
    if (!sendUdpFinished_) return;
    auto request = std::make_shared<QZGetNewDeviceListRequest>();
    request->ssid = curSSID_;
    request->bssid = curBSSID_;
    // Smart config leaves the MAC unset, as it has no device access point to read one from.
    if (curConnectMode_ == 1) request->deviceMac = deviceMacInUAPMode_;
    auto weak = weakSelf();
    const std::uint64_t run = run_;
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [weak, run](const QZSafeDictionary& reply) {
            auto self = weak.lock();
            if (!self || run != self->run_ || self->isStopped_) return;
            auto response = QZGetDeviceListResponse::responseWithJSONObject(reply);
            DeviceList devices;
            // Any other code leaves the list empty, so the reply changes nothing. A failed request
            // is ignored as well, and the next tick asks again.
            if (response->code() == 0) {
                for (const auto& record : response->result()) {
                    if (!record) continue;
                    if (auto device = QZDevFactory::deviceFromModelId(record->model().value_or(""), record))
                        devices.push_back(device);
                }
            }
            self->onGetNewDeviceList(devices);
        },
        [](const platform::Error&) {});
}

void QZDeviceConnectManager::reportProgress() {
    // Each start method sets the block of its own mode and clears the other, so the mode and the
    // block in use always belong together.
    if (curConnectMode_ == 1) {
        if (processBlockUAP_) processBlockUAP_(newDeviceList_, uapMessage_, progress());
    } else if (processBlock_) {
        processBlock_(newDeviceList_, progress());
    }
}

void QZDeviceConnectManager::onGetNewDeviceList(const DeviceList& devices) {
    for (const auto& device : devices) {
        if (!device) continue;
        // The cloud can name the same device in several polls. Comparing with the run's list,
        // which grows inside this loop, also catches a device listed twice in one reply.
        if (std::any_of(newDeviceList_.begin(), newDeviceList_.end(),
                        [&](const auto& known) { return sameDid(known, device->did()); }))
            continue;
        if (deviceListManager_) deviceListManager_->addNewConnectedDevice(device->did());
        ++newConnectedDeviceCount_;
        reportProgress();
        device->setIsNew(true);
        // Smart config drops the stored did as soon as the device is found; in access-point mode
        // it stays until a bind succeeds.
        if (curConnectMode_ == 0 && device->did()) QZDeviceConnectLocalStorageManager::sharedManager()->delDid(*device->did());
        if (device->isNeedAutoBindAfterDiscovery() && !device->adminFlag()) autoBind(device);
        newDeviceList_.push_back(device);
        // Only the first device sets the connect time. onDeviceConnectStopped reports one only for
        // an empty list, so the two reports exclude each other.
        if (newDeviceList_.size() == 1) reportConnectTime(true);
    }
}

void QZDeviceConnectManager::autoBind(const std::shared_ptr<QZDevice>& device) {
    if (!device) return;
    // Stays true through the pauses between attempts, so that neither the clock nor a stop call
    // ends the run while a retry is due.
    isAutoBinding_ = true;
    auto weak = weakSelf();
    const std::uint64_t run = run_;
    // The callback is handed to the device itself, so a strong pointer in it could make the device
    // keep itself alive.
    std::weak_ptr<QZDevice> weakDevice = device;
    device->bindWithCallback([weak, run, weakDevice](bool finished, std::int64_t result, const platform::Value&) {
        auto self = weak.lock();
        if (!self || run != self->run_) return;
        // Only the end of a bind counts: progress reports carry the seconds
        // left, not a result.
        if (!finished) return;
        auto device = weakDevice.lock();
        if (result == QZDevice::kBindResultBound) {
            if (device && device->did()) QZDeviceConnectLocalStorageManager::sharedManager()->delDid(*device->did());
            self->isAutoBinding_ = false;
            return;
        }
        // The count belongs to the run, not to one device, and beginRun resets it. Values 0 to 9
        // lead to a retry; the eleventh failure sees 10 and gives up.
        const auto before = self->bindRetryIndex_++;
        if (before >= kMaxBindRetries || !device) {
            self->isAutoBinding_ = false;
            return;
        }
        // The retry holds the device strongly, so it survives the half-second pause.
        self->after(kBindRetryDelay, [run, device](QZDeviceConnectManager& m) {
            if (run == m.run_) m.autoBind(device);
        });
    });
}

// ---- clock and end ------------------------------------------------------------------------

void QZDeviceConnectManager::onCnntProgressTimer() {
    if (isStopped_) return;
    ++cnntProgressTime_;
    if (cnntProgressTime_ > kProgressTicks) {
        // With a bind in progress the clock keeps ticking without reporting progress, and looks
        // again every 0.25 s until the bind is over.
        if (!isAutoBinding_) onDeviceConnectStopped();
        return;
    }
    reportProgress();
}

void QZDeviceConnectManager::stopDeviceConnect() { stop(false); }
void QZDeviceConnectManager::stopUAPDeviceConnect() { stop(true); }

void QZDeviceConnectManager::stop(bool accessPointMode) {
    // A stop during a bind is put off and tried again every second. The run number keeps a
    // postponed stop from ending a later run.
    if (isAutoBinding_) {
        const std::uint64_t run = run_;
        after(kStopRetryDelay, [run, accessPointMode](QZDeviceConnectManager& m) {
            if (run == m.run_) m.stop(accessPointMode);
        });
        return;
    }
    // A second stop, or one postponed until the clock had already ended the run, must not announce
    // the end twice.
    if (isStopped_) return;
    if (accessPointMode) ivokConnect_->stopUAPConnect();
    else ivokConnect_->stopConnect();
    onDeviceConnectStopped();
}

void QZDeviceConnectManager::onDeviceConnectStopped() {
    // Comes before stopProgressClock, which sets the tick count used here to zero.
    if (newDeviceList_.empty()) reportConnectTime(false);
    stopProgressClock();
    stopMonitorRemoteDeviceList();
    // A device that came online is the proof that the password was right; without one the password
    // is treated as unproven.
    addAndSaveValidWifi(curSSID_, curBSSID_, curPwd_, !newDeviceList_.empty());
    if (curConnectMode_ == 1) ivokConnect_->stopUAPConnect();
    disposeSucceedResponseAndNotifyUI(QZSafeDictionary());
    // As in endAfterTransportFailure, the flag precedes the complete block so that a run started
    // from it stays active.
    isStopped_ = true;
    auto complete = completeBlock_;
    if (complete) complete(newDeviceList_);
    // The loop walks a copy, so an action that starts a new run, and so empties newDeviceList_,
    // does not break the iteration.
    const DeviceList devices = newDeviceList_;
    for (const auto& device : devices) device->postActionOfSucceedConnect();
}
