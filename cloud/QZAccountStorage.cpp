/*
 * Persists the account list and the current user id in two separate places: a keyed archive below
 * the documents folder and an entry of the standard defaults. Saving turns each account into its
 * keyed form and writes them as one list. Loading runs that path backwards, and the account class
 * has to be registered with the archive loader before the file is read. A failed save ends in a
 * log line, so the caller can't tell it from a good one.
 */
#include "cloud/QZAccountStorage.h"

#include "cloud/QZAccount.h"
#include "platform/Environment.h"
#include "platform/KeyedArchiver.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

namespace {

constexpr const char* kLogTag = "cloud";

std::optional<std::string> historyPath() {
    auto documents = platform::Environment::documentsDirectory();
    if (!documents) {
        platform::log::warning(kLogTag, "no documents folder: " + documents.error().description());
        return std::nullopt;
    }
    return *documents + "/" + QZAccountStorage::kHistoryFileName;
}

}  // namespace

void QZAccountStorage::saveAccounts(const std::vector<std::shared_ptr<QZAccount>>& accounts) {
    auto path = historyPath();
    if (!path) return;
    platform::Value list = platform::Value::list();
    for (const auto& account : accounts) {
        // A null entry is skipped, so the archive can hold fewer records than the vector.
        if (account) list.push_back(platform::KeyedArchiver::encodeObject(*account));
    }
    auto status = platform::KeyedArchiver::archiveRootObject(list, *path);
    if (!status) platform::log::warning(kLogTag, "could not save the account history: " + status.error().description());
}

std::optional<std::vector<std::shared_ptr<QZAccount>>> QZAccountStorage::loadAccounts() {
    QZAccount::registerArchiveClass();
    auto path = historyPath();
    if (!path) return std::nullopt;
    auto root = platform::KeyedUnarchiver::unarchiveObjectWithFile(*path);
    if (!root || !root->isList()) return std::nullopt;
    std::vector<std::shared_ptr<QZAccount>> accounts;
    for (const auto& record : *root->asList()) {
        // A record that doesn't decode to an account is dropped and the rest keep their order. A
        // list without one usable record therefore gives an empty vector, not none.
        if (auto account = platform::KeyedUnarchiver::decodeObjectOfClass<QZAccount>(record)) {
            accounts.push_back(std::move(account));
        }
    }
    return accounts;
}

void QZAccountStorage::saveCurrentUserId(const std::optional<std::string>& userId) {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    // An empty text still counts as a user id and is stored.
    auto status = userId ? defaults->setObject(*userId, kCurrentUserKey) : defaults->removeObjectForKey(kCurrentUserKey);
    if (!status) platform::log::warning(kLogTag, "could not store the current user: " + status.error().description());
    defaults->synchronize();
}

std::optional<std::string> QZAccountStorage::loadCurrentUserId() {
    platform::Value stored = platform::UserDefaults::standardUserDefaults()->objectForKey(kCurrentUserKey);
    if (const std::string* userId = stored.asString()) return *userId;
    return std::nullopt;
}
