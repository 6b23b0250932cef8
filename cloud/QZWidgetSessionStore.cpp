#include "cloud/QZWidgetSessionStore.h"

#include "account/KNPassport.h"
#include "platform/Log.h"
#include "platform/ProtectedStore.h"

namespace {

constexpr const char* kLogTag = "passport";
constexpr const char* kBasisUserIdKey = "basisUserId";
constexpr const char* kBasisPassTokenKey = "basisPassToken";
constexpr const char* kRecordKey = "record";

std::shared_ptr<platform::ProtectedStore> store() { return platform::ProtectedStore::standardStore(); }

}  // namespace

void QZWidgetSessionStore::save(const std::shared_ptr<KNPassport>& passport, const std::string& basisUserId,
                                const std::string& basisPassToken) {
    auto protectedStore = store();
    if (!protectedStore || !passport) return;
    platform::Value entry = platform::Value::dictionary();
    entry.set(kBasisUserIdKey, basisUserId);
    entry.set(kBasisPassTokenKey, basisPassToken);
    entry.set(kRecordKey, KNPassport::jsonObjectQZ(passport, std::nullopt));
    if (auto status = protectedStore->setObject(std::move(entry), kStoreKey); !status) {
        platform::log::error(kLogTag, "could not keep the relogged-in session: " + status.error().description());
    }
}

std::optional<platform::Value> QZWidgetSessionStore::recordFor(const platform::Value& handoff) {
    auto protectedStore = store();
    if (!protectedStore) return std::nullopt;
    const platform::Value entry = protectedStore->objectForKey(kStoreKey);
    if (entry.isNull()) return std::nullopt;
    const auto userId = handoff.isDictionary() ? handoff.getString("userId") : std::nullopt;
    const auto passToken = handoff.isDictionary() ? handoff.getString("passToken") : std::nullopt;
    const platform::Value* record = entry.find(kRecordKey);
    if (userId && passToken && record && record->isDictionary() && entry.getString(kBasisUserIdKey) == userId &&
        entry.getString(kBasisPassTokenKey) == passToken) {
        return *record;
    }
    platform::log::info(kLogTag, "the hand-off record changed since the widget's last relogin; its session is used");
    clear();
    return std::nullopt;
}

void QZWidgetSessionStore::clear() {
    if (auto protectedStore = store()) (void)protectedStore->removeObjectForKey(kStoreKey);
}
