/*
 * Keeps one session as a single entry in the protected store: its record beside the three basis
 * fields of the hand-off it belongs to. save writes the entry, recordFor gives the record back
 * only while the current hand-off yields the same basis and otherwise removes the entry, and clear
 * removes it outright. Without a protected store none of them has an effect.
 */
#include "cloud/QZWidgetSessionStore.h"

#include "account/KNPassport.h"
#include "platform/Log.h"
#include "platform/ProtectedStore.h"

namespace {

constexpr const char* kLogTag = "passport";
constexpr const char* kBasisUserIdKey = "basisUserId";
constexpr const char* kBasisPassTokenKey = "basisPassToken";
constexpr const char* kBasisServiceTokenKey = "basisServiceToken";
constexpr const char* kRecordKey = "record";

std::shared_ptr<platform::ProtectedStore> store() { return platform::ProtectedStore::standardStore(); }

}  // namespace

std::optional<QZWidgetSessionStore::Basis> QZWidgetSessionStore::Basis::of(const platform::Value& handoff) {
    if (!handoff.isDictionary()) return std::nullopt;
    auto userId = handoff.getString("userId");
    auto passToken = handoff.getString("passToken");
    if (!userId || !passToken) return std::nullopt;
    // A missing service token becomes an empty string; recordFor reads the stored one the same
    // way, so two missing tokens match.
    return Basis{*userId, *passToken, handoff.getString("serviceToken").value_or("")};
}

void QZWidgetSessionStore::save(const std::shared_ptr<KNPassport>& passport, const Basis& basis) {
    auto protectedStore = store();
    // A null passport leaves an entry kept earlier as it is.
    if (!protectedStore || !passport) return;
    platform::Value entry = platform::Value::dictionary();
    entry.set(kBasisUserIdKey, basis.userId);
    entry.set(kBasisPassTokenKey, basis.passToken);
    entry.set(kBasisServiceTokenKey, basis.serviceToken);
    entry.set(kRecordKey, KNPassport::jsonObjectQZ(passport, std::nullopt));
    // A failed write is only logged; the caller gets no sign of it.
    if (auto status = protectedStore->setObject(std::move(entry), kStoreKey); !status) {
        platform::log::error(kLogTag, "could not keep the relogged-in session: " + status.error().description());
    }
}

std::optional<platform::Value> QZWidgetSessionStore::recordFor(const platform::Value& handoff) {
    auto protectedStore = store();
    if (!protectedStore) return std::nullopt;
    const platform::Value entry = protectedStore->objectForKey(kStoreKey);
    if (entry.isNull()) return std::nullopt;
    const auto basis = Basis::of(handoff);
    const platform::Value* record = entry.find(kRecordKey);
    // A hand-off without a basis, or a stored record that isn't a dictionary, fails here too, and
    // the entry is dropped just as for a changed token.
    if (basis && record && record->isDictionary() && entry.getString(kBasisUserIdKey) == basis->userId &&
        entry.getString(kBasisPassTokenKey) == basis->passToken &&
        entry.getString(kBasisServiceTokenKey).value_or("") == basis->serviceToken) {
        return *record;
    }
    platform::log::info(kLogTag, "the hand-off record changed since the widget's last relogin; its session is used");
    clear();
    return std::nullopt;
}

void QZWidgetSessionStore::clear() {
    if (auto protectedStore = store()) (void)protectedStore->removeObjectForKey(kStoreKey);
}
