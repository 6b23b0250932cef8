#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

class QZPlistCacheEngine;

// Remembers, per device id, the device token the phone learned from the
// device's own access point while connecting it. Provisioning adds and drops
// tokens; binding reads them and drops a refused one.
//
// The table is stored whole as the file cache's "dtofuap" (a private 0600
// file). Tokens are device secrets: they never reach logs or descriptions.
//
// The load that creation starts merges with what changed before it finished:
// tokens added (or dropped) in the meantime are kept (or stay dropped), and
// nothing is saved until the stored table has been read, so an early save
// never replaces the stored tokens with a partial table.
class QZDeviceConnectLocalStorageManager
    : public std::enable_shared_from_this<QZDeviceConnectLocalStorageManager> {
public:
    // The file cache's name of the table.
    static constexpr const char* kCacheName = "dtofuap";

    // The shared store; its creation starts the load.
    static std::shared_ptr<QZDeviceConnectLocalStorageManager> sharedManager();

    QZDeviceConnectLocalStorageManager();

    // Stores the token under the did (replacing an older one) and saves;
    // ignored unless both are non-empty.
    void addDid(const std::string& did, const std::string& token);
    // Forgets the did's token and saves; ignored for an empty did or one not
    // stored.
    void delDid(const std::string& did);
    // The stored token, or none; the did must match exactly (letter case
    // included).
    std::optional<std::string> getTokenOfDid(const std::string& did) const;

    // Saves the whole table through the file cache (deferred until a running
    // load has finished).
    void saveCacheData();
    // Loads the table through the file cache; a stored table is merged under
    // the changes made since the load began. The merge runs on the main
    // queue.
    void loadCacheData();

    // Whether no load is running.
    bool isLoaded() const;

private:
    void saveLocked();
    void finishLoad(const std::optional<std::map<std::string, std::string>>& stored);

    const std::shared_ptr<QZPlistCacheEngine> cacheEngine_;
    mutable std::mutex mutex_;
    // Absent until the first add or a load that found a table.
    std::optional<std::map<std::string, std::string>> didTokenFromUAP_;
    int loadsRunning_ = 0;
    // Changes made while a load runs: dids added (with their tokens in the
    // table) and dids dropped.
    std::set<std::string> addedDuringLoad_;
    std::set<std::string> droppedDuringLoad_;
    bool saveWanted_ = false;
};
