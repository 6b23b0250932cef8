#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"

// One generic-password item of the account kit, identified by a text I: its
// description and service are I, its generic attribute the bytes of I, and
// it sits in the util's access group when one is set.
class RYKeyChainUtil {
public:
    using Text = std::optional<std::string>;

    // None when no identifier is given.
    static std::shared_ptr<RYKeyChainUtil> initWithKeyChainItemIdentifier(const char* identifier);
    static std::shared_ptr<RYKeyChainUtil> utilForKeyChainItemIdentifier(const char* identifier);
    // The "UUID" item without access group.
    static const std::shared_ptr<RYKeyChainUtil>& sharedUtilForKeyChainItemIdentifierUUID();
    // The encrypted channel's token item "CATOKEN" in the CA-token access group.
    static const std::shared_ptr<RYKeyChainUtil>& sharedUtilForKeyChainItemIdentifierCATOKEN();

    explicit RYKeyChainUtil(std::string keyString);

    const std::string& keyString() const { return keyString_; }
    platform::Bytes getKeyData() const;
    Text keyChainAccessGroup() const;
    void setKeyChainAccessGroup(Text accessGroup);

    Text getFromKeyChain() const;
    // Updates the item when it exists, else adds it; answers whether the
    // write took place. None writes nothing.
    bool setToKeyChain(const Text& value);
    bool updateInKeyChain(const Text& value);
    bool removeFromKeyChain();

private:
    const std::string keyString_;
    mutable std::mutex mutex_;
    Text accessGroup_;
};
