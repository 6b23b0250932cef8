// The replies of the sign-in roads beside the account kit's own login: the
// engine's service-token steps (the first step's guarded JSON, the second
// step's cookies; the recharge and router tokens come this way), the social
// login's two replies, the recharge balance page, and the encrypted channel's
// replies (its sealed body and cookies, opened with the channel security and
// then read as a login reply, and its token reply). Each goes through the
// reader its caller uses. Nothing may crash; every reader answers one
// outcome, and what it lets through keeps its promises (an allowed step, a
// non-empty token, a callback text, a body that opens to what was sealed).
//
// The first byte picks the reader:
//   0 service-login reply body          1 service-token step head
//   2 social token reply body           3 social session reply body
//   4 recharge balance body             5 channel reply head + body as sent
//   6 channel reply head + plain body, sealed here as the service seals it
//   7 channel token reply body (the account service's JSON form)
// A head is its lines as sent up to an empty line; the body follows.

#include <memory>
#include <optional>
#include <string>

#include "account/KNPassportCARequest.h"
#include "account/KNPassportCAToken.h"
#include "account/NSString+Vaultic.h"
#include "cloud/QZNetworkEngine.h"
#include "fuzz/AccountReplies.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Url.h"

namespace {

// Base64 of a 16-byte channel key.
constexpr const char* kChannelSecurity = "MDEyMzQ1Njc4OWFiY2RlZg==";
constexpr const char* kTokenDomain = "recharge.iot.test";

platform::Value bodyOf(std::string_view text) { return platform::Value(platform::Bytes(text.begin(), text.end())); }

void serviceLogin(std::string_view text) {
    auto step = QZNetworkEngine::readServiceLoginReply(bodyOf(text));
    fuzz::check(!(step.reply && step.error), "a step to follow or a failure, never both");
    if (step.reply) {
        auto location = step.reply->getString("location");
        fuzz::check(location && QZNetworkEngine::isAllowedAccountStepUrl(*location), "only an allowed step is followed");
    }
}

void serviceTokenStep(std::string_view text) {
    platform::HttpResponse response;
    response.statusCode = 200;
    response.url = "https://account.iot.test/sts?d=1";
    if (!fuzz::readHead(text, response.headers)) return;
    for (const auto& token : QZNetworkEngine::serviceTokensInReply(response, kTokenDomain)) {
        fuzz::check(!token.empty(), "a service token is never empty");
    }
}

void socialToken(std::string_view text) {
    auto result = QZNetworkEngine::readSocialTokenReply(bodyOf(text));
    if (result) fuzz::check(!result->isNull(), "a social token result is never null");
}

void socialSession(std::string_view text) {
    auto outcome = QZNetworkEngine::readSocialSessionReply(bodyOf(text));
    if (outcome && *outcome) fuzz::check(!(*outcome)->empty(), "a social session callback is never empty");
}

void rechargeBalance(std::string_view text) {
    auto balance = QZNetworkEngine::readRechargeBalanceReply(bodyOf(text));
    if (!balance) fuzz::check(balance.error().domain() == QZNetworkEngine::kRechargeReplyDomain, "one error domain");
}

void channelReply(std::string_view text, bool sealHere) {
    platform::HttpResponse response;
    response.statusCode = 200;
    response.url = "http://c.account.iot.test/pass/serviceLoginAuth2";
    if (!fuzz::readHead(text, response.headers)) return;
    static const auto url = platform::Url::parse(response.url);
    for (const auto& cookie : KNPassportCAConnectionHolder::openReplyCookies(response, *url, kChannelSecurity)) {
        fuzz::check(!cookie.name.empty(), "an opened cookie has a name");
    }
    platform::Bytes sealed(text.begin(), text.end());
    if (sealHere) {
        auto sealedText = Vaultic::AES128RandomIVEncryptWithKey(text, kChannelSecurity);
        if (!sealedText) return;
        sealed.assign(sealedText->begin(), sealedText->end());
    }
    const platform::Bytes opened = KNPassportCAConnectionHolder::openReplyBody(sealed, kChannelSecurity);
    if (sealHere && !opened.empty()) {
        fuzz::check(opened == platform::Bytes(text.begin(), text.end()), "a sealed body opens to what was sealed");
    }
    // The login reply the channel hands on, as login_reply reads it.
    (void)fuzz::sessionAfterLoginReply(fuzz::readAccountReply(opened));
}

void channelToken(std::string_view text) {
    auto reply = fuzz::readAccountReply(platform::Bytes(text.begin(), text.end()));
    if (!reply) return;
    int calls = 0;
    CATokenRequestDelegate delegate([&](const std::shared_ptr<KNPassportCAToken>& token,
                                        const std::optional<platform::Error>& error) {
        ++calls;
        fuzz::check(!error, "a token reply is no failure");
        if (token) {
            const platform::Value* data = reply->find("data");
            fuzz::check(data && data->getString("passport_ca_token") == token->token() &&
                            data->getString("casecurity") == token->security(),
                        "the token is the reply's");
        }
    });
    delegate.requestDidLoad(nullptr, *reply);
    fuzz::check(calls == 1, "a token reply reaches its block once");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text = fuzz::textOf(data + 1, size - 1);
    switch (data[0] % 8) {
        case 0: serviceLogin(text); break;
        case 1: serviceTokenStep(text); break;
        case 2: socialToken(text); break;
        case 3: socialSession(text); break;
        case 4: rechargeBalance(text); break;
        case 5: channelReply(text, false); break;
        case 6: channelReply(text, true); break;
        default: channelToken(text); break;
    }
    return 0;
}
