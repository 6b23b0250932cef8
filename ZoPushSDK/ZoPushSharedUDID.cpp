/*
 * Finds an identifier that other applications may have stored, first in the user defaults and then
 * by a vote among the pasteboard slots. getExistValue wraps lookUp with a per-context answer under
 * a mutex, while lookUp itself neither reads nor sets that answer.
 */
#include "ZoPushSDK/ZoPushSharedUDID.h"

#include <map>
#include <mutex>

#include "platform/Context.h"
#include "platform/Pasteboard.h"
#include "platform/UserDefaults.h"

namespace {

// The answer found once per context (once per run of the program), so a
// test's fresh context and storage never see another test's identifier.
struct Kept {
    std::mutex mutex;
    std::optional<std::string> value;
};

std::optional<std::string> identifierIn(const platform::Value& dictionary) {
    auto id = dictionary.getString(ZoPushSharedUDID::kIdentifierEntry);
    if (id && !id->empty()) return id;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ZoPushSharedUDID::getExistValue() {
    auto kept = platform::Context::current()->instance<Kept>();
    // Held during the look-up too, so callers arriving together wait for one search instead of
    // each scanning the slots.
    std::lock_guard lock(kept->mutex);
    if (kept->value) return kept->value;
    // A miss leaves the value empty, so the next call searches again and can pick up an identifier
    // stored since.
    kept->value = lookUp();
    return kept->value;
}

std::optional<std::string> ZoPushSharedUDID::lookUp() {
    std::optional<std::string> first;
    if (auto defaults = platform::UserDefaults::standardUserDefaults()) {
        if (auto dictionary = defaults->dictionaryForKey(kDefaultsKey)) first = identifierIn(*dictionary);
    }
    if (first) return first;

    std::map<std::string, int> counts;
    std::optional<std::string> best;
    int bestCount = 0;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        auto board = platform::Pasteboard::withName(kSlotPrefix + std::to_string(slot), false);
        if (!board) continue;
        auto id = identifierIn(board->valueForType(kSlotType));
        if (!id) continue;
        const int count = ++counts[*id];
        // Strictly greater, so on a tie the identifier that reached the count first wins: slots
        // holding A, B, B, A end with two each, and B is returned.
        if (count > bestCount) {
            bestCount = count;
            best = *id;
        }
    }
    return best;
}
