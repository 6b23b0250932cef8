/*
 * Keeps the signed-in user's device list by joining the cloud's records with what the local
 * network reports. A full refresh builds a request, and its reply runs through the merge, the list
 * replacement, the recount and the announcement, in that order, before a second request fetches
 * extra information for the devices that want it. A some-devices refresh only announces the
 * reply's code. Closures hold the manager weakly, so a late reply or notification never keeps it
 * alive. Model presets are separate, shared per context and guarded by their own lock.
 */
#include "devices/QZDeviceListManager.h"

#include <algorithm>
#include <mutex>
#include <cstdint>
#include <string_view>

#include "cloud/QZNetworkEngine.h"
#include "cloud/QZNetworkUtils.h"
#include "cloud/QZPassportManager.h"
#include "devices/QZDevFactory.h"
#include "devices/QZLocalDeviceList.h"
#include "diagnostics/QZStatReportManager.h"
#include "platform/Clock.h"
#include "platform/Context.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Text.h"

namespace {

// model -> (class name, register with the base model)
struct Presets {
    // Guards the table below. Factory calls are made outside it, so the lock is held only for the
    // short table accesses.
    std::mutex lock;
    // Keyed by model, so registering a model again replaces its earlier class name instead of
    // adding a second entry.
    std::map<std::string, std::pair<std::string, bool>> table;
};

// The presets of the current context.
std::shared_ptr<Presets> presets() { return platform::Context::current()->instance<Presets>(); }

// An empty part is found in every text, so callers check with hasText first when an empty value
// must not match.
bool containsIgnoringCase(const std::string& text, const std::string& part) {
    return platform::asciiLower(text).find(platform::asciiLower(part)) != std::string::npos;
}

// Treats a missing text and an empty one alike; the merge relies on this to ignore blank addresses
// and blank parent fields.
bool hasText(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// The factory goes through initWithManagerIdentify and not the bare constructor, since only the
// former registers the observers.
std::shared_ptr<QZDeviceListManager> QZDeviceListManager::sharedManager() {
    return platform::Context::current()->instance<QZDeviceListManager>(
        [] { return initWithManagerIdentify(kManagerIdentify); });
}

// Construction has two steps because observe() calls shared_from_this(), which works only once a
// shared_ptr owns the object. A manager built with the constructor alone hears no notifications.
std::shared_ptr<QZDeviceListManager> QZDeviceListManager::initWithManagerIdentify(std::string identify) {
    auto manager = std::make_shared<QZDeviceListManager>(std::move(identify));
    manager->observe();
    return manager;
}

QZDeviceListManager::QZDeviceListManager(std::string identify)
    : QZDataListManagerBase<QZDevice>(std::move(identify)) {}

// This can run while observers are registered because their closures hold only weak pointers.
// Removing the tokens here stops the center from calling closures that could no longer do
// anything.
QZDeviceListManager::~QZDeviceListManager() {
    auto& center = platform::NotificationCenter::defaultCenter();
    for (const auto& token : observations_) center.removeObserver(token);
}

// Registers up to two observers, both delivered on the main queue because the list and its
// counters have no lock of their own. Call it once per manager: a second call would register the
// same observers again and double each reaction.
void QZDeviceListManager::observe() {
    auto& center = platform::NotificationCenter::defaultCenter();
    std::weak_ptr<QZDeviceListManager> weak = std::static_pointer_cast<QZDeviceListManager>(shared_from_this());
    // The local network's list is the installed context's; a context without
    // a local network side lists cloud devices only.
    if (const auto lan = QZLocalDeviceList::current()) {
        lan->installDeviceFactory();
        observations_.push_back(center.addObserver(
            this, lan->listNotificationName(), nullptr, platform::DispatchQueue::main(),
            [weak](const platform::Notification&) {
                // The flag and the account are read when the notification arrives, not when the
                // observer is added, so switching the flag or signing in takes effect at once.
                // Without an account a found device triggers no cloud request.
                auto self = weak.lock();
                if (!self || !self->isRefreshWhenFoundNewBonjourDevice_) return;
                if (QZPassportManager::sharedSingleton()->currentAccount()) self->refresh(0);
            }));
    }
    observations_.push_back(center.addObserver(
        this, QZDevice::kNotificationDeviceControllSucceed, nullptr, platform::DispatchQueue::main(),
        [weak](const platform::Notification& notification) {
            if (auto self = weak.lock()) self->onDeviceControllSucceed(notification.userInfo);
        }));
}

// ---- requests ---------------------------------------------------------------

std::shared_ptr<QZBaseRequest> QZDeviceListManager::packageRefreshRequest(std::int64_t) {
    auto request = std::make_shared<QZGetDeviceListRequest>();
    request->setSsid(QZNetworkUtils::fetchSSID());
    request->setBssid(QZNetworkUtils::fetchBSSID());
    // The did list is set only when it has entries, so a network with nothing found sends the same
    // request as a context without a local network side.
    if (auto dids = localDids(); dids && !dids->empty()) request->setLocalDidList(std::move(dids));
    // The window is half open: with a camera connected at 1000, a refresh at 1299 asks for more
    // Wi-Fi devices and one at 1300 does not.
    if (platform::now() - connectCameraTs_ < kCheckMoreWifiSeconds) request->setCheckMoreWifi(true);
    // Lets the records be made while the reply is read; disposeSucceedRefreshAndNotifyUI later
    // collects them with takeRecordsReadAside.
    request->setReadsRecordsAside(true);
    return request;
}

std::shared_ptr<QZGetDeviceListRequest> QZDeviceListManager::packageRefreshSomeDevicesRequest(
    const std::vector<std::string>& dids) {
    auto request = std::make_shared<QZGetDeviceListRequest>();
    request->setSsid(QZNetworkUtils::fetchSSID());
    request->setBssid(QZNetworkUtils::fetchBSSID());
    request->setDids(dids);
    return request;
}

// None means there is no local network side or that it reports no ids; packageRefreshRequest
// treats both, and an empty list, the same way.
std::optional<std::vector<std::string>> QZDeviceListManager::localDids() const {
    const auto lan = QZLocalDeviceList::current();
    return lan ? lan->getDeviceIdList() : std::nullopt;
}

// Also called directly by the some-devices reply handler. The duration arrives in seconds and is
// reported in milliseconds, so 1.25 becomes 1250. A request without an API name is not reported.
void QZDeviceListManager::refreshDidFinish(const std::shared_ptr<QZBaseRequest>& request, double seconds) {
    // Only device-list refreshes are timed for the usage statistics.
    const auto api = request ? request->api() : std::nullopt;
    if (!api || api->find(kDeviceListApiMark) == std::string::npos) return;
    QZStatReportManager::shareInstance()->statGetMyDeviceListTime(QZSafeDictionary::integerFromDouble(seconds * 1000));
}

void QZDeviceListManager::refresh(std::int64_t pageSize) {
    checkSequence();
    // Asks folded so far are answered by the refresh starting now, so the flag is cleared before
    // sending. An ask that arrives later sets it again and gets its own follow-up.
    refreshWanted_ = false;
    // refreshCoalesced measures staleness from this moment, so it is taken anew for each full
    // refresh.
    refreshStartedAt_ = platform::now();
    // Set before sending: an account that is not valid fails inside the call,
    // and that failure ends the refresh.
    setIsRefreshing(true);
    QZDataListManagerBase::refresh(pageSize);
    // With no request held after the call, no reply can be expected to end the refresh, so the
    // busy mark is taken back here. Left set, it would hold coalesced asks back until the stale
    // limit passed.
    if (!baseRequest()) setIsRefreshing(false);
}

void QZDeviceListManager::refreshCoalesced() {
    checkSequence();
    // Taps and appearances come far faster than the list can be asked; a
    // burst of them is answered by the running refresh and one after it.
    if (isRefreshing() && platform::now() - refreshStartedAt_ < kRefreshStaleSeconds) {
        // One flag stands for any number of asks. With asks at 0, 1 and 2 seconds and the reply at
        // 3, requests go out at 0 and at 3 only. An ask at 120 seconds or later, with the first
        // still unanswered, skips this branch and sends at once.
        refreshWanted_ = true;
        return;
    }
    refresh(0);
}

// Does nothing while another refresh is already running; the flag then stays set and is served
// when that one ends. The call to refresh clears the flag, so one burst leads to a single
// follow-up.
void QZDeviceListManager::refreshDidEnd() {
    if (!refreshWanted_ || isRefreshing()) return;
    refresh(0);
}

void QZDeviceListManager::refreshDevices(const std::vector<std::string>& dids) {
    checkSequence();
    auto request = packageRefreshSomeDevicesRequest(dids);
    setBaseRequest(request);
    // The request's address serves as the key. The reply closure holds the request, so the address
    // cannot be reused for another request while that closure waits.
    const std::string key = pointerText(request.get());
    someDevicesStartTime_[key] = platform::now();
    // Some-device refreshes count on their own: a full refresh in flight
    // keeps its reply, and only the latest some-device reply is announced.
    const std::uint64_t serial = ++someDevicesSerial_;
    std::weak_ptr<QZDeviceListManager> weak = std::static_pointer_cast<QZDeviceListManager>(shared_from_this());
    setRequestOperation(sendSignedRequest(
        request,
        [weak, key, serial, request](const QZSafeDictionary& reply) {
            auto self = weak.lock();
            if (!self) return;
            // An overtaken reply only gives up its start time. If requests 1 and 2 are both out,
            // the reply to 1 compares 1 with 2 and ends here: it is neither timed nor announced
            // and leaves the operation of request 2 in place.
            if (serial != self->someDevicesSerial_) {
                self->someDevicesStartTime_.erase(key);
                return;
            }
            if (auto started = self->someDevicesStartTime_.find(key); started != self->someDevicesStartTime_.end()) {
                self->refreshDidFinish(request, platform::now() - started->second);
            }
            self->someDevicesStartTime_.erase(key);
            self->setIsRefreshing(false);
            // A missing code counts as 0, which is success. A non-zero frequent flag sends the
            // reply down the failure branch even when the code is 0.
            const std::int64_t code = reply.integerOfNumberForKey(QZBaseResponse::kCodeKey).value_or(0);
            const bool frequent = reply.numberForKey(QZBaseResponse::kFrequentKey).value_or(0) != 0;
            if (code != 0 || frequent) {
                self->disposeFailedResponseAndNotifyUI(code);
            } else {
                // The reply is const, so the operation mark goes on a copy.
                QZSafeDictionary marked = reply;
                marked.setObject(platform::Value(kOperationRefresh), kOperationKey);
                self->disposeSucceedResponseAndNotifyUIForRefreshDevices(marked);
            }
            self->setRequestOperation(nullptr);
        },
        [weak, key, serial](const platform::Error& error) {
            auto self = weak.lock();
            if (!self) return;
            self->someDevicesStartTime_.erase(key);
            if (serial != self->someDevicesSerial_) return;
            self->setIsRefreshing(false);
            self->disposeFailedResponseAndNotifyUI(error.code());
            self->setRequestOperation(nullptr);
        }));
}

// ---- replies ------------------------------------------------------------------

namespace {

// A reply without its list says nothing about the devices.
bool hasDeviceList(const QZSafeDictionary& reply) {
    const platform::Value* result = reply.objectForKey(QZBaseResponse::kResultKey);
    return result && result->getList("list");
}

}  // namespace

// The list is replaced before the announcement so that observers reading it in their handler find
// the new devices. Extra information is asked for last and leads to a further announcement when it
// arrives.
void QZDeviceListManager::disposeSucceedResponseAndNotifyUI(const QZSafeDictionary& reply) {
    auto response = QZGetDeviceListResponse::responseWithJSONObject(reply);
    // Without a list the devices stay as they are.
    if (!hasDeviceList(reply)) {
        notifyUI(response->code());
        return;
    }
    disposeSucceedResponse(*response);
    notifyUI(response->code());
    getExtraInfoList();
}

void QZDeviceListManager::disposeSucceedRefreshAndNotifyUI(const std::shared_ptr<QZBaseRequest>& request,
                                                           QZSafeDictionary&& reply) {
    // Must be read before the reply is moved into the response on the next statement; afterwards
    // the reply can no longer be relied on to hold its list.
    const bool listed = hasDeviceList(reply);
    auto response = QZGetDeviceListResponse::responseWithJSONObject(std::move(reply));
    auto listRequest = std::dynamic_pointer_cast<QZGetDeviceListRequest>(request);
    auto readAside = listRequest ? listRequest->takeRecordsReadAside() : std::nullopt;
    // Without a list the devices stay as they are.
    if (!listed) {
        notifyUI(response->code());
        return;
    }
    // Records made while the reply was read take precedence; otherwise they are taken out of the
    // parsed response. Either way they are moved, so each record can be released as the merge
    // consumes it.
    disposeSucceedResponse(readAside ? std::move(*readAside) : response->takeResult());
    notifyUI(response->code());
    getExtraInfoList();
}

void QZDeviceListManager::disposeSucceedResponseAndNotifyUIForRefreshDevices(const QZSafeDictionary& reply) {
    auto response = QZGetDeviceListResponse::responseWithJSONObject(reply);
    notifyUI(response->code());
}

void QZDeviceListManager::disposeFailedResponseAndNotifyUI(std::int64_t code) { notifyUI(code); }

void QZDeviceListManager::disposeSucceedResponse(const QZGetDeviceListResponse& response) {
    // Copies the vector of pointers, not the records, because the overload empties its argument
    // while the response is const and keeps its own.
    disposeSucceedResponse(std::vector<std::shared_ptr<QZDataDevice>>(response.result()));
}

void QZDeviceListManager::disposeSucceedResponse(std::vector<std::shared_ptr<QZDataDevice>>&& records) {
    // Discovery changes the local-network list on its own thread: read it once,
    // as a snapshot taken under its lock, and take its TVs and TV boxes from
    // that same snapshot.
    const auto lan = QZLocalDeviceList::current();
    const auto lanDevices =
        lan ? lan->localDevicesSnapshot() : std::vector<std::shared_ptr<QZDevice>>();
    std::vector<std::shared_ptr<QZDevice>> tvsAndBoxes;
    for (const auto& device : lanDevices) {
        if (device && (device->deviceType() == kDeviceTypeTV || device->deviceType() == kDeviceTypeTVBox))
            tvsAndBoxes.push_back(device);
    }
    // The list of newly connected dids is only read here, so a device stays marked as new over
    // later refreshes until delNewConnectedDevice removes its did.
    auto merged = mergeDevices(std::move(records), lanDevices, tvsAndBoxes, connectedNewDeviceIdList_);
    replaceDataList(std::make_shared<List>(std::move(merged)));
    // The counters and the bound and unbound lists are derived from the data list, so they are
    // rebuilt after each replacement; otherwise they would still hold devices of the old list.
    calDeviceNums();
}

// A missing did equals nothing, not even another missing did, so devices without one are never
// taken for the same device.
bool QZDeviceListManager::isSameDid(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && platform::equalsIgnoringCase(*a, *b);
}

std::vector<std::shared_ptr<QZDevice>> QZDeviceListManager::mergeDevices(
    const std::vector<std::shared_ptr<QZDataDevice>>& records,
    const std::vector<std::shared_ptr<QZDevice>>& localDevices,
    const std::vector<std::shared_ptr<QZDevice>>& localTVsAndBoxes,
    const std::vector<std::string>& connectedNewDeviceIds) {
    return mergeDevices(std::vector<std::shared_ptr<QZDataDevice>>(records), localDevices, localTVsAndBoxes,
                        connectedNewDeviceIds);
}

std::vector<std::shared_ptr<QZDevice>> QZDeviceListManager::mergeDevices(
    std::vector<std::shared_ptr<QZDataDevice>>&& records,
    const std::vector<std::shared_ptr<QZDevice>>& localDevices,
    const std::vector<std::shared_ptr<QZDevice>>& localTVsAndBoxes,
    const std::vector<std::string>& connectedNewDeviceIds) {
    std::vector<std::shared_ptr<QZDevice>> list;
    // Each record yields at most one device and each TV or box adds at most one, so this capacity
    // is enough for the whole merge.
    list.reserve(records.size() + localTVsAndBoxes.size());
    std::vector<std::shared_ptr<QZDevice>> subDevices;
    for (auto& held : records) {
        // Takes the pointer out of its slot so that the input vector no longer keeps the record
        // alive once its device has been made.
        std::shared_ptr<QZDataDevice> record = std::move(held);
        if (!record) continue;
        // Copied before the record is moved away in the next call, since the model cannot be read
        // from it afterwards.
        const std::string model = record->model().value_or("");
        auto device = QZDevFactory::deviceFromRecord(model, std::move(record));
        device->setIsFromServer(true);
        for (const auto& local : localDevices) {
            if (!local || !isSameDid(local->did(), device->did())) continue;
            device->setLocation(QZDevice::kLocationLocal);
            // A blank local address does not overwrite the one from the cloud record, though the
            // device is still marked as local.
            if (hasText(local->localip())) device->setLocalip(local->localip());
            break;
        }
        for (const auto& did : connectedNewDeviceIds) {
            if (isSameDid(did, device->did())) {
                device->setIsNew(true);
                break;
            }
        }
        // Only collected here, because a gateway may come later in the reply than its sub-devices.
        // Linking waits until every record has a device.
        if (hasText(device->parent_id()) && hasText(device->parent_model())) subDevices.push_back(device);
        list.push_back(std::move(device));
    }

    for (const auto& sub : subDevices) {
        for (const auto& parent : list) {
            // Keeps a device that names itself as its parent from holding itself, which would be a
            // reference cycle that never frees it.
            if (parent == sub) continue;
            if (!isSameDid(parent->did(), sub->parent_id())) continue;
            // A did match alone is not enough. A sub-device with parent id "AB12" and parent model
            // "gateway" goes under did "ab12" with model "x.gateway.v3", but not under the same
            // did with model "x.plug.v1".
            if (!containsIgnoringCase(parent->model().value_or(""), *sub->parent_model())) continue;
            auto children = parent->subDevices().value_or(std::vector<std::shared_ptr<QZDevice>>{});
            // The sub-device also stays in the top-level list; both places share one object. One
            // that finds no parent is simply listed on its own.
            children.push_back(sub);
            parent->setSubDevices(std::move(children));
            break;
        }
    }

    for (const auto& tv : localTVsAndBoxes) {
        if (!tv) continue;
        // The search covers TVs appended earlier in this loop too, so a did that appears twice
        // among the local devices is added once. A TV without a did matches nothing and is always
        // added.
        bool listed = std::any_of(list.begin(), list.end(),
                                  [&](const std::shared_ptr<QZDevice>& d) { return isSameDid(d->did(), tv->did()); });
        if (!listed) list.push_back(tv);
    }
    return list;
}

// Reset comes before the check for a missing list, so bound, shared and other are zero when there
// is none. The groups can overlap: with one device bound, one both bound and shared, and one
// neither, the result is bound 2, shared 1, other 1 and total 3.
void QZDeviceListManager::calDeviceNums() {
    otherDeviceNum_ = 0;
    bindedDeviceNum_ = 0;
    sharedDeviceNum_ = 0;
    totalDeviceNum_ = getDataListCount();
    unbindedAndUnsharedDeviceList_.clear();
    bindedDeviceList_.clear();
    const auto& list = getDataList();
    if (!list) return;
    for (const auto& device : *list) {
        if (device->adminFlag()) {
            ++bindedDeviceNum_;
            bindedDeviceList_.push_back(device);
        }
        if (device->shareFlag()) ++sharedDeviceNum_;
        if (!device->adminFlag() && !device->shareFlag()) {
            ++otherDeviceNum_;
            unbindedAndUnsharedDeviceList_.push_back(device);
        }
    }
}

// Code 0 is also used for changes that come from no list reply, such as a removed device or new
// extra information, so listeners should take it as a sign to read the list again.
void QZDeviceListManager::notifyUI(std::int64_t code) {
    platform::Value info = platform::Value::dictionary();
    info.set(kResponseCodeKey, platform::Value(code));
    platform::NotificationCenter::defaultCenter().post(notificationNameForUIUpdate(), nullptr, std::move(info));
}

// ---- lookups and edits -----------------------------------------------------

std::shared_ptr<QZDevice> QZDeviceListManager::getDeviceWithId(const std::optional<std::string>& did) const {
    if (!did) return nullptr;
    const auto& list = getDataList();
    if (!list) return nullptr;
    for (const auto& device : *list) {
        if (isSameDid(device->did(), did)) return device;
    }
    return nullptr;
}

std::vector<std::shared_ptr<QZDevice>> QZDeviceListManager::getDevicesWithIds(
    const std::vector<std::optional<std::string>>& dids) const {
    // Sized up front with null pointers so that result i always answers dids[i]. A missing or
    // unknown did leaves its place null, and the early return keeps the same length.
    std::vector<std::shared_ptr<QZDevice>> found(dids.size());
    const auto& list = getDataList();
    if (!list || dids.empty()) return found;
    // The positions of the devices that have a did, ordered by did with its
    // case folded as isSameDid compares, and by position among equal ones:
    // the first of a run is the first device of that did. Four bytes a
    // device, and no did copied.
    const auto& devices = *list;
    // Folds only A to Z, so 'B' (66) becomes 'b' (98), and compares bytes as unsigned. The order
    // must agree with the case-blind comparison used after the search, or equal dids would not sit
    // next to each other.
    auto foldedLess = [](std::string_view a, std::string_view b) {
        auto folded = [](char c) {
            return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        };
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [&](char x, char y) { return folded(x) < folded(y); });
    };
    std::vector<std::uint32_t> byDid;
    byDid.reserve(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // Leaving out devices without a did is what allows didAt to dereference the did unchecked.
        if (devices[i] && devices[i]->did()) byDid.push_back(static_cast<std::uint32_t>(i));
    }
    auto didAt = [&](std::uint32_t i) -> std::string_view { return *devices[i]->did(); };
    std::sort(byDid.begin(), byDid.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (foldedLess(didAt(a), didAt(b))) return true;
        if (foldedLess(didAt(b), didAt(a))) return false;
        // std::sort is not stable, so ties are settled by position. For dids "b1", "A1", "a1" at
        // positions 0, 1, 2 the order becomes 1, 2, 0, and a lookup of "a1" gives position 1, as
        // getDeviceWithId would.
        return a < b;
    });
    for (std::size_t i = 0; i < dids.size(); ++i) {
        if (!dids[i]) continue;
        const std::string_view did = *dids[i];
        auto it = std::lower_bound(byDid.begin(), byDid.end(), did,
                                   [&](std::uint32_t at, std::string_view key) { return foldedLess(didAt(at), key); });
        // lower_bound finds the first did that is not smaller, which need not be equal: among "a1"
        // and "b1", a search for "a2" lands on "b1" and must be rejected here.
        if (it != byDid.end() && platform::equalsIgnoringCase(didAt(*it), did)) found[i] = devices[*it];
    }
    return found;
}

// Keeps the list free of duplicates, ignoring case. Devices already listed are not touched; the
// mark appears with the next merge.
void QZDeviceListManager::addNewConnectedDevice(const std::optional<std::string>& did) {
    if (!did) return;
    for (const auto& known : connectedNewDeviceIdList_) {
        if (isSameDid(known, did)) return;
    }
    connectedNewDeviceIdList_.push_back(*did);
}

// Removing one entry is enough because adding keeps dids unique. A missing did matches none and
// changes nothing.
void QZDeviceListManager::delNewConnectedDevice(const std::optional<std::string>& did) {
    auto it = std::find_if(connectedNewDeviceIdList_.begin(), connectedNewDeviceIdList_.end(),
                           [&](const std::string& known) { return isSameDid(known, did); });
    if (it != connectedNewDeviceIdList_.end()) connectedNewDeviceIdList_.erase(it);
}

void QZDeviceListManager::onDeviceControllSucceed(const platform::Value& userInfo) {
    const auto did = userInfo.getString(QZDevice::kNotificationKeyDeviceId);
    const auto type = userInfo.getInt(QZDevice::kNotificationKeyDeviceControllType);
    if (type && (*type == QZDevice::kControllTypeDelete || *type == QZDevice::kControllTypeCancelShare)) {
        if (auto device = getDeviceWithId(did)) {
            // Copies the pointer to the list and not its devices, so the erase below changes the
            // list the manager holds.
            auto list = getDataList();
            if (list) std::erase(*list, device);
        }
        // Needed after the erase because the bound and unbound lists hold the device as well and
        // would go on offering it.
        calDeviceNums();
    }
    notifyUI(0);
}

// ---- extra information -------------------------------------------------------

void QZDeviceListManager::getExtraInfoList() {
    std::vector<std::string> dids;
    if (const auto& list = getDataList()) {
        for (const auto& device : *list) {
            if (device->isNeedGetExtraInfo() && device->did()) dids.push_back(*device->did());
        }
    }
    // No callbacks are passed; the manager's own announcement is the only sign that the
    // information has arrived.
    getExtraInfoListOfDevices(dids, nullptr, nullptr);
}

// Exactly one of the two callbacks is called for each handled outcome, and either may be empty.
// They are called even if the manager is gone by then; only updating devices and announcing are
// skipped.
void QZDeviceListManager::getExtraInfoListOfDevices(const std::vector<std::string>& dids, ExtraInfoSuccess success,
                                                    ExtraInfoFail fail) {
    auto request = std::make_shared<QZGetDeviceExtraInfoRequest>();
    request->setDids(dids);
    std::weak_ptr<QZDeviceListManager> weak = std::static_pointer_cast<QZDeviceListManager>(shared_from_this());
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [weak, success, fail](const QZSafeDictionary& reply) {
            auto response = QZGetDeviceExtraInfoResponse::responseWithJSONObject(reply);
            if (response->code() != 0) {
                // A refused request passes the parsed response and no error, while a failed one
                // passes the error and a null response, so callers can tell the two apart.
                if (fail) fail(response, std::nullopt);
                return;
            }
            auto self = weak.lock();
            bool changed = false;
            const platform::List entries = response->extraInfoList().value_or(platform::List{});
            for (const auto& entry : entries) {
                const auto did = QZSafeDictionary::objectForKey(entry, "did", QZSafeDictionary::Kind::String);
                if (!did || did->asString()->empty()) continue;
                // Looked up when the reply arrives and not when the request is sent, because a
                // refresh in between may have replaced every device object.
                auto device = self ? self->getDeviceWithId(*did->asString()) : nullptr;
                const auto value = QZSafeDictionary::objectForKey(entry, "value", QZSafeDictionary::Kind::Dictionary);
                if (!value) continue;
                if (device) device->parseExtraInfo(*value);
                changed = true;
            }
            // One announcement covers the whole reply, whatever the number of entries, and it is
            // posted before the success callback runs.
            if (changed && self) self->notifyUI(0);
            if (success) success(entries);
        },
        [fail](const platform::Error& error) {
            if (fail) fail(nullptr, error);
        });
}

// ---- presets -----------------------------------------------------------------

bool QZDeviceListManager::registerDeviceModelId(const std::string& model, const std::string& className, bool) {
    return registerDeviceModelId(model, className, true, true);
}

bool QZDeviceListManager::registerDeviceModelId(const std::string& model, const std::string& className,
                                                bool isRegisterBase, bool isPreset) {
    // The factory decides first: a registration it refuses is not remembered, so the replay does
    // not try it again.
    const bool registered = QZDevFactory::registerDeviceModelId(model, className, isRegisterBase);
    if (registered && isPreset) {
        // Declared before the guard so that it is destroyed after it: the mutex is unlocked before
        // this reference to its owner is dropped.
        const auto held = presets();
        auto& p = *held;
        std::lock_guard guard(p.lock);
        // Every preset is replayed with its base model.
        p.table[model] = {className, true};
    }
    return registered;
}

bool QZDeviceListManager::unregisterDeviceModelId(const std::string& model, bool isUnregisterBase) {
    {
        const auto held = presets();
        auto& p = *held;
        std::lock_guard guard(p.lock);
        // The preset is forgotten whatever the factory answers below; otherwise the next replay
        // would bring the model back.
        p.table.erase(model);
    }
    return QZDevFactory::unregisterDeviceModelId(model, isUnregisterBase);
}

void QZDeviceListManager::reRegisterPresetModels() {
    std::map<std::string, std::pair<std::string, bool>> table;
    {
        const auto held = presets();
        auto& p = *held;
        std::lock_guard guard(p.lock);
        // Works on a copy so that the lock is free while the factory is emptied and filled.
        table = p.table;
    }
    QZDevFactory::unregisterAllDevices();
    // The last argument keeps the replay from writing the presets again. Between the emptying
    // above and the end of this loop the factory knows only part of the presets.
    for (const auto& [model, entry] : table) registerDeviceModelId(model, entry.first, entry.second, false);
}

