/*
 * Reads, adds, updates and deletes one keychain item described by the struct's fields. A write
 * first reads: a value found leads to update, anything else to an add. An update in turn searches
 * for the item and then addresses it by the attributes the search returned. No state is kept
 * between calls, so each one asks for the default keychain again and reports a missing one as a
 * failure.
 */
#include "account/RYKeyChainItem.h"

#include "platform/Keychain.h"
#include "platform/Log.h"

namespace {

constexpr const char* kLogTag = "account";

void line(const std::string& text) { platform::log::info(kLogTag, text); }
void failure(const std::string& text, platform::OSStatus status) {
    platform::log::warning(kLogTag, text + std::to_string(status));
}

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

RYKeyChainItem::Text RYKeyChainItem::read() const {
    auto keychain = platform::Keychain::defaultKeychain();
    if (!keychain) {
        failure("KeyChain Item query Error: ", platform::Keychain::kIO);
        return std::nullopt;
    }
    platform::KeychainQuery query;
    query.caseInsensitive = true;
    query.match.description = description;
    query.match.generic = generic;
    query.match.service = service;
    // An empty group is left out of the query, so the search is not limited to a group.
    if (nonEmpty(accessGroup)) query.match.accessGroup = accessGroup;
    platform::KeychainItem item;
    platform::OSStatus status = keychain->copyMatching(query, &item);
    // Absence is an ordinary outcome and is logged as information, while other failures are
    // warnings with their status. The caller gets none for both.
    if (status == platform::Keychain::kItemNotFound) {
        line("KeyChain Item: item not found");
        return std::nullopt;
    }
    if (status != platform::Keychain::kSuccess) {
        failure("KeyChain Item query Error: ", status);
        return std::nullopt;
    }
    line("KeyChain Item success ");
    // The bytes are taken over unchanged. An item with empty data gives an empty text, not none,
    // so write still sees it as existing.
    return std::string(item.data.begin(), item.data.end());
}

bool RYKeyChainItem::write(const Text& value) const {
    if (!value) return false;
    // A read that failed for another reason than absence also leads to the add below, whose own
    // status then decides the answer.
    if (read()) return update(value);
    auto keychain = platform::Keychain::defaultKeychain();
    if (!keychain) {
        failure("Add KeyChain Item Error: ", platform::Keychain::kIO);
        return false;
    }
    platform::KeychainAttributes attributes;
    attributes.description = description;
    attributes.generic = generic;
    attributes.service = service;
    attributes.account = accountAndLabel;
    attributes.label = accountAndLabel;
    if (nonEmpty(accessGroup)) attributes.accessGroup = accessGroup;
    platform::OSStatus status = keychain->add(attributes, platform::Bytes(value->begin(), value->end()));
    if (status != platform::Keychain::kSuccess) {
        failure("Add KeyChain Item Error: ", status);
        return false;
    }
    line("Add KeyChain Item Success");
    return true;
}

bool RYKeyChainItem::update(const Text& value) const {
    if (!value) return false;
    auto keychain = platform::Keychain::defaultKeychain();
    if (!keychain) return false;
    // Description and access group stay out of this search, so an item is found even when those
    // differ from the fields here.
    platform::KeychainQuery search;
    search.caseInsensitive = true;
    search.match.generic = generic;
    search.match.service = service;
    platform::KeychainItem found;
    if (keychain->copyMatching(search, &found) != platform::Keychain::kSuccess) return false;

    // The item found, matched by its own attributes.
    platform::KeychainQuery exact;
    // Using the found attributes aims the update at that one item, not at whatever else the
    // broader search could match.
    exact.match = found.attributes;
    // Account, label and access group are not among the changes. They are given only when write
    // adds the item.
    platform::KeychainAttributes changes;
    changes.description = description;
    changes.generic = generic;
    changes.service = service;
    platform::OSStatus status =
        keychain->update(exact, changes, platform::Bytes(value->begin(), value->end()));
    if (status != platform::Keychain::kSuccess) {
        failure("Update KeyChain Item Error: ", status);
        return false;
    }
    line("Update KeyChain Item Success");
    return true;
}

bool RYKeyChainItem::remove() const {
    auto keychain = platform::Keychain::defaultKeychain();
    // Starting from kIO lets a missing keychain take the same failure path as a failed removal.
    platform::OSStatus status = platform::Keychain::kIO;
    if (keychain) {
        platform::KeychainQuery query;
        query.match.generic = generic;
        query.match.service = service;
        status = keychain->remove(query);
    }
    // Any status but success answers false, so false does not prove that the item is still there.
    if (status != platform::Keychain::kSuccess) {
        failure("delete UUID from KeyChain Error: ", status);
        return false;
    }
    line("delete UUID from KeyChain success");
    return true;
}
