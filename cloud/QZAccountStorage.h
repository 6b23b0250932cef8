#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QZAccount;

// The main application's history of accounts ("account.plist" in the
// documents folder, a keyed archive of the accounts, most recent first) and
// the current user id ("currentUser" in the standard defaults).
class QZAccountStorage {
public:
    // Archives the accounts (each also saves its session's local settings).
    // The outcome is logged, not reported.
    static void saveAccounts(const std::vector<std::shared_ptr<QZAccount>>& accounts);
    // The archived accounts; none when the file is missing or unreadable.
    static std::optional<std::vector<std::shared_ptr<QZAccount>>> loadAccounts();
    // None removes the entry.
    static void saveCurrentUserId(const std::optional<std::string>& userId);
    static std::optional<std::string> loadCurrentUserId();

    static constexpr const char* kHistoryFileName = "account.plist";
    static constexpr const char* kCurrentUserKey = "currentUser";
};
