#pragma once

#include <optional>

#include "ZoPushSDK/xmpp/XMLElement.h"
#include "platform/Error.h"

// The error domain of the push kit's XMPP layer (codes 500000 to 500502).
inline constexpr const char* KNXmppErrorDomain = "com.ombrik.push.xmpp";

// Turns the push server's "error" (or "kick") elements into errors with a
// code from fixed (type, reason) tables, and answers what the connection
// should do about one. Class operations only; no state.
class KNXmppErrorHandler {
public:
    KNXmppErrorHandler() = delete;

    // The element itself when it is named "error", else its first child so named.
    static std::optional<platform::Error> parseErrorFromElement(const XMLElement& element);
    // The element's first child named "kick", read the same way.
    static std::optional<platform::Error> parseKickAsErrorFromElement(const XMLElement& element);
    static bool hasErrorInElement(const XMLElement& element);

    static bool shouldRebindAfterError(const std::optional<platform::Error>& error);
    static bool shouldWaitAndRetryAfterError(const std::optional<platform::Error>& error);
    static bool shouldNotRetryAfterError(const std::optional<platform::Error>& error);
    static void handleErrorByDefault(const std::optional<platform::Error>& error);

    // The code for a (type, reason) pair; none stands for a missing attribute.
    static std::int64_t codeFor(const std::optional<std::string>& type, const std::optional<std::string>& reason);
};
