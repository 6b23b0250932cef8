// The device's cloud operations: bind and delete, rename, share cancel,
// version and upgrade, location report, show mode, power timers, sub-devices
// and property subscriptions.

#include "cloud/QZAccount.h"
#include "cloud/QZLocationManager.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZPassportManager.h"
#include "cloud/QZPlistCacheEngine.h"
#include "devices/QZDataDeviceTimer.h"
#include "devices/QZDevice.h"
#include "devices/QZDeviceBindManager.h"
#include "devices/QZDeviceInfoRequests.h"
#include "devices/QZDeviceListRequests.h"
#include "devices/QZDeviceShare.h"
#include "devices/QZDeviceSubscribeManager.h"
#include "devices/QZLocalDeviceList.h"
#include "devices/QZLocalRpcChannel.h"
#include "devices/QZSceneRequests.h"
#include "platform/DeviceFacts.h"
#include "platform/Files.h"
#include "platform/KeyedArchiver.h"

using platform::Value;

namespace {

// Wraps a code taken from a reply or from the location lookup. Errors of the exchange itself keep
// their own domain and pass through engineFailure.
platform::Error remoteError(std::int64_t code) {
    return platform::Error(QZNetworkEngine::kRemoteErrorDomain, code);
}

// Callers may pass an empty failure block. A missing error means the answer was not acceptable but
// gave no code worth passing on.
void fail(const QZDeviceCloudFailure& failure, std::optional<platform::Error> error) {
    if (failure) failure(error);
}

QZNetworkEngine::Failure engineFailure(QZDeviceCloudFailure failure) {
    return [failure](const platform::Error& error) { fail(failure, error); };
}

// Copies the device's identity and token as they are at the time of the call. The name stays
// unset, which changeName then fills in.
std::shared_ptr<QZDataDeviceInfoUpdateCmd> commandOf(const QZDevice& device, const char* type) {
    auto command = std::make_shared<QZDataDeviceInfoUpdateCmd>();
    command->cmdType = std::string(type);
    command->pid = device.pid();
    command->did = device.did();
    command->token = device.token();
    command->model = device.model();
    return command;
}

// Rename and unbind: success only for code 0 and a first result of 1; a reply
// without results is a failure with no error.
void sendInfoUpdate(const std::shared_ptr<QZDataDeviceInfoUpdateCmd>& command,
                    std::function<void(const std::shared_ptr<QZDeviceInfoUpdateResponse>&)> onSuccess,
                    QZDeviceCloudFailure failure) {
    // One request carries one command, so firstErrorCode is the result of that command. onSuccess
    // is called without a test and must not be empty.
    auto request = std::make_shared<QZDeviceInfoUpdateRequest>();
    request->commandList.push_back(command);
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [onSuccess, failure](const QZSafeDictionary& reply) {
            auto response = QZDeviceInfoUpdateResponse::responseWithJSONObject(reply);
            // An absent first result compares unequal to 1, so a reply with code 0 and no results
            // takes the failure path.
            if (response->code() == 0 && response->firstErrorCode() == 1) onSuccess(response);
            else fail(failure, std::nullopt);
        },
        engineFailure(failure));
}

// Null scenes and scenes that do not read as timers are skipped, so the result can be shorter than
// the input and positions need not match.
std::vector<std::shared_ptr<QZDataDeviceTimer>> timersOf(const std::vector<std::shared_ptr<QZDataSceneNew>>& scenes) {
    std::vector<std::shared_ptr<QZDataDeviceTimer>> timers;
    for (const auto& scene : scenes) {
        if (!scene) continue;
        if (auto timer = QZDataDeviceTimer::timerFromData(scene->jsonObject())) timers.push_back(std::move(timer));
    }
    return timers;
}

// Saving and restoring must agree on this name. The did "abc" gives "timerList_abc", and a missing
// did gives "timerList_(null)".
std::string timerListName(const std::optional<std::string>& did) { return "timerList_" + did.value_or("(null)"); }

}  // namespace

// Drops the current managers and creates none; the getters make new ones on demand. It also
// forgets the callback of a custom bind.
void QZDevice::buildManagers() {
    std::shared_ptr<QZLocalRpcChannel> oldRpc;
    std::shared_ptr<QZDeviceBindManager> oldBind;
    {
        // The pointers are moved out under the lock and released after it. Destroying a manager
        // runs its own clean-up, which should not happen while other threads wait on this mutex.
        std::lock_guard<std::mutex> lock(managersMutex_);
        oldRpc = std::move(localDeviceRPCManager_);
        oldBind = std::move(deviceBindManager_);
        localDeviceRPCManager_ = nullptr;
        deviceBindManager_ = nullptr;
    }
    rare_.set(&Rare::customBindCallbackBlock, QZDeviceBindCallback());
    // The old managers (if this was their last owner) go here, outside the lock.
}

std::shared_ptr<QZLocalRpcChannel> QZDevice::localDeviceRPCManager() const {
    // The lock covers both the test and the creation, so two threads asking at once share one
    // channel. If make gives null, the next call tries again.
    std::lock_guard<std::mutex> lock(managersMutex_);
    if (!localDeviceRPCManager_) {
        localDeviceRPCManager_ = QZLocalRpcChannel::make(kLocalRpcManagerIdentify);
    }
    return localDeviceRPCManager_;
}

bool QZDevice::hasLocalDeviceRPCManager() const {
    // Looks without creating, unlike localDeviceRPCManager, so a caller can find out whether a
    // channel exists without opening one.
    std::lock_guard<std::mutex> lock(managersMutex_);
    return localDeviceRPCManager_ != nullptr;
}

std::shared_ptr<QZDeviceBindManager> QZDevice::deviceBindManager() const {
    std::lock_guard<std::mutex> lock(managersMutex_);
    if (!deviceBindManager_) {
        deviceBindManager_ = QZDeviceBindManager::initWithManagerIdentify(kBindManagerIdentify);
        // A device that no shared_ptr owns yet gives null here, and the manager is then left
        // without a device; bindWithCallback and deleteWithComplete supply it again. The cast is
        // needed because this getter is const while the manager takes a non-const device.
        if (auto self = std::const_pointer_cast<QZDataBase>(weak_from_this().lock())) {
            deviceBindManager_->setDevice(std::static_pointer_cast<QZDevice>(self));
        }
    }
    return deviceBindManager_;
}

// Removes the binding with a "del" command sent straight to the network engine, without the bind
// manager that deleteWithComplete uses. The captured self keeps the device alive until the reply,
// and the admin flag is cleared before the success block runs.
void QZDevice::unbindWithSuccess(QZDeviceResponseSuccess success, QZDeviceCloudFailure failure) {
    auto self = sharedDevice();
    sendInfoUpdate(
        commandOf(*this, QZDataDeviceInfoUpdateCmd::kCmdDelDevice),
        [self, success](const std::shared_ptr<QZDeviceInfoUpdateResponse>& response) {
            self->setAdminFlag(false);
            if (success) success(response);
        },
        std::move(failure));
}

// The local name changes once the cloud has accepted the new one, so a failed rename leaves the
// old name in place. The rename notification follows the success block.
void QZDevice::changeName(const std::string& newName, QZDeviceResponseSuccess success, QZDeviceCloudFailure failure) {
    auto self = sharedDevice();
    auto command = commandOf(*this, QZDataDeviceInfoUpdateCmd::kCmdModDevice);
    command->name = newName;
    sendInfoUpdate(
        command,
        [self, newName, success](const std::shared_ptr<QZDeviceInfoUpdateResponse>& response) {
            self->setName(newName);
            if (success) success(response);
            self->sendDeviceControllSucceedNotificationWithType(kControllTypeRename);
        },
        std::move(failure));
}

void QZDevice::cancelShareWithSuccess(QZDeviceResponseSuccess success, QZDeviceCloudFailure failure) {
    auto self = sharedDevice();
    auto request = std::make_shared<QZDeviceShareCancelRequest>();
    request->pid = pid();
    request->did = did();
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [self, success, failure](const QZSafeDictionary& reply) {
            auto response = QZDeviceShareCancelResponse::responseWithJSONObject(reply);
            // A reply without its "ret" did not say the share ended.
            if (!response->hasRet) return fail(failure, std::nullopt);
            // Here 0 means success, whereas the bind, location and information update replies use
            // 1. Any other value is passed on as the error's code.
            if (response->ret != 0) return fail(failure, remoteError(response->ret));
            self->sendDeviceControllSucceedNotificationWithType(kControllTypeCancelShare);
            if (success) success(response);
        },
        engineFailure(failure));
}

void QZDevice::getVersionWithSuccess(QZDeviceResponseSuccess success, QZDeviceCloudFailure failure) {
    auto self = sharedDevice();
    auto request = std::make_shared<QZDeviceVerRequest>();
    request->did = did();
    request->pid = pid();
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [self, success, failure](const QZSafeDictionary& reply) {
            auto response = QZDeviceVerResponse::responseWithJSONObject(reply);
            // A reply marked as frequent fails like one with a bad code, and the stored version
            // stays as it was. Neither case hands an error to the failure block.
            if (response->code() != 0 || response->frequent()) return fail(failure, std::nullopt);
            self->setVersion(response->curVersion);
            if (success) success(response);
        },
        engineFailure(failure));
}

void QZDevice::upgradeWithSuccess(QZDeviceSuccessBlock success, QZDeviceCloudFailure failure) {
    auto request = std::make_shared<QZDeviceUpgradeRequest>();
    request->did = did();
    request->pid = pid();
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [success, failure](const QZSafeDictionary& reply) {
            // Only a reply that carries its result is an accepted upgrade.
            const bool ok = reply.integerOfNumberForKey(QZBaseResponse::kCodeKey).value_or(0) == 0 &&
                            reply.objectForKey(QZBaseResponse::kResultKey) &&
                            !reply.objectForKey(QZBaseResponse::kResultKey)->isNull();
            // A missing code counts as 0, so the result decides: an empty reply fails, and so does
            // code 0 with a null result. Nothing on the device object changes, which is why no
            // reference to it is captured.
            if (!ok) return fail(failure, std::nullopt);
            if (success) success(reply);
        },
        engineFailure(failure));
}

// Runs two steps in a row, the location lookup and then the cloud report, and a failure in either
// ends in the same failure block. The bind manager calls it with both blocks empty.
void QZDevice::reportCurrentGPSWithSuccess(std::function<void(const QZDevicePlacemark&)> success,
                                           QZDeviceCloudFailure failure) {
    // Copied now because the lookup answers later and its closure does not hold the device.
    auto didText = did();
    QZLocationManager::sharedInstance()->requestCurrentLocationAndPlaceMarkWithSuccess(
        [didText, success, failure](const QZLocationResult& result) {
            // A fix without its placemark has no address to report.
            if (!result.placemark) return fail(failure, std::nullopt);
            QZDevicePlacemark placemark;
            placemark.longitude = result.location.longitude;
            placemark.latitude = result.location.latitude;
            placemark.addressDictionary = platform::Value(result.placemark->addressDictionary);
            auto request = std::make_shared<QZReportGpsRequest>();
            request->did = didText;
            request->longitude = placemark.longitude;
            request->latitude = placemark.latitude;
            // Address parts the placemark lacks stay absent in the request; one missing part does
            // not stop the report.
            const auto& address = placemark.addressDictionary;
            request->countryCode = address.getString("CountryCode");
            request->adminArea = address.getString("State");
            request->locality = address.getString("City");
            request->subLocality = address.getString("SubLocality");
            request->thoroughfare = address.getString("Street");
            // The language is the first of the user's preferred ones and is left unset when the
            // platform facts or the list are not available.
            if (auto facts = platform::DeviceFacts::shared()) {
                auto languages = facts->preferredLanguages();
                if (!languages.empty()) request->language = languages.front();
            }
            QZNetworkEngine::sharedInstance()->sendRequest(
                request,
                [placemark, success, failure](const QZSafeDictionary& reply) {
                    auto response = QZReportGpsResponse::responseWithJSONObject(reply);
                    // Success is "ret" 1, and the success block then receives the placemark that
                    // was sent, not the reply.
                    if (response->ret != 1) return fail(failure, remoteError(response->ret));
                    if (success) success(placemark);
                },
                engineFailure(failure));
        },
        [failure](std::int64_t code) { fail(failure, remoteError(code)); });
}

// Asks the cloud to change the mode and updates the device through the one-argument setShowMode
// after the reply confirms it.
void QZDevice::setShowMode(std::int64_t mode, QZDeviceSuccessBlock success, QZDeviceCloudFailure failure) {
    auto self = sharedDevice();
    auto request = std::make_shared<QZSetDeviceShowModeRequest>();
    request->did = did();
    request->showMode = mode;
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [self, mode, success, failure](const QZSafeDictionary& reply) {
            const auto code = reply.objectForKey(QZBaseResponse::kCodeKey, QZSafeDictionary::Kind::Number);
            const auto result = reply.objectForKey(QZBaseResponse::kResultKey, QZSafeDictionary::Kind::Number);
            // The fallbacks are picked to fail: an unreadable code becomes -1, which is not 0, and
            // an unreadable result becomes 0, which is not 1.
            const bool ok = code && result && code->asDoubleOrBool().value_or(-1) == 0 &&
                            result->asDoubleOrBool().value_or(0) == 1;
            if (!ok) return fail(failure, std::nullopt);
            self->setShowMode(mode);
            if (success) success(reply);
        },
        engineFailure(failure));
}

void QZDevice::getTimerListWithIdentify(const std::string& identify, QZDeviceTimerListSuccess success,
                                        QZDeviceCloudFailure failure) {
    auto request = std::make_shared<QZGetDeviceSceneNewRequest>();
    request->identify = identify;
    request->did = did();
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [success, failure](const QZSafeDictionary& reply) {
            auto response = QZGetDeviceSceneNewResponse::responseWithJSONObject(reply);
            // A reply with code 0 but no scenes fails as well, and the error then carries code 0,
            // so the failure block must not read 0 as success.
            if (response->code() != 0 || !response->scenes) return fail(failure, remoteError(response->code()));
            if (success) success(timersOf(*response->scenes));
        },
        engineFailure(failure));
}

void QZDevice::getTimerGroupListWithIdentify(const std::string& identify, QZDeviceTimerGroupSuccess success,
                                             QZDeviceCloudFailure failure) {
    auto self = sharedDevice();
    auto request = std::make_shared<QZGetDeviceSceneNewGroupRequest>();
    request->identify = identify;
    request->did = did();
    request->incGrp = 1;
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [self, success, failure](const QZSafeDictionary& reply) {
            auto response = QZGetDeviceSceneNewGroupResponse::responseWithJSONObject(reply);
            // With code 0 the result must also be a dictionary; a plain list would not hold
            // groups. As with the ungrouped list, that failure carries an error with code 0.
            const bool isGroups = reply.dictionaryForKey(QZBaseResponse::kResultKey).has_value();
            if (response->code() != 0 || !isGroups) return fail(failure, remoteError(response->code()));
            std::vector<std::vector<std::shared_ptr<QZDataDeviceTimer>>> groups;
            // Both lists point to the same timer objects. The second exists because the device
            // stores them by their base type, and a vector of derived pointers does not convert to
            // one of base pointers.
            std::vector<std::vector<std::shared_ptr<QZDataBase>>> stored;
            for (const auto& group : response->scenesGroup) {
                groups.push_back(timersOf(group));
                // Copied element by element right after the group was read, so groups and stored
                // keep the same order.
                stored.emplace_back(groups.back().begin(), groups.back().end());
            }
            self->setPowerTimerGroupList(std::move(stored));
            if (success) success(groups);
        },
        engineFailure(failure));
}

// Asks under the did as identify and leaves a single flat list in powerTimerList, whether or not
// the device supports groups. The list is stored before the success block runs, so the block may
// read it from the device.
void QZDevice::getTimerListWithSuccess(QZDeviceTimerListSuccess success, QZDeviceCloudFailure failure) {
    auto self = sharedDevice();
    const std::string identify = did().value_or("");
    if (isSupportGroup()) {
        getTimerGroupListWithIdentify(
            identify,
            [self, success](const std::vector<std::vector<std::shared_ptr<QZDataDeviceTimer>>>& groups) {
                // The caller of the timer list gets timers, one list, with groups
                // too (the grouped list stays in powerTimerGroupList and comes
                // from getTimerGroupListWithIdentify): a list of lists would
                // give it no timer it could read.
                std::vector<std::shared_ptr<QZDataDeviceTimer>> flat;
                // Group order is kept: groups {a, b} and {c} give a, b, c.
                for (const auto& group : groups) flat.insert(flat.end(), group.begin(), group.end());
                self->setPowerTimerList(std::vector<std::shared_ptr<QZDataBase>>(flat.begin(), flat.end()));
                if (success) success(flat);
            },
            std::move(failure));
        return;
    }
    getTimerListWithIdentify(
        identify,
        [self, success](const std::vector<std::shared_ptr<QZDataDeviceTimer>>& timers) {
            self->setPowerTimerList(std::vector<std::shared_ptr<QZDataBase>>(timers.begin(), timers.end()));
            if (success) success(timers);
        },
        std::move(failure));
}

// Sends a timer to the cloud as a scene and fills in the caller's timer from the reply. The scene
// is built from a working copy, so a failed edit leaves the caller's timer unchanged.
void QZDevice::editTimer(const std::shared_ptr<QZDataDeviceTimer>& timer, QZDeviceResponseSuccess success,
                         QZDeviceCloudFailure failure) {
    // Fails at once, before anything is sent, so the failure block can run inside this call.
    if (!timer) return fail(failure, std::nullopt);
    auto scene = std::make_shared<QZDataSceneNew>();
    scene->us_id = timer->timerId;
    // A timer without its own identify is filed under the did, which is what
    // the device's timer list asks for; otherwise a new timer never lists.
    scene->identify = timer->identify ? timer->identify : did();
    // A timer without a name takes the device's name.
    scene->name = timer->name ? timer->name : name();
    scene->st_id = std::string(QZDataSceneNew::kTimerSceneType);
    scene->authed = std::vector<std::string>{did().value_or("")};
    scene->did = did();

    // The shift of time zone and the methods set below belong to the request alone. Made on the
    // original, the shift would move the times the user sees, and would do so again with each
    // further edit.
    auto copy = timer->copy();
    copy->changeTimeToBeijingZone();
    const Value& methods = powerMethod();
    // Entries in the device's power methods take the place of the timer's own. A key that is
    // missing leaves the timer's value as it was.
    if (methods.isDictionary()) {
        if (auto v = methods.getString("onMethod")) copy->onMethod = v;
        if (auto v = methods.getString("offMethod")) copy->offMethod = v;
        if (const auto* v = methods.find("offParam")) {
            // Parameters are kept as a list inside the timer: a list is taken whole, a single
            // value such as "on" becomes ["on"], and null changes nothing.
            if (const auto* l = v->asList()) copy->offParam = *l;
            else if (!v->isNull()) copy->offParam = platform::List{*v};
        }
        if (const auto* v = methods.find("onParam")) {
            if (const auto* l = v->asList()) copy->onParam = *l;
            else if (!v->isNull()) copy->onParam = platform::List{*v};
        }
    }
    // Turns the inner list into the form that is sent: ["on"] goes out as "on", ["on", 500] stays
    // a list, and so does an empty one. An absent list gives no value, and its key is then left
    // out.
    auto param = [](const std::optional<platform::List>& list) -> std::optional<Value> {
        if (!list) return std::nullopt;
        if (list->size() == 1) return (*list)[0];
        return Value(*list);
    };
    QZSafeDictionary setting;
    setting.setObject(Value(copy->isEnabled), "enable_timer");
    // The schedule strings come from the copy, after the change of zone, so they are in Beijing
    // time. The argument picks the power-on or the power-off time.
    setting.setObject(Value(copy->getCrontabStringOfPowerOn(true)), "on_time");
    setting.setObject(Value(copy->isOnOpen), "enable_timer_on");
    setting.setObject(Value(copy->getCrontabStringOfPowerOn(false)), "off_time");
    setting.setObject(Value(copy->isOffOpen), "enable_timer_off");
    // Methods and parameters that are still unset are omitted, while the five schedule keys above
    // are always sent.
    if (copy->onMethod) setting.setObject(Value(*copy->onMethod), "on_method");
    if (copy->offMethod) setting.setObject(Value(*copy->offMethod), "off_method");
    if (auto v = param(copy->onParam)) setting.setObject(*v, "on_param");
    if (auto v = param(copy->offParam)) setting.setObject(*v, "off_param");
    scene->setting = std::move(setting);

    auto request = std::make_shared<QZEditDeviceSceneNewRequest>();
    request->scene = scene;
    auto self = sharedDevice();
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [self, timer, success, failure](const QZSafeDictionary& reply) {
            auto response = QZEditDeviceSceneNewResponse::responseWithJSONObject(reply);
            if (response->code() != 0) return fail(failure, remoteError(response->code()));
            // Without the stored scene's id the edit is not known to have
            // been kept, and the timer keeps its id.
            if (!response->hasUsId) return fail(failure, std::nullopt);
            // Written to the timer the caller passed in, so a later edit or delete of that object
            // refers to the scene the cloud stored.
            timer->timerId = response->usId;
            timer->status = response->status;
            if (success) success(response);
        },
        engineFailure(failure));
}

void QZDevice::deleteTimerId(std::int64_t timerId, QZDeviceResponseSuccess success, QZDeviceCloudFailure failure) {
    auto request = std::make_shared<QZDeleteDeviceSceneNewRequest>();
    request->us_id = timerId;
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [success, failure](const QZSafeDictionary& reply) {
            auto response = QZDeleteDeviceSceneNewResponse::responseWithJSONObject(reply);
            // Code 0 is not enough; the reply must also confirm the deletion in its result.
            // Without that the error carries code 0. The timer lists kept on the device are not
            // changed here.
            if (response->code() != 0 || !response->result) return fail(failure, remoteError(response->code()));
            if (success) success(response);
        },
        engineFailure(failure));
}

void QZDevice::setTimerList(const std::vector<std::shared_ptr<QZDataDeviceTimer>>&, QZDeviceResponseSuccess,
                            QZDeviceCloudFailure failure) {
    fail(failure, std::nullopt);
}

// Hands over the records of the reply as they are and stores nothing on the device.
void QZDevice::getSubDeviceListWithSuccess(QZDeviceRecordsSuccess success, QZDeviceCloudFailure failure) {
    auto request = std::make_shared<QZGetSubDeviceListRequest>();
    // Without a signed-in account the request goes out with no user id set here.
    if (auto account = QZPassportManager::sharedSingleton()->currentAccount()) request->setUid(account->userId());
    request->setDids(std::vector<std::string>{did().value_or("")});
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [success, failure](const QZSafeDictionary& reply) {
            auto response = QZGetDeviceListResponse::responseWithJSONObject(reply);
            // Both parts must hold: code 0 with a missing message, or with any text other than
            // exactly "ok", is a failure.
            if (response->code() != 0 || response->message() != std::optional<std::string>("ok"))
                return fail(failure, std::nullopt);
            if (success) success(response->result());
        },
        engineFailure(failure));
}

// Unbinds through the bind manager, whose single completion block is replaced by this one.
void QZDevice::deleteWithComplete(std::function<void(std::int64_t)> complete) {
    std::weak_ptr<QZDevice> weak = weakDevice();
    // The block is stored in a manager that this device owns, so it holds the device weakly; a
    // strong reference would keep the two alive through each other. If the device is gone when the
    // answer comes, complete is not called.
    deviceBindManager()->unbindDevice(sharedDevice(), [weak, complete](std::int64_t result) {
        auto self = weak.lock();
        if (!self) return;
        // On success the admin flag, the notification and the removal from the local list come
        // first, so complete sees the finished state. Other results are passed on with no change
        // to the device.
        if (result == 1) {
            self->setAdminFlag(false);
            self->sendDeviceControllSucceedNotificationWithType(kControllTypeDelete);
            if (auto lan = QZLocalDeviceList::current()) lan->removeDevice(self->did());
        }
        if (complete) complete(result);
    });
}

// ---- bind ------------------------------------------------------------------------

void QZDevice::bindWithCallback(QZDeviceBindCallback callback) {
    // The device owns the manager and the manager stores these blocks, so they capture the device
    // weakly to avoid a cycle.
    std::weak_ptr<QZDevice> weak = weakDevice();
    // Pattern 0 is the polling bind with progress, pattern 1 the bind without check, which reports
    // once at the end, and other values go to customBindImplementation.
    if (deviceBindPattern_ == 0) {
        auto manager = deviceBindManager();
        // Set again on each bind because the manager may have been created while the device had no
        // shared owner, and would then have no device to send.
        manager->setDevice(sharedDevice());
        manager->bindWithProcess(
            [weak, callback](std::int64_t left) {
                if (auto self = weak.lock()) self->notifyBindProcess(false, left, Value(), callback);
            },
            [weak, callback](std::int64_t result) {
                if (auto self = weak.lock()) self->notifyBindProcess(true, result, Value(), callback);
            });
    } else if (deviceBindPattern_ == 1) {
        auto manager = deviceBindManager();
        manager->setDevice(sharedDevice());
        manager->bindWithoutCheckWithComplete([weak, callback](std::int64_t result) {
            if (auto self = weak.lock()) self->notifyBindProcess(true, result, Value(), callback);
        });
    } else {
        // Stored before the custom code starts, since that code may report through
        // notifyCustomBindProcess before it returns.
        rare_.set(&Rare::customBindCallbackBlock, callback);
        customBindImplementation(callback);
    }
}

// For the polling bind the outcome, -4, comes through the callback given to bindWithCallback, not
// from this call.
void QZDevice::cancelBind() { deviceBindManager()->cancelBind(); }

void QZDevice::notifyBindProcess(bool finished, std::int64_t ret, const Value& info,
                                 const QZDeviceBindCallback& callback) {
    // The finished flag has to be tested along with the code: during polling ret is the number of
    // turns left, and turn 29 reports 30 - 29 = 1, which would otherwise look like a successful
    // bind.
    if (finished && ret == 1) {
        setAdminFlag(true);
        sendDeviceControllSucceedNotificationWithType(kControllTypeBind);
    }
    if (callback) callback(finished, ret, info);
}

void QZDevice::notifyCustomBindProcess(bool finished, std::int64_t ret, const Value& info) {
    auto callback = rare_.get().customBindCallbackBlock;
    // Taken out before it is called, so a callback that starts another custom bind keeps the newly
    // stored one. With none stored the method returns, and the admin flag is not touched.
    rare_.set(&Rare::customBindCallbackBlock, QZDeviceBindCallback());
    if (!callback) return;
    notifyBindProcess(finished, ret, info, callback);
}

// ---- subscriptions ---------------------------------------------------------------

void QZDevice::subscribe(std::int64_t expire, std::function<void(bool)> completion) {
    // The first subscription needs the device and its list of properties; renewing and ending it
    // below go by the did alone.
    QZDeviceSubscribeManager::sharedInstance()->subscribe(sharedDevice(), propertiesForSubscription(), expire,
                                                          std::move(completion));
}

void QZDevice::subscribeAgain(std::function<void(bool)> completion) {
    QZDeviceSubscribeManager::sharedInstance()->subscribeAgain(did().value_or(""), std::move(completion));
}

void QZDevice::unsubscribe(std::function<void(bool)> completion) {
    QZDeviceSubscribeManager::sharedInstance()->unsubscribe(did().value_or(""), std::move(completion));
}

// ---- timer-list cache -------------------------------------------------------------

void QZDevice::saveTimerList() {
    // A did that contains a path separator, for example, would make a name outside the cache's own
    // files, and the save is then skipped without notice.
    const std::string name = timerListName(did());
    // The did comes from the cloud or the network: it must be a plain file name.
    if (!platform::files::checkFileName(name).ok()) return;
    platform::List records;
    for (const auto& entry : powerTimerList()) {
        // The list is typed by the base class, so entries of another type are left out of the
        // cache.
        if (auto timer = std::dynamic_pointer_cast<QZDataDeviceTimer>(entry))
            records.push_back(platform::KeyedArchiver::encodeObject(*timer));
    }
    // No completion block is given, so the caller does not learn when the write ends or whether it
    // worked.
    QZPlistCacheEngine::sharedEngine()->asyncSave(Value(std::move(records)), name, nullptr);
}

// Loads what saveTimerList wrote and puts it in powerTimerList before calling finish.
void QZDevice::restoreTimerListWithFinish(std::function<void(const std::optional<Value>&)> finish) {
    const std::string name = timerListName(did());
    if (!platform::files::checkFileName(name).ok()) {
        // With an unusable name, finish runs inside this call; otherwise it waits for the load.
        if (finish) finish(std::nullopt);
        return;
    }
    auto self = sharedDevice();
    QZPlistCacheEngine::sharedEngine()->asyncLoadFromFile(name, [self, finish](std::optional<Value> loaded) {
        // With nothing loaded, or something other than a list, the current timers stay. An empty
        // list does replace them with none.
        if (loaded && loaded->isList()) {
            std::vector<std::shared_ptr<QZDataBase>> timers;
            for (const auto& record : *loaded->asList()) {
                // A record that does not decode as a timer is skipped, and the rest are still
                // restored.
                if (auto timer = platform::KeyedUnarchiver::decodeObjectOfClass<QZDataDeviceTimer>(record))
                    timers.push_back(std::move(timer));
            }
            self->setPowerTimerList(std::move(timers));
        }
        // Called whether or not the timers were replaced. It receives the archived records as
        // loaded, so a caller that wants timer objects reads them from powerTimerList.
        if (finish) finish(loaded);
    });
}
