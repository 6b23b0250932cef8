#include "ZoPushSDK/KNXmppMessageFilter.h"

#include <algorithm>

const std::shared_ptr<KNXmppMessageFilter>& KNXmppMessageFilter::sharedSingleton() {
    static const std::shared_ptr<KNXmppMessageFilter> shared = std::make_shared<KNXmppMessageFilter>();
    return shared;
}

bool KNXmppMessageFilter::select(const std::string& messageId) {
    if (messageId.empty()) return false;
    std::lock_guard lock(mutex_);
    const auto end = arrList_.begin() + static_cast<std::ptrdiff_t>(used_);
    if (std::find(arrList_.begin(), end, messageId) != end) return true;
    if (used_ < kCapacity) {
        arrList_[used_++] = messageId;
    } else {
        arrList_[oldest_] = messageId;
        oldest_ = (oldest_ + 1) % kCapacity;
    }
    return false;
}
