/*
 * Binds one identifier and an optional access group to the keychain work of RYKeyChainItem. Each
 * operation builds a fresh item from the util's current state and hands the call to it, so the
 * util itself caches no keychain data. The mutex guards only the access group; the identifier is
 * const and needs no lock.
 */
#include "account/RYKeyChainUtil.h"

#include "account/RYKeyChainItem.h"
#include "account/RYPassportSettings.h"

std::shared_ptr<RYKeyChainUtil> RYKeyChainUtil::initWithKeyChainItemIdentifier(const char* identifier) {
    // Building a std::string from a null pointer is undefined, so null is turned away first. An
    // empty identifier is accepted.
    if (!identifier) return nullptr;
    return std::make_shared<RYKeyChainUtil>(identifier);
}

std::shared_ptr<RYKeyChainUtil> RYKeyChainUtil::utilForKeyChainItemIdentifier(const char* identifier) {
    return initWithKeyChainItemIdentifier(identifier);
}

const std::shared_ptr<RYKeyChainUtil>& RYKeyChainUtil::sharedUtilForKeyChainItemIdentifierUUID() {
    static const std::shared_ptr<RYKeyChainUtil> util = std::make_shared<RYKeyChainUtil>("UUID");
    return util;
}

const std::shared_ptr<RYKeyChainUtil>& RYKeyChainUtil::sharedUtilForKeyChainItemIdentifierCATOKEN() {
    static const std::shared_ptr<RYKeyChainUtil> util = [] {
        auto u = std::make_shared<RYKeyChainUtil>("CATOKEN");
        // The group is read once, when the shared util is first asked for. Settings installed
        // later do not change it.
        u->setKeyChainAccessGroup(RYPassportSettings::current()->caTokenAccessGroup);
        return u;
    }();
    return util;
}

RYKeyChainUtil::RYKeyChainUtil(std::string keyString) : keyString_(std::move(keyString)) {}

platform::Bytes RYKeyChainUtil::getKeyData() const { return platform::Bytes(keyString_.begin(), keyString_.end()); }

RYKeyChainUtil::Text RYKeyChainUtil::keyChainAccessGroup() const {
    std::lock_guard lock(mutex_);
    return accessGroup_;
}

void RYKeyChainUtil::setKeyChainAccessGroup(Text accessGroup) {
    std::lock_guard lock(mutex_);
    accessGroup_ = std::move(accessGroup);
}

namespace {

// The group is copied under the util's lock, which is released before the keychain is used. A
// group set meanwhile applies from the next operation.
RYKeyChainItem itemOf(const RYKeyChainUtil& util) {
    RYKeyChainItem item;
    item.description = util.keyString();
    item.generic = util.getKeyData();
    item.service = util.keyString();
    item.accessGroup = util.keyChainAccessGroup();
    return item;
}

}  // namespace

RYKeyChainUtil::Text RYKeyChainUtil::getFromKeyChain() const { return itemOf(*this).read(); }

bool RYKeyChainUtil::setToKeyChain(const Text& value) { return itemOf(*this).write(value); }

bool RYKeyChainUtil::updateInKeyChain(const Text& value) { return itemOf(*this).update(value); }

bool RYKeyChainUtil::removeFromKeyChain() { return itemOf(*this).remove(); }
