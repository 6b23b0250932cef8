/*
 * Fills a device from a cloud record, derives its working state from those fields, and sends
 * commands to the real device. Initialising is separate from construction: the fields come first,
 * by copy or by move, then deriveFromFields computes version, type, location, switch state and
 * defaults and builds the managers. Commands leave by two routes: sendRPC picks the local network
 * or the cloud by the current location, while sendPayload, used by the status and power commands,
 * hands over to the transport object. Reply blocks hold the device weakly, so a pending command
 * does not keep it alive.
 */
#include "devices/QZDevice.h"

#include <cctype>

#include "cloud/QZAccount.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZPassportManager.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDeviceBindManager.h"
#include "devices/QZDeviceLightManager.h"
#include "devices/QZDeviceRPCRequest.h"
#include "devices/QZIvokDevice.h"
#include "devices/QZLocalRpcChannel.h"
#include "diagnostics/QZStatReportManager.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

namespace {

// The key doubles as the text when there is no main bundle, so callers get something to show in
// either case.
std::string localized(const char* key) {
    auto bundle = platform::Bundle::mainBundle();
    return bundle ? bundle->localizedString(key, key) : std::string(key);
}

bool hasText(const std::optional<std::string>& s) { return s && !s->empty(); }

// The switched-on state that a "prop" value gives: its "on" entry read as a
// boolean when it is a dictionary that has one; YES in every other case,
// also for an "on" entry that has no boolean reading (null, a list, ...).
bool isOpenFromProp(const platform::Value& prop) {
    const auto* on = prop.isDictionary() ? prop.find("on") : nullptr;
    if (!on) return true;
    return on->boolValue().value_or(true);
}

// Answers null both for a missing key and for an extra that is not a dictionary, so callers test
// one pointer only.
const platform::Value* extraEntry(const platform::Value& extra, const char* key) {
    return extra.isDictionary() ? extra.find(key) : nullptr;
}

}  // namespace

QZDevice::~QZDevice() = default;

std::shared_ptr<QZDevice> QZDevice::create(const std::shared_ptr<QZDataDevice>& data) {
    return create<QZDevice>(data);
}

// A null record leaves the fields as they are, such as a model set beforehand, and the derived
// values are still computed. A field added to the record class must also be copied here, or it is
// lost whenever the record is shared; the move in initWithRecord takes the whole record at once.
void QZDevice::initWithData(const std::shared_ptr<QZDataDevice>& data) {
    if (data) {
        setDid(data->did());
        setToken(data->token());
        setLongitude(data->longitude());
        setLatitude(data->latitude());
        setName(data->name());
        setModel(data->model());
        setParent_id(data->parent_id());
        setParent_model(data->parent_model());
        setPid(data->pid());
        setIsOnline(data->isOnline());
        setAdminFlag(data->adminFlag());
        setShareFlag(data->shareFlag());
        setResetFlag(data->resetFlag());
        setProp(data->prop());
        setLocalip(data->localip());
        setOwner(data->owner());
        setExtra(data->extra());
        setShowMode(data->showMode());
        setDesc(data->desc());
        setSsid(data->ssid());
        setBssid(data->bssid());
        setMac(data->mac());
        setMethod(data->method());
        setRssi(data->rssi());
        setPermitLevel(data->permitLevel());
    }
    deriveFromFields(data != nullptr);
}

void QZDevice::initWithRecord(std::shared_ptr<QZDataDevice>&& record) {
    if (record.get() == this) {
        // The record is this device's own fields, read into it already.
        record.reset();
        deriveFromFields(true);
        return;
    }
    // A record that someone else still holds must not be emptied under them, so it is copied field
    // by field. A null record takes this path too.
    if (!record || record.use_count() != 1) {
        initWithData(record);
        return;
    }
    // Nobody else holds the record: its texts and values move over.
    const std::shared_ptr<QZDataDevice> taken = std::move(record);
    // Only the record part of this object is assigned; the members that QZDevice itself adds are
    // set by deriveFromFields next. The emptied record lives until this method returns.
    static_cast<QZDataDevice&>(*this) = std::move(*taken);
    deriveFromFields(true);
}

// Run again by each initialisation, it puts the settings below back to their defaults, so values
// set earlier by hand do not survive. It calls an overridable method and therefore needs a fully
// constructed object, which is why it does not belong in a constructor.
void QZDevice::deriveFromFields(bool fromRecord) {
    if (fromRecord) {
        const auto* fw = extraEntry(extra(), "fw_version");
        const auto* mcu = extraEntry(extra(), "mcu_version");
        // Both parts must be non-empty texts: "1.4.0" and "0017" give "1.4.0.0017". With either
        // one missing, version_ keeps its former value.
        if (fw && mcu && fw->asString() && mcu->asString() && !fw->asString()->empty() &&
            !mcu->asString()->empty()) {
            version_ = *fw->asString() + "." + *mcu->asString();
        }

        const auto* platformNumber = extraEntry(extra(), "platform");
        platform_ = platformNumber && platformNumber->isNumber() ? platformNumber->asIntOrBool().value_or(0) : 0;
    }

    deviceType_ = getDeviceType();
    // The fallback is written into the name field itself, so from here on it cannot be told apart
    // from a name the record brought.
    if (!hasText(name())) setName(defaultName());

    location_ = kLocationCloud;
    // A device neither owned nor shared is not tied to the account, so it is reached over the
    // local network; either flag is enough for the cloud.
    if (!adminFlag() && !shareFlag()) location_ = kLocationLocal;

    isOpen_ = isOpenFromProp(prop());

    deviceBindPattern_ = 1;
    isNeedAutoBindAfterDiscovery_ = false;
    isCanBeShared_ = true;
    isCanBeDeleted_ = true;
    isCanBeRenamed_ = true;
    deviceConnectPattern_ = 0;
    firmwareVersionType_ = 2;
    lightType_ = 1;
    isCanControlWhenOffline_ = false;
    // Needs a record: without one the device is not read-only, whatever the permit level holds.
    isShareReadonly_ = fromRecord && (permitLevel() & kPermitReadOnlyBit) != 0;
    btBindStyle_ = 0;

    // Comes last, when the fields and the derived values are all in place.
    buildManagers();
}


std::string QZDevice::guideImageNameOfOnline(bool online) const {
    return online ? "device_guide_unknown_on" : "device_guide_unknown_off";
}

std::string QZDevice::defaultName() const { return localized(kTextOthers); }

std::string QZDevice::quickConnectGuideVideoUrl() const {
    return "http://" + QZNetworkEngine::webHomeHost() + "/faq.html";
}

// Being offline outranks the switch state: a device last seen switched on still answers
// kStatusOffline once it is not online.
std::int64_t QZDevice::getStatus() const {
    if (!isOnline()) return kStatusOffline;
    return isOpen_ ? kStatusOn : kStatusOff;
}

std::string QZDevice::getOnlineStatusDescription() const { return localized(kTextOnline); }
std::string QZDevice::getOfflineStatusDescription() const { return localized(kTextOffline); }
std::string QZDevice::getUnbindStatusDescription() const { return localized(kTextLocal); }

// The empty text lets getStatusDescription append the result without a check; a sharer without a
// nickname is not mentioned.
std::string QZDevice::getShareStatusDescription() const {
    if (!shareFlag() || !owner() || !hasText(owner()->nickname())) return "";
    return localized(kTextSharedFrom) + *owner()->nickname();
}

std::string QZDevice::getStatusDescription() const {
    // A description from the record replaces the whole text, including the part that names the
    // sharer.
    if (hasText(desc())) return *desc();
    std::string text;
    if (adminFlag() || shareFlag()) {
        text = isOnline() ? getOnlineStatusDescription() : getOfflineStatusDescription();
    } else {
        text = getUnbindStatusDescription();
    }
    return text + getShareStatusDescription();
}

bool QZDevice::isShowConnectButton() const { return !adminFlag() && !shareFlag(); }

bool QZDevice::isShownInQuickConnectList() const {
    auto c = category();
    // Keeps the shift below within the mask; shifting by a negative or too large amount is
    // undefined.
    if (c < 0 || c > 7) return false;
    // 0x43 is binary 01000011, so bits 0, 1 and 6 are set and just those categories are shown.
    // Category 6 gives 0x43 >> 6 = 1, shown; category 2 gives 0x10, whose lowest bit is 0, not
    // shown.
    return ((0x43 >> c) & 1) != 0;
}

bool QZDevice::isSameWithDevice(const std::shared_ptr<QZDataDevice>& other) const {
    if (!other) return false;
    // Compares letter case too, unlike the did check in QZDevFactory::takeTokenFromHello.
    return did() == other->did();
}

// True when there are no trailing digits to strip: "a.b.v" is a base model, "a.b.v2" is not. A
// model made only of digits, or none at all, counts as base.
bool QZDevice::isBaseModel() const {
    std::string m = model().value_or("");
    return m == QZDevFactory::getModelBaseFromModel(m);
}

std::string QZDevice::resetPageUrlWithBase(const std::string& base) const {
    auto account = QZPassportManager::sharedSingleton()->currentAccount();
    std::string url;
    if (account && account->isLoginChina()) {
        url = "http://" + base;
    } else {
        std::string country = account ? account->countryCode().value_or("") : "";
        if (country.empty()) country = "sg";
        url = "http://" + country + "." + base;
    }
    if (hasText(model())) url += *model();
    return url;
}

std::string QZDevice::normalResetPageUrl() const {
    return resetPageUrlWithBase(QZNetworkEngine::webHomeHost() + "/device/reset?model=");
}

std::string QZDevice::safeModeResetPageUrl() const {
    return resetPageUrlWithBase(QZNetworkEngine::webHomeHost() + "/device/safemode?model=");
}

std::string QZDevice::lightStatusAfterReset() const { return localized(kTextLightAfterReset); }

std::optional<std::string> QZDevice::lightDescriptionOfConnectStatus(std::int64_t connectStatus) const {
    return QZDeviceLightManager::getLightStatusOfConnectStatus(connectStatus, firmwareVersionType_, lightType_);
}

std::optional<platform::Value> QZDevice::connectFaqOfConnectStatus(std::int64_t connectStatus) const {
    return QZDeviceLightManager::getDeviceConnectFaqOfConnectStatus(connectStatus, firmwareVersionType_);
}

// Reverses the byte order while adding colons: "0123456789ab" gives "AB:89:67:45:23:01". Fewer
// than 12 characters give none, characters after the twelfth are ignored, and the digits are not
// checked.
std::optional<std::string> QZDevice::macString2ColonSprMacString(const std::string& mac) {
    if (mac.size() < 12) return std::nullopt;
    const std::string upper = platform::asciiUpper(mac.substr(0, 12));
    std::string out;
    for (int pair = 5; pair >= 0; --pair) {
        if (!out.empty()) out += ':';
        out += upper.substr(static_cast<std::size_t>(pair) * 2, 2);
    }
    return out;
}

void QZDevice::sendDeviceControllSucceedNotificationWithType(std::int64_t type) {
    // Observers tell devices apart by the id in the info dictionary, so without one nothing is
    // posted.
    if (!did()) return;
    platform::Value info = platform::Value::dictionary();
    info.set(kNotificationKeyDeviceId, *did());
    info.set(kNotificationKeyDeviceControllType, type);
    platform::NotificationCenter::defaultCenter().post(kNotificationDeviceControllSucceed, nullptr, std::move(info));
}

void QZDevice::saveStatus(const platform::Value& status) {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    if (!defaults) return;
    // A null status is not written, so the one saved before stays; a failed write is only logged
    // and the caller is not told.
    if (!status.isNull()) {
        if (auto saved = defaults->setObject(status, kStatusKeyPrefix + did().value_or("(null)")); !saved) {
            platform::log::warning("QZDevice", "The device status could not be stored: " +
                                                   saved.error().localizedDescription());
        }
    }
    defaults->synchronize();
}

platform::Value QZDevice::restoreStatus() const {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    if (!defaults) return {};
    // Must build the key exactly as saveStatus does. Devices without a did share the single
    // "(null)" entry.
    return defaults->objectForKey(kStatusKeyPrefix + did().value_or("(null)"));
}

std::string QZDevice::description() const {
    auto text = [](const std::optional<std::string>& s) { return s ? *s : std::string("(none)"); };
    return "<QZDevice did=" + text(did()) + " model=" + text(model()) + " name=" + text(name()) +
           " online=" + (isOnline() ? "YES" : "NO") + " location=" + std::to_string(location_) +
           " type=" + std::to_string(deviceType_) + " localip=" + text(localip()) + ">";
}

// ---- commands ---------------------------------------------------------------

void QZDevice::sendRPC(const std::shared_ptr<QZDeviceRPCRequest>& request, QZDeviceSuccessBlock success,
                       QZDeviceFailureBlock failure) {
    if (!request) return;
    // Stamped before the route is chosen, so local and cloud commands both carry the time of
    // sending.
    request->setRequestTime(platform::now());
    if (location_ == kLocationLocal) {
        // The reply may come after the device is gone. The caller's blocks run even then; the
        // location change and the statistics are skipped.
        std::weak_ptr<QZDevice> weakSelf = weakDevice();
        std::string didText = did().value_or("");
        QZLocalRpcChannel::Finish finish = [weakSelf, didText, success,
                                            failure](const QZLocalRpcChannel::Reply& reply) {
            const std::int64_t code = reply.code;
            auto self = weakSelf.lock();
            if (code != 0) {
                if (failure) failure(platform::Error(QZIvokDevice::kLocalErrorDomain, code));
                if (self) {
                    // One local failure moves later commands to the cloud. The failed command is
                    // not sent again here; the caller has just been told through its failure
                    // block.
                    self->setLocation(kLocationCloud);
                    QZStatReportManager::shareInstance()->statLocalRpcOfDid(didText, false);
                }
            } else {
                // A success without a message still hands the caller a dictionary, an empty one.
                if (success) success(reply.message.value_or(QZSafeDictionary()));
                if (self) QZStatReportManager::shareInstance()->statLocalRpcOfDid(didText, true);
            }
        };
        // Without a local network side nothing answers: the command fails as
        // one that no device answered.
        if (auto channel = localDeviceRPCManager())
            channel->sendLocalRequest(localip().value_or(""), token().value_or(""), request,
                                      std::move(finish));
        else
            finish(QZLocalRpcChannel::Reply{});
    } else if (location_ == kLocationCloud) {
        QZIvokDevice::sendThroughCloud(request, std::move(success), std::move(failure));
    }
}

void QZDevice::sendPayload(const platform::Value& payload, QZDeviceSuccessBlock success,
                           QZDeviceFailureBlock failure) {
    // Without a transport the caller hears a failure instead of nothing.
    if (!iotDevice_) {
        if (failure) failure(platform::Error(kNoTransportErrorDomain, kNoTransportErrorCode));
        return;
    }
    // The route is fixed by the transport object, not by location_, which only sendRPC looks at.
    iotDevice_->sendPayload(payload, std::move(success), std::move(failure));
}

std::int64_t QZDevice::getRPCNonce() const { return QZNetworkEngine::sharedInstance()->getRPCNonce(); }

void QZDevice::getStatusWithSuccess(QZDeviceSuccessBlock success, QZDeviceFailureBlock failure) {
    // This request is not what gets sent. It records the id, payload and time of the query, and
    // travels with the reply so that the parser and the caller can see what was asked.
    auto request = std::make_shared<QZDeviceRPCRequest>();
    request->setDeviceId(did());
    auto payload = getStatusRequestPayload();
    if (payload) request->setPayload(*payload);
    request->setRequestTime(platform::now());
    // A device class without a status payload sends nothing, and neither block is called.
    if (!payload) return;
    std::weak_ptr<QZDevice> weakSelf = weakDevice();
    sendPayload(
        *payload,
        [weakSelf, request, success](const QZSafeDictionary& reply) {
            // The reply is read-only here, so the request is added to a copy, and parser and
            // caller both receive that copy.
            QZSafeDictionary withRequest = reply;
            withRequest.setObject(request, "request");
            // Parsing comes before the success block, so the caller finds the device already
            // updated when it is told.
            if (auto self = weakSelf.lock()) self->parseGetStatusResponse(withRequest);
            if (success) success(withRequest);
        },
        std::move(failure));
}

void QZDevice::powerOnDevice(bool on, QZDeviceSuccessBlock success, QZDeviceFailureBlock failure) {
    auto payload = powerOnRequestPayload(on);
    // As with the status query, no payload means no command and no call to either block.
    if (!payload) return;
    std::weak_ptr<QZDevice> weakSelf = weakDevice();
    sendPayload(
        *payload,
        [weakSelf, on, success](const QZSafeDictionary& reply) {
            // The wanted state is passed along with the reply, so the parser knows which state had
            // been asked for.
            if (auto self = weakSelf.lock()) self->parsePowerOnResponse(reply, on);
            if (success) success(reply);
        },
        std::move(failure));
}

void QZDevice::request(const platform::Value& payload, QZDeviceSuccessBlock success, QZDeviceFailureBlock failure,
                       std::function<void(const QZSafeDictionary&)> parseResponse) {
    // The device is not captured here, so a parseResponse that touches it has to guard against its
    // having gone, for instance with a weak pointer. It runs before success, and not at all on
    // failure.
    sendPayload(
        payload,
        [parseResponse, success](const QZSafeDictionary& reply) {
            if (parseResponse) parseResponse(reply);
            if (success) success(reply);
        },
        std::move(failure));
}
