/*
 * Derives two identifiers from device facts by MD5. The global one is looked up in the context's
 * cache, then in the keychain, and only then computed from the vendor identifier or the MAC text
 * and written back. The other is recomputed on each call from the MAC text and the bundle
 * identifier and is not stored. Both rely on ryMacaddress, which picks one interface from the
 * system's list.
 */
#include "account/UIDevice+RYIdentifierAddition.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>

#include "account/RYKNEnDecryptUtil.h"
#include "account/RYUDIDKeyChainUtil.h"
#include "platform/Bundle.h"
#include "platform/Context.h"
#include "platform/DeviceFacts.h"
#include "platform/Log.h"
#include "platform/NetworkFacts.h"

namespace RYIdentifierAddition {

namespace {

constexpr const char* kLogTag = "account";
constexpr std::size_t kDeviceIdLength = 16;

// The id worked out once per context (once per run of the program).
struct DeviceIdCache {
    std::mutex mutex;
    std::string value;
};

}  // namespace

std::string ryUniqueGlobalDeviceIdentifier() {
    auto cache = platform::Context::current()->instance<DeviceIdCache>();
    // Held across the keychain read, the hashing and the write, so that threads racing on the
    // first call get one id and store it once.
    std::lock_guard lock(cache->mutex);
    std::string& cached = cache->value;
    if (!cached.empty()) return cached;

    // A stored text is taken as it stands, whatever its length, so an id once kept outlives a
    // change of its source.
    cached = RYUDIDKeyChainUtil::getUDIDFromKeyChain().value_or("");
    if (!cached.empty()) return cached;

    std::optional<std::string> source = platform::DeviceFacts::shared()->vendorIdentifier();
    if (!source || source->empty()) source = ryMacaddress();
    auto digest = RYKNEnDecryptUtil::md5String(source);
    cached = digest ? digest->substr(0, kDeviceIdLength) : std::string();
    if (cached.empty()) return cached;
    RYUDIDKeyChainUtil::setUDIDToKeyChain(cached);
    return cached;
}

std::string ryUniqueDeviceIdentifier() {
    auto bundle = platform::Bundle::mainBundle();
    // A part that is absent counts as empty text, so the hash is taken over whatever remains.
    std::string text = ryMacaddress().value_or("") + (bundle ? bundle->bundleIdentifier().value_or("") : "");
    return RYKNEnDecryptUtil::md5String(text).value_or("");
}

std::optional<std::string> ryMacaddress() {
    auto addresses = platform::net::interfaceAddresses();
    if (!addresses) {
        platform::log::warning(kLogTag, "Error: if_nametoindex error");
        return std::nullopt;
    }
    // The ordered map makes begin() the first name, which the fallback below relies on. emplace
    // keeps the first address when an interface is listed twice.
    std::map<std::string, std::array<unsigned char, 6>> candidates;
    for (const auto& entry : *addresses) {
        if (entry.family != platform::net::AddressFamily::Link || entry.loopback) continue;
        if (entry.hardwareAddress.size() != 6) continue;
        std::array<unsigned char, 6> address{};
        std::copy_n(entry.hardwareAddress.begin(), 6, address.begin());
        if (std::all_of(address.begin(), address.end(), [](unsigned char b) { return b == 0; })) continue;
        candidates.emplace(entry.interfaceName, address);
    }
    if (candidates.empty()) {
        platform::log::warning(kLogTag, "Error: if_nametoindex error");
        return std::nullopt;
    }
    auto chosen = candidates.find(kPrimaryInterfaceName);
    if (chosen == candidates.end()) chosen = candidates.begin();
    const auto& a = chosen->second;
    // Six pairs of digits, five colons and the terminating zero: 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return std::string(text);
}

}  // namespace RYIdentifierAddition
