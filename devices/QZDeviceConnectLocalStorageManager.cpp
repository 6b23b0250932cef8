/*
 * Keeps device tokens by did in memory and mirrors the table to the file cache as one dictionary.
 * sharedManager() creates the object and starts a load, whose callback passes what it read to
 * finishLoad() for merging. Changes go through saveLocked(), which writes the whole table, or just
 * notes that a save is wanted while loadsRunning_ is above zero. mutex_ guards the table, the
 * counter and the sets of changes.
 */
#include "devices/QZDeviceConnectLocalStorageManager.h"

#include "cloud/QZPlistCacheEngine.h"
#include "platform/Context.h"
#include "platform/Value.h"

std::shared_ptr<QZDeviceConnectLocalStorageManager> QZDeviceConnectLocalStorageManager::sharedManager() {
    return platform::Context::current()->instance<QZDeviceConnectLocalStorageManager>([] {
        auto created = std::make_shared<QZDeviceConnectLocalStorageManager>();
        // The constructor can't do this: weak_from_this() is empty until make_shared has taken
        // ownership, and the callback would then discard what it read.
        created->loadCacheData();
        return created;
    });
}

// The file cache is taken once, here: asking the context for it while this
// object's lock is held would take the two locks in the other order than
// creation does.
QZDeviceConnectLocalStorageManager::QZDeviceConnectLocalStorageManager()
    : cacheEngine_(QZPlistCacheEngine::sharedEngine()) {}

void QZDeviceConnectLocalStorageManager::addDid(const std::string& did, const std::string& token) {
    if (did.empty() || token.empty()) return;
    std::lock_guard lock(mutex_);
    if (!didTokenFromUAP_) didTokenFromUAP_.emplace();
    (*didTokenFromUAP_)[did] = token;
    if (loadsRunning_ > 0) {
        addedDuringLoad_.insert(did);
        droppedDuringLoad_.erase(did);
    }
    saveLocked();
}

void QZDeviceConnectLocalStorageManager::delDid(const std::string& did) {
    if (did.empty()) return;
    std::lock_guard lock(mutex_);
    // A did that so far exists only in the file isn't found here; finishLoad() asks for the save
    // once it has erased it from the stored table.
    bool stored = didTokenFromUAP_ && didTokenFromUAP_->erase(did) > 0;
    if (loadsRunning_ > 0) {
        // The did may be in the table still being read: it stays dropped.
        addedDuringLoad_.erase(did);
        droppedDuringLoad_.insert(did);
    }
    if (stored) saveLocked();
}

std::optional<std::string> QZDeviceConnectLocalStorageManager::getTokenOfDid(const std::string& did) const {
    std::lock_guard lock(mutex_);
    if (!didTokenFromUAP_) return std::nullopt;
    auto it = didTokenFromUAP_->find(did);
    if (it == didTokenFromUAP_->end()) return std::nullopt;
    return it->second;
}

void QZDeviceConnectLocalStorageManager::saveCacheData() {
    std::lock_guard lock(mutex_);
    saveLocked();
}

// The caller must hold mutex_, which isn't recursive. Dropping the last did leaves an empty table,
// not an absent one, so an empty dictionary is still written over the old one.
void QZDeviceConnectLocalStorageManager::saveLocked() {
    if (loadsRunning_ > 0) {
        saveWanted_ = true;
        return;
    }
    if (!didTokenFromUAP_) return;
    platform::Dictionary table;
    for (const auto& [did, token] : *didTokenFromUAP_) table[did] = token;
    cacheEngine_->asyncSave(platform::Value(std::move(table)), kCacheName, nullptr);
}

void QZDeviceConnectLocalStorageManager::loadCacheData() {
    {
        std::lock_guard lock(mutex_);
        // Only the first of overlapping loads clears the sets; clearing them again would lose
        // changes an earlier load still has to merge.
        if (loadsRunning_++ == 0) {
            addedDuringLoad_.clear();
            droppedDuringLoad_.clear();
        }
    }
    std::weak_ptr<QZDeviceConnectLocalStorageManager> weak = weak_from_this();
    cacheEngine_->asyncLoadFromFile(
        kCacheName, [weak](std::optional<platform::Value> object) {
            auto self = weak.lock();
            if (!self) return;
            std::optional<std::map<std::string, std::string>> stored;
            if (object && object->isDictionary()) {
                stored.emplace();
                for (const auto& [did, token] : *object->asDictionary()) {
                    if (const auto* text = token.asString()) (*stored)[did] = *text;
                }
            }
            self->finishLoad(stored);
        });
}

// With {a:1, b:2, c:3} stored and {b:9, c:8} in memory, b added during the load and c held before
// it, the result is {a:1, b:9, c:3}. Without a stored dictionary the table in memory stays as it
// is.
void QZDeviceConnectLocalStorageManager::finishLoad(
    const std::optional<std::map<std::string, std::string>>& stored) {
    std::lock_guard lock(mutex_);
    if (stored) {
        // The stored table, under what changed since the load began.
        auto merged = *stored;
        for (const auto& did : droppedDuringLoad_) {
            // A token dropped while the load ran leaves the stored table too.
            if (merged.erase(did) > 0) saveWanted_ = true;
        }
        if (didTokenFromUAP_) {
            for (const auto& did : addedDuringLoad_) {
                auto it = didTokenFromUAP_->find(did);
                if (it != didTokenFromUAP_->end()) merged[did] = it->second;
            }
            // Entries held before the load began that the file lacks stay too.
            for (const auto& [did, token] : *didTokenFromUAP_) {
                if (!droppedDuringLoad_.count(did)) merged.emplace(did, token);
            }
        }
        didTokenFromUAP_ = std::move(merged);
    }
    // The sets and a wanted save wait for the last load, which may have read the file before those
    // changes.
    if (--loadsRunning_ > 0) return;
    addedDuringLoad_.clear();
    droppedDuringLoad_.clear();
    if (saveWanted_) {
        saveWanted_ = false;
        saveLocked();
    }
}

bool QZDeviceConnectLocalStorageManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return loadsRunning_ == 0;
}
