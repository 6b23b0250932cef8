/*
 * Keeps a fixed ring of recent message ids and tells whether an id is already in it, under one
 * lock from scan to store.
 */
#include "ZoPushSDK/KNXmppMessageFilter.h"

#include <functional>
#include <string_view>

const std::shared_ptr<KNXmppMessageFilter>& KNXmppMessageFilter::sharedSingleton() {
    static const std::shared_ptr<KNXmppMessageFilter> shared = std::make_shared<KNXmppMessageFilter>();
    return shared;
}

bool KNXmppMessageFilter::select(const std::string& messageId) {
    // An empty id is never stored, so it never counts as a duplicate.
    if (messageId.empty()) return false;
    const std::size_t hash = std::hash<std::string_view>{}(messageId);
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < used_; ++i)
        if (hashes_[i] == hash && arrList_[i] == messageId) return true;
    std::size_t slot = oldest_;
    if (used_ < kCapacity) {
        slot = used_++;
    } else {
        // With the ring full and oldest_ at 20, slot 20 is overwritten and (20 + 1) % 21 makes
        // slot 0 next. A repeated id keeps its place, so seeing it again doesn't prolong its stay.
        oldest_ = (oldest_ + 1) % kCapacity;
    }
    arrList_[slot] = messageId;
    hashes_[slot] = hash;
    return false;
}
