/*
 * Tests how the type and reason of an XMPP error element become a numeric code, and how that code
 * decides between rebinding, waiting and retrying, or not retrying. A table checks the code and
 * all three decisions for each pair. A second test covers finding the error inside a larger
 * element, the user info taken from it, and kick elements, which are parsed into the same kind of
 * error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ZoPushSDK/xmpp/KNXmppErrorHandler.h"

namespace {

// `nullopt` leaves the attribute off, while an empty string sets it with no text. The table uses
// both forms, and both give the type's base code.
XMLElement::Ptr errorElement(std::optional<std::string> type, std::optional<std::string> reason) {
    auto e = XMLElement::make("error");
    if (type) e->setAttribute("type", *type);
    if (reason) e->setAttribute("reason", *reason);
    return e;
}

}  // namespace

TEST(KNXmppErrorHandler, CodesAndDecisionsTable) {
    // A row names at most one decision; `None` means that all three predicates return false.
    enum Decision { None, Rebind, Wait, NoRetry };
    struct Case {
        std::optional<std::string> type, reason;
        std::int64_t code;
        Decision decision;
    };
    // The hundreds follow the type and the last digits the reason, so auth with token-expired is
    // 500100 + 4 = 500104. The same reason can differ by type: under cancel, token-expired is
    // 500406 and no longer asks for a rebind. Types match by exact case, so AUTH falls back to
    // 500000, where the reason is ignored.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 500000, Wait},
        {"AUTH", "token-expired", 500000, Wait},
        {"other", "blocked", 500000, Wait},
        {"auth", std::nullopt, 500100, Rebind},
        {"auth", "", 500100, Rebind},
        {"auth", "unknown-reason", 500100, Rebind},
        {"auth", "not-bind", 500101, None},
        {"auth", "invalid-from", 500102, None},
        {"auth", "invalid-sig", 500103, None},
        {"auth", "token-expired", 500104, Rebind},
        {"auth", "invalid-token", 500105, Rebind},
        {"auth", "forbidden", 500106, None},
        {"wait", std::nullopt, 500200, Wait},
        {"wait", "server-timeout", 500201, Wait},
        {"wait", "internal-error", 500202, Wait},
        {"modify", "", 500300, None},
        {"modify", "invalid-chid", 500301, None},
        {"modify", "invalid-from", 500302, None},
        {"modify", "invalid-server", 500303, None},
        {"modify", "invalid-resource", 500304, None},
        {"modify", "invalid-to", 500305, None},
        {"modify", "bad-request", 500306, None},
        {"modify", "fail-decrypt", 500307, Rebind},
        {"modify", "user-not-existed", 500308, None},
        {"cancel", std::nullopt, 500400, None},
        {"cancel", "multi-login", 500401, None},
        {"cancel", "blocked", 500402, NoRetry},
        {"cancel", "rebind", 500403, None},
        {"cancel", "unexpected-request", 500404, None},
        {"cancel", "not-allowed", 500405, None},
        {"cancel", "token-expired", 500406, None},
        {"client", "", 500500, None},
        {"client", "unknown", 500501, None},
        {"client", "not-supported", 500502, None},
    };
    for (const auto& c : cases) {
        auto error = KNXmppErrorHandler::parseErrorFromElement(*errorElement(c.type, c.reason));
        const std::string label = c.type.value_or("<none>") + "/" + c.reason.value_or("<none>");
        // Stops the test here, since the lines below dereference the optional.
        ASSERT_TRUE(error) << label;
        EXPECT_EQ(error->domain(), KNXmppErrorDomain) << label;
        EXPECT_EQ(error->code(), c.code) << label;
        // All three predicates are checked on every row, so a code that satisfied two of them
        // would fail.
        EXPECT_EQ(KNXmppErrorHandler::shouldRebindAfterError(error), c.decision == Rebind) << label;
        EXPECT_EQ(KNXmppErrorHandler::shouldWaitAndRetryAfterError(error), c.decision == Wait) << label;
        EXPECT_EQ(KNXmppErrorHandler::shouldNotRetryAfterError(error), c.decision == NoRetry) << label;
    }
}

TEST(KNXmppErrorHandler, FindsTheElementAndFillsUserInfo) {
    auto message = XMLElement::make("message");
    message->addChild(XMLElement::make("body"));
    EXPECT_FALSE(KNXmppErrorHandler::hasErrorInElement(*message));
    EXPECT_FALSE(KNXmppErrorHandler::parseErrorFromElement(*message));
    EXPECT_FALSE(KNXmppErrorHandler::shouldRebindAfterError(std::nullopt));

    auto error = errorElement("cancel", "blocked");
    error->setText("you are blocked");
    // Here the error is a child of the message, while the table passes the error element itself.
    // The parser accepts both.
    message->addChild(error);
    EXPECT_TRUE(KNXmppErrorHandler::hasErrorInElement(*message));
    auto parsed = KNXmppErrorHandler::parseErrorFromElement(*message);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->code(), 500402);
    EXPECT_EQ(parsed->userInfo().getString("reason"), "blocked");
    EXPECT_EQ(parsed->userInfo().getString("description"), "you are blocked");

    auto noReason = KNXmppErrorHandler::parseErrorFromElement(*errorElement("wait", std::nullopt));
    // A missing reason leaves its key unset, but missing text still gives a description, an empty
    // one.
    EXPECT_FALSE(noReason->userInfo().getString("reason"));
    EXPECT_EQ(noReason->userInfo().getString("description"), "");

    auto kickHolder = XMLElement::make("iq");
    auto kick = XMLElement::make("kick");
    kick->setAttribute("type", "cancel");
    kick->setAttribute("reason", "multi-login");
    kickHolder->addChild(kick);
    // A kick child goes through the same mapping as an error: cancel with multi-login gives
    // 500401.
    EXPECT_EQ(KNXmppErrorHandler::parseKickAsErrorFromElement(*kickHolder)->code(), 500401);
    // The message has an error child but no kick, so the kick parser returns nothing.
    EXPECT_FALSE(KNXmppErrorHandler::parseKickAsErrorFromElement(*message));

    // Another domain with the same code is not a no-retry error.
    EXPECT_FALSE(KNXmppErrorHandler::shouldNotRetryAfterError(platform::Error("other", 500402)));
}
