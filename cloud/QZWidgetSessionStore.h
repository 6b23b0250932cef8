#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

class KNPassport;

// What the widget's own silent relogin obtained, kept in the widget's
// protected store (never in the shared defaults) together with the hand-off
// record it stands for: the user id, pass token and service token of that
// record. The kept session is used while the hand-off record still holds
// those; a record of another user or with other tokens (the main application
// signed in again, or renewed the session itself) wins and the kept session
// is dropped.
class QZWidgetSessionStore {
public:
    // Key of the entry in the widget's protected store.
    static constexpr const char* kStoreKey = "OmbrikWidgetSession";

    // What the kept session stands for: the hand-off record's user id, pass
    // token and service token.
    struct Basis {
        std::string userId;
        std::string passToken;
        std::string serviceToken;
        // The basis of a hand-off record; none for a record without user id or pass token.
        static std::optional<Basis> of(const platform::Value& handoff);
        bool operator==(const Basis&) const = default;
    };
    // Keeps the session's fields (the hand-off record's form) for the
    // hand-off record of this basis.
    static void save(const std::shared_ptr<KNPassport>& passport, const Basis& basis);
    // The kept session's record when it stands for this hand-off record;
    // none otherwise, and a kept session of another record is dropped.
    static std::optional<platform::Value> recordFor(const platform::Value& handoff);
    static void clear();
};
