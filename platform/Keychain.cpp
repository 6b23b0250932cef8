/*
 * Keeps password items as a list of dictionaries under one key of a property-list file. Each
 * change runs as a callback inside the file's update call: it decodes the whole list, edits that
 * copy and stores it back, so a callback that returns early leaves the store as it was. The
 * outcome leaves the callback through a captured status, which counts only when the file call
 * itself succeeded. Lookups read a snapshot instead, and the password calls at the end are built
 * on the general ones.
 */
#include "platform/Keychain.h"

#include <algorithm>
#include <mutex>

#include "platform/Environment.h"

namespace platform {

namespace {

constexpr const char* kKind = "ombrik-keychain";
constexpr const char* kItemsKey = "items";

constexpr const char* kServiceKey = "service";
constexpr const char* kAccountKey = "account";
constexpr const char* kLabelKey = "label";
constexpr const char* kDescriptionKey = "description";
constexpr const char* kGenericKey = "generic";
constexpr const char* kAccessGroupKey = "accessGroup";
constexpr const char* kDataKey = "data";

// An absent text writes no key, whereas an empty one is stored, so the two stay distinct in the
// file.
void putText(Value& v, const char* key, const std::optional<std::string>& text) {
    if (text) v.set(key, *text);
}

std::optional<std::string> text(const Value& v, const char* key) { return v.getString(key); }

Value encodeItem(const KeychainAttributes& a, const Bytes& data) {
    Value v = Value::dictionary();
    putText(v, kServiceKey, a.service);
    putText(v, kAccountKey, a.account);
    putText(v, kLabelKey, a.label);
    putText(v, kDescriptionKey, a.description);
    if (a.generic) v.set(kGenericKey, *a.generic);
    putText(v, kAccessGroupKey, a.accessGroup);
    v.set(kDataKey, data);
    return v;
}

// An entry without data still becomes an item, with empty bytes. Keys not read here are lost when
// the list is next stored, so a new attribute needs a line both here and in encodeItem.
KeychainItem decodeItem(const Value& v) {
    KeychainItem item;
    item.attributes.service = text(v, kServiceKey);
    item.attributes.account = text(v, kAccountKey);
    item.attributes.label = text(v, kLabelKey);
    item.attributes.description = text(v, kDescriptionKey);
    if (auto* g = v.getData(kGenericKey)) item.attributes.generic = *g;
    item.attributes.accessGroup = text(v, kAccessGroupKey);
    if (auto* d = v.getData(kDataKey)) item.data = *d;
    return item;
}

// Folds only A to Z, independent of locale: "Mail" equals "mAIL", but accented letters must agree
// byte for byte. The size test has to come first, because std::equal reads as many characters from
// b as a has.
bool equalText(std::string_view a, std::string_view b, bool caseInsensitive) {
    if (!caseInsensitive) return a == b;
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A wanted text never matches an absent one, even when the wanted text is empty; sameIdentity, by
// contrast, treats those two as equal.
bool matchesText(const std::optional<std::string>& wanted, const std::optional<std::string>& have,
                 bool caseInsensitive) {
    if (!wanted) return true;
    return have && equalText(*wanted, *have, caseInsensitive);
}

// All given attributes must match together, so a query with none set matches every item, and
// remove would then empty the list.
bool matches(const KeychainQuery& q, const KeychainAttributes& a) {
    const auto& m = q.match;
    bool ci = q.caseInsensitive;
    return matchesText(m.service, a.service, ci) && matchesText(m.account, a.account, ci) &&
           matchesText(m.label, a.label, ci) && matchesText(m.description, a.description, ci) &&
           matchesText(m.accessGroup, a.accessGroup, ci) && (!m.generic || (a.generic && *m.generic == *a.generic));
}

// Always compares with case, whatever a query asks for: accounts "Ann" and "ann" are two items.
// Label, description and generic bytes play no part.
bool sameIdentity(const KeychainAttributes& a, const KeychainAttributes& b) {
    return a.service.value_or("") == b.service.value_or("") && a.account.value_or("") == b.account.value_or("") &&
           a.accessGroup.value_or("") == b.accessGroup.value_or("");
}

// A store without a list yields no items, which lets the first add start from nothing. Entries
// that aren't dictionaries are skipped.
std::vector<KeychainItem> itemsOf(const Value& store) {
    std::vector<KeychainItem> items;
    if (auto* list = store.getList(kItemsKey)) {
        for (const auto& v : *list) {
            if (v.isDictionary()) items.push_back(decodeItem(v));
        }
    }
    return items;
}

// Replaces the whole list in vector order, which is what keeps "first match" in copyMatching
// meaning the oldest item.
void storeItems(Value& store, const std::vector<KeychainItem>& items) {
    List list;
    list.reserve(items.size());
    for (const auto& item : items) list.push_back(encodeItem(item.attributes, item.data));
    store.set(kItemsKey, Value(std::move(list)));
}

// Leaves the other attributes unset, so an item matches whatever its label or access group.
KeychainQuery exactQuery(std::string_view service, std::string_view account) {
    KeychainQuery q;
    q.match.service = std::string(service);
    q.match.account = std::string(account);
    return q;
}

}  // namespace

Keychain::Keychain(std::string path) : file_(std::move(path), kKind) {}

std::shared_ptr<Keychain> Keychain::defaultKeychain() {
    static std::mutex mutex;
    // Allocated once and never freed, so it can still be used while other static objects are
    // destroyed at exit.
    static std::shared_ptr<Keychain>& shared = *new std::shared_ptr<Keychain>;
    auto folder = Environment::keychainDirectory();
    if (!folder) return nullptr;
    std::string path = *folder + "/" + kFileName;
    std::lock_guard lock(mutex);
    // When the root has moved, a new keychain takes the place of the shared one; callers still
    // holding the old one keep it alive through their own pointer.
    if (!shared || shared->path() != path) shared = std::make_shared<Keychain>(path);
    return shared;
}

OSStatus Keychain::add(const KeychainAttributes& attributes, const Bytes& data) {
    OSStatus status = kSuccess;
    auto written = file_.update([&](Value& store) {
        auto items = itemsOf(store);
        for (const auto& item : items) {
            if (sameIdentity(item.attributes, attributes)) {
                status = kDuplicateItem;
                return;
            }
        }
        items.push_back({attributes, data});
        storeItems(store, items);
    });
    // Must be tested before status, which still says kSuccess if the file call failed.
    if (!written) return kIO;
    return status;
}

OSStatus Keychain::copyMatching(const KeychainQuery& query, KeychainItem* result) const {
    // The items are decoded copies, so moving one into the result takes nothing from the store.
    for (auto& item : itemsOf(file_.snapshot())) {
        if (matches(query, item.attributes)) {
            if (result) *result = std::move(item);
            return kSuccess;
        }
    }
    return kItemNotFound;
}

OSStatus Keychain::update(const KeychainQuery& query, const KeychainAttributes& changes,
                          const std::optional<Bytes>& data) {
    OSStatus status = kSuccess;
    auto written = file_.update([&](Value& store) {
        auto items = itemsOf(store);
        bool found = false;
        for (auto& item : items) {
            if (!matches(query, item.attributes)) continue;
            found = true;
            auto& a = item.attributes;
            // Only attributes that are given are copied, so a change can set a text to empty but
            // can't make it absent again.
            if (changes.service) a.service = changes.service;
            if (changes.account) a.account = changes.account;
            if (changes.label) a.label = changes.label;
            if (changes.description) a.description = changes.description;
            if (changes.generic) a.generic = changes.generic;
            if (changes.accessGroup) a.accessGroup = changes.accessGroup;
            if (data) item.data = *data;
        }
        if (!found) {
            status = kItemNotFound;
            return;
        }
        // Checked after all changes are made, since the changed items may collide with each other
        // as well as with untouched ones. With items (mail, ann) and (mail, bob), a query for mail
        // that sets the account to "cat" makes both (mail, cat); the pair 0, 1 is found and
        // nothing is stored.
        for (std::size_t i = 0; i < items.size(); ++i) {
            for (std::size_t j = i + 1; j < items.size(); ++j) {
                if (sameIdentity(items[i].attributes, items[j].attributes)) {
                    status = kDuplicateItem;
                    return;
                }
            }
        }
        storeItems(store, items);
    });
    if (!written) return kIO;
    return status;
}

OSStatus Keychain::remove(const KeychainQuery& query) {
    OSStatus status = kSuccess;
    auto written = file_.update([&](Value& store) {
        auto items = itemsOf(store);
        // Moves the kept items forward in their old order and returns where they end. With A, B, C
        // and only B matching, A and C come first and the erase below drops the one leftover slot.
        auto kept = std::remove_if(items.begin(), items.end(),
                                   [&](const KeychainItem& item) { return matches(query, item.attributes); });
        if (kept == items.end()) {
            status = kItemNotFound;
            return;
        }
        items.erase(kept, items.end());
        storeItems(store, items);
    });
    if (!written) return kIO;
    return status;
}

std::optional<std::string> Keychain::passwordForService(std::string_view service, std::string_view account) const {
    KeychainItem item;
    if (copyMatching(exactQuery(service, account), &item) != kSuccess) return std::nullopt;
    return std::string(item.data.begin(), item.data.end());
}

OSStatus Keychain::setPassword(std::string_view password, std::string_view service, std::string_view account) {
    Bytes data(password.begin(), password.end());
    OSStatus status = update(exactQuery(service, account), {}, data);
    // Success and file errors are both final here; only a missing item goes on to add. Updating
    // first keeps the label and other attributes of an existing item.
    if (status != kItemNotFound) return status;
    KeychainAttributes attributes;
    attributes.service = std::string(service);
    attributes.account = std::string(account);
    status = add(attributes, data);
    // Another thread or process may have added it in between.
    if (status == kDuplicateItem) status = update(exactQuery(service, account), {}, data);
    return status;
}

OSStatus Keychain::deletePassword(std::string_view service, std::string_view account) {
    return remove(exactQuery(service, account));
}

}  // namespace platform
