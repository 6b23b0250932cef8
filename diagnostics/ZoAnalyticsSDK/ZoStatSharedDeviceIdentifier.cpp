/*
 * Supplies one device identifier, kept in the keychain so that several applications can share it.
 * value() looks in a process-wide cache, then in the keychain, and makes a random identifier only
 * when neither has a well-formed one. Nothing enters the cache unless the keychain holds it.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoStatSharedDeviceIdentifier.h"

#include <map>
#include <mutex>

#include "diagnostics/ZoAnalyticsSDK/ZoStatSettings.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Keychain.h"
#include "platform/Log.h"

namespace {

constexpr const char* kLogTag = "ZoStatSharedDeviceIdentifier";

// A static inside a function is built on first use, so value() may be called even while other
// globals are being initialised.
std::mutex& cacheMutex() {
    static std::mutex m;
    return m;
}

// Identifiers already read or made, by keychain file and service.
std::map<std::string, std::string>& cache() {
    static std::map<std::string, std::string> values;
    return values;
}

}  // namespace

bool ZoStatSharedDeviceIdentifier::isWellFormed(const std::string& text) {
    // Capital hex digits are refused too. What value() makes must pass this test, or a later
    // launch would replace it.
    if (text.size() != kLength) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string ZoStatSharedDeviceIdentifier::value() {
    auto keychain = platform::Keychain::defaultKeychain();
    if (!keychain) return {};
    const std::string service = ZoStatSettings::deviceIdentifierService();
    // The line break keeps path and service apart, so that "ab" with "c" and "a" with "bc" get
    // different keys.
    const std::string cacheKey = keychain->path() + '\n' + service;

    // The lock is held through the keychain calls, so two threads can't each make an identifier.
    // It does not reach other processes; the duplicate case below handles those.
    std::lock_guard lock(cacheMutex());
    if (auto it = cache().find(cacheKey); it != cache().end()) return it->second;

    // Another application of the maker may have made it already. A stored
    // text of any other form (it travels in request headers) is replaced.
    const auto stored = keychain->passwordForService(service, kAccount);
    if (stored && isWellFormed(*stored)) {
        cache()[cacheKey] = *stored;
        return *stored;
    }

    const std::string made =
        platform::hexEncode(platform::sha1(platform::ByteView(platform::randomBytes(32))));
    platform::OSStatus status;
    if (stored) {
        platform::log::warning(kLogTag, "replacing a malformed stored device identifier");
        status = keychain->setPassword(made, service, kAccount);
    } else {
        platform::KeychainAttributes attributes;
        attributes.service = service;
        attributes.account = kAccount;
        status = keychain->add(attributes, platform::Bytes(made.begin(), made.end()));
        if (status == platform::Keychain::kDuplicateItem) {
            // Another application stored one a moment ago: take it.
            auto theirs = keychain->passwordForService(service, kAccount);
            // If the other text is malformed, the duplicate status remains and this call answers
            // empty; the next call finds that text stored and replaces it.
            if (theirs && isWellFormed(*theirs)) {
                cache()[cacheKey] = *theirs;
                return *theirs;
            }
        }
    }
    if (status != platform::Keychain::kSuccess) {
        platform::log::warning(kLogTag, "could not keep the device identifier (status " +
                                            std::to_string(status) + ")");
        // An identifier that could not be kept is not handed out, since the next launch would make
        // a different one. The failure isn't cached, so a later call tries again.
        return {};
    }
    cache()[cacheKey] = made;
    return made;
}
