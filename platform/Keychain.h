#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/PropertyListFile.h"
#include "platform/Value.h"

namespace platform {

// Result codes of keychain calls, as the platform numbers them.
using OSStatus = std::int32_t;

// The attributes of a generic-password item. In a query, each attribute
// given must match; an absent one matches anything.
struct KeychainAttributes {
    std::optional<std::string> service;
    std::optional<std::string> account;
    std::optional<std::string> label;
    std::optional<std::string> description;
    std::optional<Bytes> generic;
    std::optional<std::string> accessGroup;
};

struct KeychainItem {
    KeychainAttributes attributes;
    Bytes data;
};

struct KeychainQuery {
    KeychainAttributes match;
    // Texts compare ignoring ASCII case (the generic bytes always exactly).
    bool caseInsensitive = false;
};

// Generic-password items in a file store: <root>/keychain/items.plist, a
// 0600 file in a 0700 folder, written at once and atomically. An item is
// identified by its service, account and access group (absent counting as
// empty): adding a second one with the same three is a duplicate. The data
// of an item is never logged. Thread-safe, and safe between processes.
class Keychain {
public:
    static constexpr OSStatus kSuccess = 0;
    static constexpr OSStatus kUnimplemented = -4;
    static constexpr OSStatus kIO = -36;
    static constexpr OSStatus kParam = -50;
    static constexpr OSStatus kDuplicateItem = -25299;
    static constexpr OSStatus kItemNotFound = -25300;

    static constexpr const char* kFileName = "items.plist";

    // The keychain under the current root (shared while the root stays the
    // same); nullptr when its folder can't be made.
    static std::shared_ptr<Keychain> defaultKeychain();

    explicit Keychain(std::string path);

    const std::string& path() const { return file_.path(); }

    // Adds an item; kDuplicateItem when one with the same service, account
    // and access group exists.
    [[nodiscard]] OSStatus add(const KeychainAttributes& attributes, const Bytes& data);
    // The first matching item (in the order they were added), attributes
    // and data; kItemNotFound when none matches. `result` may be nullptr.
    [[nodiscard]] OSStatus copyMatching(const KeychainQuery& query, KeychainItem* result) const;
    // Changes every matching item: each attribute given in `changes` is set,
    // and the data when given. kItemNotFound when none matches,
    // kDuplicateItem when the change would make two items the same.
    [[nodiscard]] OSStatus update(const KeychainQuery& query, const KeychainAttributes& changes,
                    const std::optional<Bytes>& data);
    // Deletes every matching item; kItemNotFound when none matches.
    [[nodiscard]] OSStatus remove(const KeychainQuery& query);

    // The password wrapper most callers need: one item per service and
    // account, no access group, its data a UTF-8 text.
    std::optional<std::string> passwordForService(std::string_view service, std::string_view account) const;
    // Adds the item, or updates its data when it exists.
    [[nodiscard]] OSStatus setPassword(std::string_view password, std::string_view service, std::string_view account);
    [[nodiscard]] OSStatus deletePassword(std::string_view service, std::string_view account);

private:
    PropertyListFile file_;
};

}  // namespace platform
