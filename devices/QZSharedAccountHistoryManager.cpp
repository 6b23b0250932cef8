/*
 * Keeps a list of accounts in memory and mirrors it to the file cache, while edits and
 * asynchronous loads may overlap. An edit changes the live list at once and, during a load, is
 * also noted in one of two journals. finishLoad() applies those journals to the stored records,
 * and the last load to end makes any save that was put off. Nothing here locks, so the calls must
 * not run concurrently.
 */
#include "devices/QZSharedAccountHistoryManager.h"

#include <algorithm>

#include "cloud/QZPlistCacheEngine.h"
#include "platform/Context.h"
#include "platform/KeyedArchiver.h"
#include "platform/Text.h"

namespace {

// An account that is null or has no user id matches nothing, not even itself.
bool sameUser(const QZSharedAccountHistoryManager::Account& a, const QZSharedAccountHistoryManager::Account& b) {
    return a && b && a->userId() && b->userId() && platform::equalsIgnoringCase(*a->userId(), *b->userId());
}

bool containsUser(const std::vector<QZSharedAccountHistoryManager::Account>& list,
                  const QZSharedAccountHistoryManager::Account& account) {
    return std::any_of(list.begin(), list.end(), [&](const auto& entry) { return sameUser(entry, account); });
}

}  // namespace

std::shared_ptr<QZSharedAccountHistoryManager> QZSharedAccountHistoryManager::sharedManager() {
    return platform::Context::current()->instance<QZSharedAccountHistoryManager>(
        [] { return std::make_shared<QZSharedAccountHistoryManager>(); });
}

void QZSharedAccountHistoryManager::addAccount(const Account& account) {
    if (!account || !account->userId()) return;
    if (containsUser(accountList_, account)) return;
    accountList_.push_back(account);
    if (loadsRunning_ > 0) {
        addedDuringLoad_.push_back(account);
        // The latest edit wins: an account deleted and then added again during a load must leave
        // the deleted journal, or the merge would skip its stored record.
        std::erase_if(deletedDuringLoad_, [&](const Account& a) { return sameUser(a, account); });
    }
    save();
}

void QZSharedAccountHistoryManager::delAccount(const Account& account) {
    if (!account) return;
    auto found = std::find_if(accountList_.begin(), accountList_.end(),
                              [&](const Account& entry) { return sameUser(entry, account); });
    if (found == accountList_.end()) return;
    if (loadsRunning_ > 0) {
        deletedDuringLoad_.push_back(*found);
        std::erase_if(addedDuringLoad_, [&](const Account& a) { return sameUser(a, account); });
    }
    // Erased last, because account may refer to an element of the live list and is still used
    // above.
    accountList_.erase(found);
    save();
}

void QZSharedAccountHistoryManager::load() {
    ++loadsRunning_;
    // The pending callback does not keep the manager alive. The manager must be owned by a
    // shared_ptr, otherwise weak is empty and finishLoad() never runs.
    std::weak_ptr<QZSharedAccountHistoryManager> weak = weak_from_this();
    QZPlistCacheEngine::sharedEngine()->asyncLoadFromFile(kCacheName, [weak](std::optional<platform::Value> stored) {
        if (auto self = weak.lock()) self->finishLoad(stored);
    });
}

void QZSharedAccountHistoryManager::finishLoad(const std::optional<platform::Value>& stored) {
    if (loadsRunning_ > 0) --loadsRunning_;
    if (stored && stored->isList()) {
        std::vector<Account> merged;
        for (const auto& record : *stored->asList()) {
            auto account = platform::KeyedUnarchiver::decodeObjectOfClass<QZDataAccountBasic>(record);
            if (!account || !account->userId() || containsUser(merged, account)) continue;
            if (containsUser(deletedDuringLoad_, account)) continue;
            merged.push_back(std::move(account));
        }
        // Entries added before the load ended are kept after the stored ones.
        for (const auto& account : addedDuringLoad_) {
            if (!containsUser(merged, account)) merged.push_back(account);
        }
        accountList_ = std::move(merged);
    }
    // With overlapping loads the journals must survive until the last one ends, since each merge
    // needs them.
    if (loadsRunning_ == 0) {
        addedDuringLoad_.clear();
        deletedDuringLoad_.clear();
        if (saveAfterLoad_) {
            saveAfterLoad_ = false;
            save();
        }
    }
}

void QZSharedAccountHistoryManager::save() {
    if (loadsRunning_ > 0) {
        saveAfterLoad_ = true;
        return;
    }
    platform::List records;
    for (const auto& account : accountList_) {
        // Callers can change the live list through getSharedAccountList(), so a null entry is
        // possible.
        if (account) records.push_back(platform::KeyedArchiver::encodeObject(*account));
    }
    QZPlistCacheEngine::sharedEngine()->asyncSave(platform::Value(std::move(records)), kCacheName, nullptr);
}
