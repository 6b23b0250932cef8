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
inline constexpr const char* kStoreBundleIdentifierSetting = "OmbrikAudioStoreBundleIdentifier";
inline constexpr const char* kDailyBundleIdentifierSetting = "OmbrikAudioDailyBundleIdentifier";
inline constexpr const char* kPartnerBundleIdentifierSetting = "OmbrikAudioPartnerBundleIdentifier";
inline constexpr const char* kStoreAppKeySetting = "OmbrikAudioStoreAppKey";
inline constexpr const char* kStoreAppSecretSetting = "OmbrikAudioStoreAppSecret";
inline constexpr const char* kDailyAppKeySetting = "OmbrikAudioDailyAppKey";
inline constexpr const char* kDailyAppSecretSetting = "OmbrikAudioDailyAppSecret";
inline constexpr const char* kPartnerAppKeySetting = "OmbrikAudioPartnerAppKey";
inline constexpr const char* kPartnerAppSecretSetting = "OmbrikAudioPartnerAppSecret";

// Registers the key and secret of the build whose bundle identifier is the
// main bundle's (read once per process); nothing when none matches or the
// build has no key.
void registerForOmbrik(AudioContentRequestManager& manager);

}  // namespace Ombrik
