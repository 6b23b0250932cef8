#pragma once

#include <memory>
#include <vector>

#include "cloud/QZDataAccountBasic.h"

// The accounts the user shared devices with before, one per user id (ignoring
// case), in the order they were added, stored whole through the file cache as
// "ombrik.sharedaccount.history". Used on the main thread.
//
// A load merges: the stored accounts come first, then those added while the
// load ran (accounts deleted meanwhile stay deleted); a save asked for during
// a load is made once the merge is done, so it never replaces the stored
// history with a partial list.
class QZSharedAccountHistoryManager : public std::enable_shared_from_this<QZSharedAccountHistoryManager> {
public:
    static constexpr const char* kCacheName = "ombrik.sharedaccount.history";
    using Account = std::shared_ptr<QZDataAccountBasic>;

    // The current context's manager (empty; creation does not load).
    static std::shared_ptr<QZSharedAccountHistoryManager> sharedManager();

    // The live list.
    std::vector<Account>& getSharedAccountList() { return accountList_; }
    // Appends unless an entry has the same user id, then saves.
    void addAccount(const Account& account);
    // Removes the first entry with the same user id and saves; nothing
    // without a match.
    void delAccount(const Account& account);
    void load();
    void save();
    bool isLoading() const { return loadsRunning_ > 0; }

private:
    void finishLoad(const std::optional<platform::Value>& stored);

    std::vector<Account> accountList_;
    // Changes since the running load began.
    std::vector<Account> addedDuringLoad_;
    std::vector<Account> deletedDuringLoad_;
    int loadsRunning_ = 0;
    bool saveAfterLoad_ = false;
};
