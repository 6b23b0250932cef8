#pragma once

#include <string>

// The request manager of the audio-content service's client kit, as far as
// this program uses it: the registration of an application key and secret.
// The kit itself is not part of the program; a host that carries it adapts
// its manager to this interface.
class AudioContentRequestManager {
public:
    virtual ~AudioContentRequestManager() = default;
    virtual void registerAppKey(const std::string& appKey, const std::string& appSecret) = 0;
};

// This program's registration with that kit.
namespace Ombrik {

// Settings of the main bundle: the bundle identifiers of the three builds
// (store, daily, partner) and each build's application key and secret.
inline constexpr const char* kStoreBundleIdentifierSetting = "QZAudioStoreBundleIdentifier";
inline constexpr const char* kDailyBundleIdentifierSetting = "QZAudioDailyBundleIdentifier";
inline constexpr const char* kPartnerBundleIdentifierSetting = "QZAudioPartnerBundleIdentifier";
inline constexpr const char* kStoreAppKeySetting = "QZAudioStoreAppKey";
inline constexpr const char* kStoreAppSecretSetting = "QZAudioStoreAppSecret";
inline constexpr const char* kDailyAppKeySetting = "QZAudioDailyAppKey";
inline constexpr const char* kDailyAppSecretSetting = "QZAudioDailyAppSecret";
inline constexpr const char* kPartnerAppKeySetting = "QZAudioPartnerAppKey";
inline constexpr const char* kPartnerAppSecretSetting = "QZAudioPartnerAppSecret";

// Registers the key and secret of the build whose bundle identifier is the
// main bundle's (read once per process); nothing when none matches or the
// build has no key.
void registerForOmbrik(AudioContentRequestManager& manager);

}  // namespace Ombrik
