#include "ZoPushSDK/KNXmppMessageFilter.h"

#include <algorithm>

const std::shared_ptr<KNXmppMessageFilter>& KNXmppMessageFilter::sharedSingleton() {
    static const std::shared_ptr<KNXmppMessageFilter> shared = std::make_shared<KNXmppMessageFilter>();
    return shared;
}

bool KNXmppMessageFilter::select(const std::string& messageId) {
    if (messageId.empty()) return false;
    std::lock_guard lock(mutex_);
    if (std::find(arrList_.begin(), arrList_.end(), messageId) != arrList_.end()) return true;
    arrList_.push_back(messageId);
    while (arrList_.size() > kCapacity) arrList_.pop_front();
    return false;
}
