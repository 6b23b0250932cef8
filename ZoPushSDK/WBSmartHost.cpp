/*
 * Hands out host records in rotation from the configured setting and, separately, keeps a cached
 * resolver reply up to date. Choosing a host touches only the setting and nextIndex_. A reset
 * rewinds that index and starts a refresh, which runs the request on the task queue and publishes
 * the reply on the main queue. The mutex guards the index, the cache and the lazily made queue,
 * and is not recursive, so methods release it before calling one another.
 */
#include "ZoPushSDK/WBSmartHost.h"

#include "ZoPushSDK/ZoPushNetworkXMPPUtils.h"
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "ZoPushSDK/ZoPushSettings.h"

std::string WBXmppHostInfo::mPublicIp() const {
    std::lock_guard lock(mutex_);
    return mPublicIp_;
}
void WBXmppHostInfo::setMPublicIp(std::string value) {
    std::lock_guard lock(mutex_);
    mPublicIp_ = std::move(value);
}
std::string WBXmppHostInfo::mHost() const {
    std::lock_guard lock(mutex_);
    return mHost_;
}
void WBXmppHostInfo::setMHost(std::string value) {
    std::lock_guard lock(mutex_);
    mHost_ = std::move(value);
}

WBSmartHost::WBSmartHost() = default;

std::vector<std::string> WBSmartHost::hosts() const {
    std::vector<std::string> list;
    const std::string setting = ZoPushSettings::xmppHost();
    std::size_t start = 0;
    // Empty pieces are skipped: "a,,b" gives a and b, and "a," gives just a. The last piece moves
    // start past the end, which ends the loop.
    while (start <= setting.size()) {
        auto end = setting.find(',', start);
        if (end == std::string::npos) end = setting.size();
        auto host = setting.substr(start, end - start);
        if (!host.empty()) list.push_back(host);
        start = end + 1;
    }
    // The list is never empty, which nextURL relies on when it divides by its size.
    if (list.empty()) list.emplace_back(ZoPushSettings::kDefaultXmppHost);
    return list;
}

std::string WBSmartHost::nextURL() {
    const auto list = hosts();
    std::lock_guard lock(mutex_);
    // With two hosts the calls give the first, the second, then the first again. The setting is
    // read anew at each call, so the modulo also keeps the index in range when the list has become
    // shorter.
    return list[nextIndex_++ % list.size()];
}

std::shared_ptr<WBXmppHostInfo> WBSmartHost::nextHostInfo() {
    auto info = std::make_shared<WBXmppHostInfo>();
    info->setMHost(nextURL());
    info->setMPublicIp(kPublicIp);
    return info;
}

void WBSmartHost::resetHostInfo() {
    {
        std::lock_guard lock(mutex_);
        nextIndex_ = 0;
    }
    update();
}

std::shared_ptr<platform::DispatchQueue> WBSmartHost::getTaskQueue() {
    std::lock_guard lock(mutex_);
    if (!objTaskQueue_) objTaskQueue_ = platform::DispatchQueue::serial(ZoPushSettings::hostQueueLabel());
    return objTaskQueue_;
}

platform::Value WBSmartHost::dicHosts() const {
    std::lock_guard lock(mutex_);
    return dicHosts_;
}

void WBSmartHost::setNetwork(std::shared_ptr<ZoPushNetWorkBaseUtils> network) {
    std::lock_guard lock(mutex_);
    network_ = std::move(network);
}

void WBSmartHost::update() {
    std::shared_ptr<ZoPushNetWorkBaseUtils> network;
    {
        std::lock_guard lock(mutex_);
        // The stored reply only fills an empty cache; it doesn't replace one already received.
        if (!dicHosts_.isDictionary() || dicHosts_.empty()) {
            if (auto stored = ZoPushSDKPreferenceUtil::getDictionaryWithKey(ZoPushSDKPreferenceUtil::kHostCacheList))
                dicHosts_ = *stored;
        }
        network = network_ ? network_ : ZoPushNetworkXMPPUtils::sharedNetworkSingleton();
    }
    // getTaskQueue locks mutex_ itself, so the block above has to end first. The task holds the
    // request object strongly but the provider only weakly.
    std::weak_ptr<WBSmartHost> weak = weak_from_this();
    getTaskQueue()->async([weak, network] {
        // Refreshes still queued when the provider (with its connector) is
        // gone are not sent: a connection that flapped a hundred times leaves
        // nothing to run after it.
        if (weak.expired()) return;
        platform::Value input = platform::Value::dictionary();
        input.set("ver", platform::Value(std::string(kResolverVersion)));
        platform::Value output = platform::Value::dictionary();
        const auto code = network->doPerformRequest(ZoPushNetworkXMPPUtils::kGetFallback, input, output);
        // A failed or empty reply leaves both the cache and the preferences as they were.
        if (code != ZoPushNetWorkBaseUtils::kResultOK || !output.isDictionary() || output.empty()) return;
        platform::DispatchQueue::main()->async([weak, output] {
            // The reply is stored even when the provider has gone meanwhile; only the copy in
            // memory needs it alive.
            ZoPushSDKPreferenceUtil::setKeyDictionaryValue(ZoPushSDKPreferenceUtil::kHostCacheList, output);
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex_);
            self->dicHosts_ = output;
        });
    });
}
