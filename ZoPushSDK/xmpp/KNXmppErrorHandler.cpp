/*
 * Turns the type and reason attributes of a server's error or kick element into a numeric code,
 * then sorts such errors by that code. The parse functions find the element and hand it to
 * errorFrom, which gets the number from codeFor and packs it under this layer's domain. The three
 * should functions match exact codes, so they depend on the order of the reasons in the table.
 */
#include "ZoPushSDK/xmpp/KNXmppErrorHandler.h"

#include <array>
#include <initializer_list>
#include <string_view>

namespace {

struct ErrorType {
    std::string_view type;
    std::int64_t base;
    std::initializer_list<std::string_view> reasons;  // position 1 first; position 0 is the empty text
};

// Order is part of the meaning: a code is the base plus the reason's position, so a reason
// inserted in the middle shifts the later codes away from the numbers tested below. Append new
// reasons at the end.
const std::array<ErrorType, 5> kTypes = {{
    {"auth", 500100, {"not-bind", "invalid-from", "invalid-sig", "token-expired", "invalid-token", "forbidden"}},
    {"wait", 500200, {"server-timeout", "internal-error"}},
    {"modify", 500300,
     {"invalid-chid", "invalid-from", "invalid-server", "invalid-resource", "invalid-to", "bad-request",
      "fail-decrypt", "user-not-existed"}},
    {"cancel", 500400, {"multi-login", "blocked", "rebind", "unexpected-request", "not-allowed", "token-expired"}},
    {"client", 500500, {"unknown", "not-supported"}},
}};

constexpr std::int64_t kOther = 500000;

// The reason is stored only when the attribute exists, while the description is set even when the
// element's text is empty.
std::optional<platform::Error> errorFrom(const XMLElement& e) {
    auto type = e.attribute("type");
    auto reason = e.attribute("reason");
    platform::Value info = platform::Value::dictionary();
    if (reason) info.set("reason", platform::Value(*reason));
    info.set("description", platform::Value(e.text()));
    return platform::Error(KNXmppErrorDomain, KNXmppErrorHandler::codeFor(type, reason), std::move(info));
}

// Codes are compared only within this domain, since another domain may use the same numbers.
bool isOurs(const std::optional<platform::Error>& error) {
    return error && error->domain() == KNXmppErrorDomain;
}

}  // namespace

// A missing or unlisted type gives 500000. The same reason can give different codes:
// "token-expired" is 500104 under "auth" but 500406 under "cancel".
std::int64_t KNXmppErrorHandler::codeFor(const std::optional<std::string>& type,
                                         const std::optional<std::string>& reason) {
    if (!type) return kOther;
    for (const auto& t : kTypes) {
        if (t.type != *type) continue;
        if (!reason) return t.base;
        std::int64_t position = 1;
        for (auto r : t.reasons) {
            if (r == *reason) return t.base + position;
            ++position;
        }
        return t.base;  // empty or unknown reason: position 0
    }
    return kOther;
}

std::optional<platform::Error> KNXmppErrorHandler::parseErrorFromElement(const XMLElement& element) {
    if (element.name() == "error") return errorFrom(element);
    auto child = element.firstChild("error");
    if (!child) return std::nullopt;
    return errorFrom(*child);
}

std::optional<platform::Error> KNXmppErrorHandler::parseKickAsErrorFromElement(const XMLElement& element) {
    auto child = element.firstChild("kick");
    if (!child) return std::nullopt;
    return errorFrom(*child);
}

// Looks at children only, so an element itself named "error" gives false here although
// parseErrorFromElement accepts it.
bool KNXmppErrorHandler::hasErrorInElement(const XMLElement& element) {
    return element.firstChild("error") != nullptr;
}

bool KNXmppErrorHandler::shouldRebindAfterError(const std::optional<platform::Error>& error) {
    if (!isOurs(error)) return false;
    auto c = error->code();
    // In table terms: "auth" with no listed reason, "token-expired", "invalid-token", and
    // "fail-decrypt" under "modify".
    return c == 500100 || c == 500104 || c == 500105 || c == 500307;
}

bool KNXmppErrorHandler::shouldWaitAndRetryAfterError(const std::optional<platform::Error>& error) {
    if (!isOurs(error)) return false;
    auto c = error->code();
    return c == 500000 || c == 500200 || c == 500201 || c == 500202;
}

bool KNXmppErrorHandler::shouldNotRetryAfterError(const std::optional<platform::Error>& error) {
    // 500402 is "cancel" with "blocked".
    return isOurs(error) && error->code() == 500402;
}

void KNXmppErrorHandler::handleErrorByDefault(const std::optional<platform::Error>& error) {
    if (!isOurs(error)) return;
    (void)error->code();
}
