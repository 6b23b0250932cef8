/*
 * Service reports enter through onServiceReport, which works out a device id, ignores a resolved
 * device that is already listed, and otherwise adds or removes a record and calls the matching
 * block. The id comes from the service name for one service type and from TXT values for the
 * other. Each change to the list restarts the quiet-spell timer, and its firing goes through
 * stopSearch just as a caller's stop does. The list, blocks, time-out and timer share mutex_,
 * which the helpers lock themselves, so they must be called without it held.
 */
#include "Ivok/IvokDiscovery.h"

#include <algorithm>

#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"
#include "platform/Url.h"

namespace {

// Types are compared exactly and with a trailing dot, so the dot is added to the constants once
// here.
const std::string kDeviceType = std::string(IvokBonjourThread::kDeviceServiceType) + ".";
const std::string kTVType = std::string(IvokBonjourThread::kTVServiceType) + ".";
// Splits a service name in two: "abc-lamp-v2_ivok1234" gives model "abc.lamp.v2" and id "1234".
constexpr const char* kNameMarker = "_ivok";

// A TXT value as UTF-8 text; missing, valueless or invalid UTF-8 is empty.
std::string txtText(const std::map<std::string, std::optional<platform::Bytes>>& txt, const std::string& key) {
    auto found = txt.find(key);
    if (found == txt.end() || !found->second) return {};
    std::string text(found->second->begin(), found->second->end());
    return platform::url::isValidUtf8(text) ? text : std::string();
}

std::map<std::string, std::optional<platform::Bytes>> txtOf(const platform::DnsService& service) {
    // A service without a TXT record gives an empty map, so later lookups simply find nothing.
    auto data = service.TXTRecordData();
    if (!data) return {};
    return platform::DnsService::dictionaryFromTXTRecordData(*data);
}

std::optional<std::string> tvDeviceId(const std::map<std::string, std::optional<platform::Bytes>>& txt) {
    const std::string mac = txtText(txt, "mac");
    const std::string rid = txtText(txt, "rid");
    // Both values are needed, as either alone would give an incomplete id. With rid "7" the id is
    // "zotv.", 32 hex digits of the MD5 of mac, then ":7".
    if (mac.empty() || rid.empty()) return std::nullopt;
    return "zotv." + IvokDiscovery::md5String(mac) + ":" + rid;
}

bool sameId(const IvokDevice& device, const std::string& did) {
    // A listed device without an id matches nothing, so it neither hides a new arrival nor can be
    // removed by id.
    return device.dId && platform::equalsIgnoringCase(*device.dId, did);
}

}  // namespace

IvokDiscovery::IvokDiscovery(std::shared_ptr<platform::DnsSdBackend> backend) {
    // The thread ends (joined in the destructor) before this object goes, so
    // its callback may use it directly.
    bonjourThread_ = std::make_unique<IvokBonjourThread>(
        [this](std::int64_t kind, const std::shared_ptr<platform::DnsService>& service, bool moreComing) {
            if (service) onServiceReport(kind, *service, moreComing);
        },
        std::move(backend));
}

IvokDiscovery::~IvokDiscovery() {
    // The search is stopped while the thread still exists, so the final list is delivered. Reports
    // can run until the join and arm the timer again, which is why it is cleared once more at the
    // end.
    stopSearch();
    bonjourThread_.reset();
    clearTimeoutTimer();
}

bool IvokDiscovery::isSearching() const { return bonjourThread_->isSearching(); }

std::vector<IvokDevice> IvokDiscovery::deviceList() const {
    std::lock_guard lock(mutex_);
    return deviceList_;
}

// Holds the current search's value; it is -1 before the first search and again after one ends.
double IvokDiscovery::timeout() const {
    std::lock_guard lock(mutex_);
    return timeout_;
}

void IvokDiscovery::startSearch(DeviceBlock newDevice, DeviceBlock expiredDevice, AllDevicesBlock allDevices,
                                double timeout) {
    if (bonjourThread_->isSearching()) return;
    {
        // The blocks and the empty list are in place before the thread is told to search, so the
        // first report finds them.
        std::lock_guard lock(mutex_);
        newDeviceBlock_ = std::move(newDevice);
        expiredDeviceBlock_ = std::move(expiredDevice);
        allDevicesBlock_ = std::move(allDevices);
        timeout_ = timeout;
        deviceList_.clear();
    }
    resetTimeoutTimer();
    bonjourThread_->start();  // a second start does nothing
    bonjourThread_->startSearch();
}

void IvokDiscovery::stopSearch() {
    if (!bonjourThread_ || !bonjourThread_->isSearching()) return;
    // The timer goes first, so the time-out does not fire for a search already being stopped. The
    // list is handed over last, after the thread has been told to stop.
    clearTimeoutTimer();
    bonjourThread_->stopSearch();
    notifyAllDevicesAndClear();
}

// Restarts the quiet spell from now: with a time-out of 5, a device found at second 4 moves the
// end to second 9. The old timer is cancelled first, so at most one is pending.
void IvokDiscovery::resetTimeoutTimer() {
    std::lock_guard lock(mutex_);
    if (timeoutTimer_) timeoutTimer_->invalidate();
    timeoutTimer_.reset();
    // Checked after the old timer is dropped, so a negative value also cancels what was armed.
    // Zero still arms a timer.
    if (timeout_ < 0) return;
    // Armed and cancelled on the Bonjour thread's loop whoever asks, so the
    // time-out lives on one loop.
    auto loop = bonjourThread_->runLoop();
    if (!loop) loop = platform::RunLoop::current();
    timeoutTimer_ = loop->addTimer(timeout_, false, [this](platform::Timer&) { stopSearch(); });
}

void IvokDiscovery::clearTimeoutTimer() {
    std::lock_guard lock(mutex_);
    if (timeoutTimer_) timeoutTimer_->invalidate();
    timeoutTimer_.reset();
}

void IvokDiscovery::addNewDeviceAndNotify(const IvokDevice& device, bool moreComing) {
    DeviceBlock block;
    {
        std::lock_guard lock(mutex_);
        deviceList_.push_back(device);
        // The block is copied under the lock and called after it is released, so it may itself
        // call deviceList() or stopSearch() without deadlocking on mutex_.
        block = newDeviceBlock_;
    }
    resetTimeoutTimer();
    if (block) block(device, moreComing);
}

void IvokDiscovery::removeExpiredDeviceAndNotify(const std::string& did, bool moreComing) {
    DeviceBlock block;
    IvokDevice removed;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(deviceList_.begin(), deviceList_.end(),
                                  [&](const IvokDevice& d) { return sameId(d, did); });
        // An id that is not listed returns here, so it neither calls the block nor prolongs the
        // search.
        if (found == deviceList_.end()) return;
        // Copied before the erase, because the block is given the full record and not just the id.
        removed = *found;
        deviceList_.erase(found);
        block = expiredDeviceBlock_;
    }
    resetTimeoutTimer();
    if (block) block(removed, moreComing);
}

void IvokDiscovery::notifyAllDevicesAndClear() {
    AllDevicesBlock block;
    std::vector<IvokDevice> list;
    {
        std::lock_guard lock(mutex_);
        // Blocks and list are taken out in one locked step, so a second call finds no block and
        // the list is reported once.
        block = std::move(allDevicesBlock_);
        list.swap(deviceList_);
        newDeviceBlock_ = nullptr;
        expiredDeviceBlock_ = nullptr;
        allDevicesBlock_ = nullptr;
        // With the time-out negative, a report that arrives late cannot arm a new timer.
        timeout_ = -1.0;
    }
    if (block) block(list);
}

void IvokDiscovery::onServiceReport(std::int64_t kind, const platform::DnsService& service, bool moreComing) {
    if (kind == IvokBonjourThread::kKindRemoved) {
        if (auto did = deviceIdFromBonjourService(service)) removeExpiredDeviceAndNotify(*did, moreComing);
        return;
    }
    if (kind != IvokBonjourThread::kKindResolved) return;
    // The lock ends with this block, since addNewDeviceAndNotify takes it again. A service with no
    // id passes the duplicate check and can still yield a record.
    if (auto did = deviceIdFromBonjourService(service)) {
        std::lock_guard lock(mutex_);
        if (std::any_of(deviceList_.begin(), deviceList_.end(), [&](const IvokDevice& d) { return sameId(d, *did); }))
            return;
    }
    if (auto device = deviceFromBonjourService(service)) addNewDeviceAndNotify(*device, moreComing);
}

// Must derive the same id as deviceFromBonjourService; otherwise duplicates would not be
// recognised and removals would find no record.
std::optional<std::string> IvokDiscovery::deviceIdFromBonjourService(const platform::DnsService& service) {
    if (service.type() == kDeviceType) {
        const auto at = service.name().find(kNameMarker);
        if (at == std::string::npos) return std::nullopt;
        return service.name().substr(at + std::string(kNameMarker).size());
    }
    if (service.type() == kTVType) return tvDeviceId(txtOf(service));
    return std::nullopt;
}

std::optional<IvokDevice> IvokDiscovery::deviceFromBonjourService(const platform::DnsService& service) {
    IvokDevice device;
    // Only the first address is used. With none, or one that cannot be read, the record is still
    // returned without an ip.
    const auto addresses = service.addresses();
    if (!addresses.empty()) {
        std::string host;
        if (getHost(&host, nullptr, nullptr, addresses.front())) device.ip = host;
    }
    if (service.type() == kDeviceType) {
        const auto at = service.name().find(kNameMarker);
        if (at == std::string::npos) return std::nullopt;
        device.dId = service.name().substr(at + std::string(kNameMarker).size());
        std::string model = service.name().substr(0, at);
        std::replace(model.begin(), model.end(), '-', '.');
        device.model = model;
        device.name = service.name();
        return device;
    }
    if (service.type() == kTVType) {
        const auto txt = txtOf(service);
        device.name = service.name();
        const std::string platformId = txtText(txt, "platform_id");
        // Reads the leading digits only: "650x" counts as 650, while text with no leading digit
        // stays 0 and selects the TV box model. For "12345" the loop stops at 1234, already past
        // the minimum.
        long value = 0;
        for (char c : platformId) {
            if (c < '0' || c > '9') break;
            value = value * 10 + (c - '0');
            if (value >= kTVPlatformIdMin) break;  // enough to decide; no overflow on long digit runs
        }
        device.model = value >= kTVPlatformIdMin ? kTVModel : kTVBoxModel;
        // Stays unset when mac or rid is missing; the record is returned all the same.
        device.dId = tvDeviceId(txt);
        return device;
    }
    return std::nullopt;
}

std::string IvokDiscovery::md5String(const std::string& text) {
    const auto digest = platform::md5(std::string_view(text));
    return platform::hexEncode(digest, platform::HexCase::Upper);
}

bool IvokDiscovery::getHost(std::string* host, std::uint16_t* port, std::uint8_t* family,
                            const platform::Bytes& address) {
    auto fail = [&] {
        if (host) host->clear();
        if (port) *port = 0;
        if (family) *family = 0;
        return false;
    };
    // Byte 1 holds the family and bytes 2-3 the port; an IPv4 address starts at byte 4, an IPv6
    // one at byte 8. No record under 16 bytes is accepted for either family.
    if (address.size() < 16) return fail();
    // The high byte comes first: 0x13 and 0x8F give 5007.
    const std::uint16_t portValue = static_cast<std::uint16_t>((address[2] << 8) | address[3]);
    // The scope ends at byte 27, so 28 bytes are needed. A shorter IPv6 record falls through to
    // the failure at the end.
    if (address[1] == platform::kAddressFamilyIPv6 && address.size() >= 28) {
        // The scope (bytes 24-27) is kept: a link-local address is reachable
        // only through its interface.
        const std::uint32_t scope = (std::uint32_t{address[24]} << 24) | (std::uint32_t{address[25]} << 16) |
                                    (std::uint32_t{address[26]} << 8) | address[27];
        if (host) *host = platform::addressText(address.data() + 8, true, scope);
        if (port) *port = portValue;
        if (family) *family = platform::kAddressFamilyIPv6;
        return true;
    }
    if (address[1] == platform::kAddressFamilyIPv4) {
        if (host) *host = platform::addressText(address.data() + 4, false);
        if (port) *port = portValue;
        if (family) *family = platform::kAddressFamilyIPv4;
        return true;
    }
    return fail();
}
