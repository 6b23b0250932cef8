/*
 * Each keychain operation builds a new item through deviceIdItem and makes one call on it, so
 * nothing read from the keychain is kept here between calls. The access group is the one piece of
 * shared state: it is copied into the item under a mutex, so it has to be set before the calls
 * that are to use it.
 */
#include "account/RYUDIDKeyChainUtil.h"

#include <mutex>

#include "account/RYKeyChainItem.h"

namespace {

std::mutex& groupMutex() {
    static std::mutex m;
    return m;
}

// The reference is unguarded, so hold groupMutex for as long as it is in use.
std::optional<std::string>& accessGroup() {
    static std::optional<std::string> group;
    return group;
}

RYKeyChainItem deviceIdItem() {
    RYKeyChainItem item;
    item.description = RYUDIDKeyChainUtil::kItemIdentifier;
    item.generic = platform::Bytes(item.description.begin(), item.description.end());
    item.accountAndLabel = std::string();
    item.accessGroup = RYUDIDKeyChainUtil::keyChainAccessGroup();
    return item;
}

}  // namespace

void RYUDIDKeyChainUtil::setKeyChainAccessGroup(const Text& group) {
    std::lock_guard lock(groupMutex());
    accessGroup() = group;
}

RYUDIDKeyChainUtil::Text RYUDIDKeyChainUtil::keyChainAccessGroup() {
    std::lock_guard lock(groupMutex());
    return accessGroup();
}

RYUDIDKeyChainUtil::Text RYUDIDKeyChainUtil::getUDIDFromKeyChain() { return deviceIdItem().read(); }

bool RYUDIDKeyChainUtil::setUDIDToKeyChain(const Text& udid) { return deviceIdItem().write(udid); }

bool RYUDIDKeyChainUtil::updateUDIDInKeyChain(const Text& udid) { return deviceIdItem().update(udid); }

bool RYUDIDKeyChainUtil::removeUDIDFromKeyChain() { return deviceIdItem().remove(); }
