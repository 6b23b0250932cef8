#pragma once

#include <optional>
#include <string>

// The keychain item that keeps the installation's device id: a generic
// password whose description and generic attribute are "UUID", with an empty
// account and label, in the access group set here when there is one.
class RYUDIDKeyChainUtil {
public:
    using Text = std::optional<std::string>;

    static void setKeyChainAccessGroup(const Text& accessGroup);
    static Text keyChainAccessGroup();

    // The stored text, or none (not found or a keychain failure).
    static Text getUDIDFromKeyChain();
    // Updates the item when it exists, else adds it; answers whether the
    // write took place. None writes nothing.
    static bool setUDIDToKeyChain(const Text& udid);
    // NO when there is no item or the update failed.
    static bool updateUDIDInKeyChain(const Text& udid);
    static bool removeUDIDFromKeyChain();

    static constexpr const char* kItemIdentifier = "UUID";
};
