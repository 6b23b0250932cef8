#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

class KNPassport;

// What the widget's own silent relogin obtained, kept in the widget's
// protected store (never in the shared defaults) together with the hand-off
// record it stands for: the user id and pass token of that record. The kept
// session is used while the hand-off record still names the same user and
// pass token; a record of another user or with another pass token (the main
// application signed in again, or renewed the session itself) wins and the
// kept session is dropped.
class QZWidgetSessionStore {
public:
    // Key of the entry in the widget's protected store.
    static constexpr const char* kStoreKey = "OmbrikWidgetSession";

    // Keeps the session's fields (the hand-off record's form) for the
    // hand-off record with this user id and pass token.
    static void save(const std::shared_ptr<KNPassport>& passport, const std::string& basisUserId,
                     const std::string& basisPassToken);
    // The kept session's record when it stands for this hand-off record;
    // none otherwise, and a kept session of another record is dropped.
    static std::optional<platform::Value> recordFor(const platform::Value& handoff);
    static void clear();
};
