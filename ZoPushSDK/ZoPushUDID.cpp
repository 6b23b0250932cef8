/*
 * Works out one device identifier and keeps it in three stores, so that losing one or two of them
 * does not change it. value() holds the per-context copy and passes it through resolve(), which
 * searches the sources if needed, normalises the text and saves it. Each store has a read and a
 * save method that must agree on the store name and the entry used. A store that cannot be opened
 * is passed over, and the others still serve.
 */
#include "ZoPushSDK/ZoPushUDID.h"

#include <algorithm>
#include <mutex>

#include "ZoPushSDK/ZoPushSettings.h"
#include "platform/Context.h"
#include "platform/DeviceFacts.h"
#include "platform/Keychain.h"
#include "platform/Pasteboard.h"
#include "platform/UserDefaults.h"
#include "platform/Uuid.h"

namespace {

// The identifier worked out once per context (once per run of the program).
struct Current {
    std::mutex mutex;
    // Empty means that no identifier has been worked out yet, which makes resolve() walk the
    // chain.
    std::string udid;
};

}  // namespace

std::string ZoPushUDID::value() {
    auto current = platform::Context::current()->instance<Current>();
    // Covers the search and the writes as well, so two first callers cannot each create a
    // different random identifier.
    std::lock_guard lock(current->mutex);
    // Later calls pass a non-empty value, which skips the search but still saves, refilling a
    // store that was cleared meanwhile.
    current->udid = resolve(current->udid);
    return current->udid;
}

std::string ZoPushUDID::resolve(std::string current) {
    using Source = std::optional<std::string> (*)();
    // Order matters: the kit's own stores come before the system's identifier, so an identifier
    // already in use wins over a vendor identifier that has changed.
    const Source chain[] = {udidInKeychain, udidInPasteboard, udidInUserDefaults, appleIDFA, appleIDFV};
    for (Source source : chain) {
        if (!current.empty()) break;
        // An absent and an empty answer are treated alike, so an empty stored text does not end
        // the search.
        current = source().value_or("");
    }
    if (current.empty()) current = randomUDID();
    // Done before saving, so the stores and the caller get the same form: "AB-12" becomes "AB12",
    // even when it was read from a store with its dashes.
    current.erase(std::remove(current.begin(), current.end(), '-'), current.end());
    save(current);
    return current;
}

void ZoPushUDID::save(const std::string& udid) {
    // Keeps an empty identifier from overwriting good values in the stores.
    if (udid.empty()) return;
    saveUDIDToKeychain(udid);
    saveUDIDToPasteboard(udid);
    saveUDIDToUserDefaults(udid);
}

std::optional<std::string> ZoPushUDID::udidInKeychain() {
    auto keychain = platform::Keychain::defaultKeychain();
    if (!keychain) return std::nullopt;
    const std::string name = ZoPushSettings::udidStoreName();
    // The store name fills both name arguments, exactly as in saveUDIDToKeychain; changing one
    // side alone would lose the saved item.
    return keychain->passwordForService(name, name);
}

void ZoPushUDID::saveUDIDToKeychain(const std::string& udid) {
    auto keychain = platform::Keychain::defaultKeychain();
    if (!keychain) return;
    const std::string name = ZoPushSettings::udidStoreName();
    (void)keychain->setPassword(udid, name, name);
}

std::optional<std::string> ZoPushUDID::udidInPasteboard() {
    const std::string name = ZoPushSettings::udidStoreName();
    auto board = platform::Pasteboard::withName(name, false);
    if (!board) return std::nullopt;
    auto data = board->dataForType(name);
    if (!data) return std::nullopt;
    // The bytes are taken as text unchanged, mirroring how saveUDIDToPasteboard writes them.
    return std::string(data->begin(), data->end());
}

void ZoPushUDID::saveUDIDToPasteboard(const std::string& udid) {
    const std::string name = ZoPushSettings::udidStoreName();
    auto board = platform::Pasteboard::withName(name, true);
    if (!board) return;
    (void)board->setPersistent(true);
    (void)board->setData(platform::Bytes(udid.begin(), udid.end()), name);
}

std::optional<std::string> ZoPushUDID::udidInUserDefaults() {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    if (!defaults) return std::nullopt;
    platform::Value stored = defaults->objectForKey(ZoPushSettings::udidStoreName());
    // A stored value of another type counts as missing, so the chain moves on.
    if (const std::string* text = stored.asString()) return *text;
    return std::nullopt;
}

void ZoPushUDID::saveUDIDToUserDefaults(const std::string& udid) {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    if (!defaults) return;
    (void)defaults->setObject(platform::Value(udid), ZoPushSettings::udidStoreName());
}

std::optional<std::string> ZoPushUDID::appleIDFA() { return std::nullopt; }

std::optional<std::string> ZoPushUDID::appleIDFV() {
    auto facts = platform::DeviceFacts::shared();
    if (!facts) return std::nullopt;
    return facts->vendorIdentifier();
}

std::string ZoPushUDID::randomUDID() { return platform::randomUuidString(); }
