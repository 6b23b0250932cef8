/*
 * Picks one pair of application key and secret from the main bundle's settings and hands it to the
 * given manager. The running bundle's identifier is compared with the one configured for each
 * build, and the first match decides.
 */
#include "cloud/AudioContentRequestManager+Ombrik.h"

#include <mutex>
#include <optional>

#include "platform/Bundle.h"

namespace Ombrik {

namespace {

std::optional<std::string> mainBundleIdentifier() {
    static std::once_flag once;
    static std::optional<std::string> identifier;
    // The first result is kept for the whole process, including a missing one when there was no
    // main bundle at that moment.
    std::call_once(once, [] {
        if (auto bundle = platform::Bundle::mainBundle()) identifier = bundle->bundleIdentifier();
    });
    return identifier;
}

}  // namespace

void registerForOmbrik(AudioContentRequestManager& manager) {
    auto identifier = mainBundleIdentifier();
    auto bundle = platform::Bundle::mainBundle();
    if (!identifier || !bundle) return;
    struct Build {
        const char* identifier;
        const char* key;
        const char* secret;
    } builds[] = {
        {kStoreBundleIdentifierSetting, kStoreAppKeySetting, kStoreAppSecretSetting},
        {kDailyBundleIdentifierSetting, kDailyAppKeySetting, kDailyAppSecretSetting},
        {kPartnerBundleIdentifierSetting, kPartnerAppKeySetting, kPartnerAppSecretSetting},
    };
    for (const auto& build : builds) {
        std::string buildIdentifier = bundle->stringForInfoKey(build.identifier);
        // A build without a configured identifier is skipped first, so an empty setting can never
        // match an empty bundle identifier.
        if (buildIdentifier.empty() || buildIdentifier != *identifier) continue;
        std::string key = bundle->stringForInfoKey(build.key);
        std::string secret = bundle->stringForInfoKey(build.secret);
        if (!key.empty() && !secret.empty()) manager.registerAppKey(key, secret);
        // A match ends the search even when its key or secret is empty. Nothing is registered
        // then, and later builds are not tried.
        return;
    }
}

}  // namespace Ombrik
