// The engine's own calls to the account service: another service's token and
// the login captcha image. They run on the common queue with the common client.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "account/KNPassportError.h"
#include "account/KNPassportRequest.h"
#include "cloud/QZAccount.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZPassportManager.h"
#include "cloud/QZSafeDictionary.h"
#include "platform/Bundle.h"
#include "platform/CookieStore.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/HttpRequestSerializer.h"
#include "platform/HttpResponseSerializer.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/Url.h"

namespace {

constexpr const char* kLogTag = "network";
constexpr const char* kServiceLoginPath = "/pass/serviceLogin";
constexpr const char* kCaptchaPath = "/pass/getCode?icodeType=login";
// The account service's JSON replies begin with this guard.
constexpr std::size_t kReplyGuardLength = 11;
constexpr const char* kReplyParseDomain = "QZAccountServiceReply";
// The code for a login body shorter than the guard, an empty one included.
constexpr std::int64_t kReplyTooShort = -1;

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// A plain form serializer with the engine's User-Agent and a serializer that
// answers the raw body, installed on the common client (common queue only).
void prepareCommonClient(platform::HttpClient& client) {
    // The serializers belong to the client, and its calls share them. So both are set again before
    // each GET here, instead of relying on what the last call left.
    auto request = std::make_shared<platform::HttpRequestSerializer>();
    QZNetworkEngine::setUserAgentForSerializer(*request);
    client.setRequestSerializer(std::move(request));
    client.setResponseSerializer(std::make_shared<platform::HttpResponseSerializer>());
}

// The values of the store's "serviceToken" cookies of exactly that domain.
std::vector<std::string> serviceTokensOfDomain(const std::string& domain) {
    std::vector<std::string> values;
    for (const auto& cookie : platform::CookieStore::shared()->cookies()) {
        // The whole domain has to match, letter case aside: with "example.com" asked for, a cookie
        // of "a.example.com" is not taken, nor one of ".example.com".
        if (cookie.name == "serviceToken" && platform::asciiLower(cookie.domain) == platform::asciiLower(domain)) {
            values.push_back(cookie.value);
        }
    }
    return values;
}

std::string bodyText(const platform::Value& reply) {
    // The raw serializer hands over bytes; a string is taken too. Any other value gives an empty
    // text, which readServiceLoginReply() then reports as too short.
    if (const platform::Bytes* data = reply.asData()) return std::string(data->begin(), data->end());
    if (auto text = reply.asString()) return *text;
    return {};
}

}  // namespace

std::string QZNetworkEngine::rechargeTokenDomain() {
    return platform::Bundle::mainBundle()->stringForInfoKey(kRechargeTokenDomainKey, kDefaultRechargeTokenDomain);
}

bool QZNetworkEngine::isAllowedAccountStepUrl(const std::string& url) {
    return KNPassportRequest::isAllowedStepURL(url, {accountServiceHost(), makerWebDomain()});
}

// Gets the token in two steps. The first GET fetches the sid's login reply from the account
// service. The second goes to that reply's "location" with a signature over its nonce, and the
// token is looked for among the cookies this sets. Success gets the token together with the first
// reply, whose "ssecurity" callers may need. A failure that has no error of its own reaches the
// block as nullopt.
void QZNetworkEngine::getServiceTokenForSid(const Text& sid, const Text& domain, ServiceTokenSuccess success,
                                            OptionalFailure failure) {
    // Every failure goes through here: queued on the main queue, at most once.
    auto relay = [failure](std::optional<platform::Error> error) {
        if (!failure) return;
        platform::DispatchQueue::main()->async([failure, error = std::move(error)] { failure(error); });
    };
    // Without a sid nothing is sent; the failure still comes later from the main queue, not from
    // inside this call.
    if (!sid) {
        relay(std::nullopt);
        return;
    }
    // The queued blocks hold the engine strongly, so it outlives the steps that use its client.
    // This needs an engine owned by a shared_ptr.
    auto self = shared_from_this();
    network_common_queue()->async([self, sid, domain, success, relay] {
        // Both blocks of the first GET clear these again, whichever way it ends, so the second
        // step starts after the clearing.
        setLoginCookies();
        prepareCommonClient(*self->commonManager_);
        platform::Value params = platform::Value::dictionary();
        params.set("sid", *sid);
        params.set("_json", "true");
        self->commonManager_->GET(
            "https://" + accountServiceHost() + kServiceLoginPath, params,
            [self, domain, success, relay](const std::shared_ptr<platform::HttpTask>& task,
                                           const platform::Value& body) {
                clearLoginCookies();
                // The server time is taken from the Date header before the body is judged, so even
                // a refused login updates it.
                if (auto response = task ? task->response() : std::nullopt) {
                    for (const auto& date : response->headers.values("Date")) {
                        self->setServerTime(dateFromString(date));
                    }
                }
                // No reply means the fetch ends here. The error may be missing as well, when the
                // location can't be used, and relay passes that on as nullopt.
                auto step = readServiceLoginReply(body);
                if (!step.reply) {
                    relay(std::move(step.error));
                    return;
                }
                const platform::Value reply = std::move(*step.reply);
                // readServiceLoginReply() lets a reply through only with a non-empty, allowed
                // location, so it can be dereferenced for the second GET.
                const Text location = reply.getString("location");
                // The second step is queued again because the client's serializers may be touched
                // on the common queue only. Other calls may have used the client in between, so
                // they are installed anew.
                network_common_queue()->async([self, domain, success, relay, reply, location] {
                    prepareCommonClient(*self->commonManager_);
                    // A JSON null counts as missing, since there would be nothing to sign. The
                    // nonce keeps the type the JSON gave it.
                    const platform::Value* nonce = reply.find("nonce");
                    if (!nonce || nonce->isNull()) {
                        relay(std::nullopt);
                        return;
                    }
                    platform::Value signedParams = platform::Value::dictionary();
                    signedParams.set("nonce", *nonce);
                    // The first two arguments stay empty: the nonce is the only parameter signed,
                    // with the reply's "ssecurity". Without a signature the step has no proof to
                    // carry, so the fetch ends.
                    const Text sign = KNPassportRequest::generateSignatureWithMethod(
                        std::nullopt, std::nullopt, signedParams, reply.getString("ssecurity"));
                    if (!nonEmpty(sign)) {
                        relay(std::nullopt);
                        return;
                    }
                    platform::Value params = platform::Value::dictionary();
                    params.set("clientSign", *sign);
                    // What the store held before the step: a token still there
                    // afterwards was not handed out by this step.
                    std::vector<std::string> before;
                    if (domain) before = serviceTokensOfDomain(*domain);
                    self->commonManager_->GET(
                        *location, params,
                        [domain, success, relay, reply, before](const std::shared_ptr<platform::HttpTask>& task,
                                                                const platform::Value&) {
                            // Without a domain there is no cookie to look for: an answered step is
                            // enough, and the caller gets the reply with no token.
                            if (!domain) {
                                if (success) success(std::nullopt, reply);
                                return;
                            }
                            // Success only with a token this step set: one of
                            // its reply's cookies, or a value the store did not
                            // hold before (set on the way, by a redirect).
                            auto response = task ? task->response() : std::nullopt;
                            // Say the store held "a" before the step and the reply sets no cookie.
                            // If the store now holds "a" and "b", fresh becomes {"b"}. If it still
                            // holds just "a", fresh stays empty and the fetch fails, though a
                            // token for the domain exists. Cookies in the reply itself count even
                            // when their value was held before.
                            std::vector<std::string> fresh;
                            if (response) fresh = serviceTokensInReply(*response, *domain);
                            if (fresh.empty()) {
                                for (auto& value : serviceTokensOfDomain(*domain)) {
                                    if (std::find(before.begin(), before.end(), value) == before.end()) {
                                        fresh.push_back(std::move(value));
                                    }
                                }
                            }
                            // No new token for that domain: the fetch failed.
                            if (fresh.empty()) {
                                relay(KNPassportMakeError(KNPassportErrorNoServiceToken));
                                return;
                            }
                            // The first token wins, and the reply's own cookies come before the
                            // store's. Success is called right here, without the hop to the main
                            // queue that failures take.
                            if (success) success(fresh.front(), reply);
                        },
                        [relay](const std::shared_ptr<platform::HttpTask>&, const platform::Error& error) {
                            relay(error);
                        });
                });
            },
            [relay](const std::shared_ptr<platform::HttpTask>&, const platform::Error& error) {
                clearLoginCookies();
                relay(error);
            });
    });
}

// Sorts a login body into three outcomes: a reply to go on with, an error, or neither when the
// location is missing, empty or not allowed.
QZNetworkEngine::ServiceLoginReply QZNetworkEngine::readServiceLoginReply(const platform::Value& body) {
    const std::string text = bodyText(body);
    // Without this check substr() would throw on a shorter body. One of exactly 11 characters
    // passes and leaves an empty text to the JSON parser.
    if (text.size() < kReplyGuardLength) return {std::nullopt, platform::Error(kReplyParseDomain, kReplyTooShort)};
    auto parsed = platform::Value::fromJson(std::string_view(text).substr(kReplyGuardLength));
    if (!parsed) return {std::nullopt, parsed.error()};
    platform::Value reply = std::move(parsed).value();
    // A missing code counts as 0, so such a reply is judged by its location alone.
    const std::int64_t code = QZSafeDictionary::safeDict(reply).leadingIntegerForKey("code").value_or(0);
    if (code != 0) {
        // A refusal (such as a pass token no longer accepted) is a failure
        // with the service's code, not silence.
        return {std::nullopt,
                platform::Error(kRemoteErrorDomain, code, reply.isDictionary() ? reply : platform::Value())};
    }
    const Text location = reply.getString("location");
    if (!nonEmpty(location)) return {};
    // The step carries the login's proof: only over HTTPS to a host of ours.
    if (!isAllowedAccountStepUrl(*location)) {
        platform::log::warning(kLogTag, "the service-token step names a host that is not allowed");
        return {};
    }
    return {std::move(reply), std::nullopt};
}

// Reads the tokens from the reply's Set-Cookie fields, each parsed against the response's URL; if
// that URL can't be parsed there are none. Empty values are left out, as they hand out no token.
// With an empty result the caller goes on to compare the store.
std::vector<std::string> QZNetworkEngine::serviceTokensInReply(const platform::HttpResponse& response,
                                                               const std::string& domain) {
    std::vector<std::string> tokens;
    auto answered = platform::Url::parse(response.url);
    if (!answered) return tokens;
    for (const auto& field : response.headers.values("Set-Cookie")) {
        auto cookie = platform::CookieStore::parseSetCookie(field, *answered);
        if (cookie && cookie->name == "serviceToken" && !cookie->value.empty() &&
            platform::asciiLower(cookie->domain) == platform::asciiLower(domain)) {
            tokens.push_back(cookie->value);
        }
    }
    return tokens;
}

platform::Result<platform::Value> QZNetworkEngine::readRechargeBalanceReply(const platform::Value& body) {
    // A page that is not JSON (an error page of a proxy, say) is not a
    // balance: it fails rather than succeeding with nothing.
    auto parsed = platform::Value::fromJson(bodyText(body));
    // The parser's own error gives way to one fixed code. Whatever JSON does parse is passed on,
    // with no look at its shape or at a result code inside.
    if (!parsed) return platform::Error(kRechargeReplyDomain, kRechargeReplyNotJson);
    return std::move(parsed).value();
}

void QZNetworkEngine::getRechargeServiceToken(ServiceTokenSuccess success, OptionalFailure failure) {
    // A domain is named, so success comes only with a token newly set for it.
    getServiceTokenForSid(std::string(kRechargeSid), rechargeTokenDomain(), std::move(success), std::move(failure));
}

std::string QZNetworkEngine::routerTokenDomain() {
    return platform::Bundle::mainBundle()->stringForInfoKey(kRouterTokenDomainKey, kDefaultRouterTokenDomain);
}

// Fetches the router cloud's token and puts it on the account signed in when the fetch ends.
// routerAccountNow() reads it from there for later router requests.
void QZNetworkEngine::getZoWifiServiceToken(std::function<void()> success, OptionalFailure failure) {
    getServiceTokenForSid(
        std::string(kRouterSid), routerTokenDomain(),
        [success, failure](const Text& token, const platform::Value& reply) {
            auto account = QZPassportManager::sharedSingleton()->currentAccount();
            // Signed out while the fetch ran: the token has no account to go to.
            if (!account) {
                if (failure) failure(std::nullopt);
                return;
            }
            // Token and "ssecurity" come from the same login and belong together. Both are stored
            // before success() runs, so a router request started there finds the pair.
            account->setZoWifiServiceToken(token);
            account->setZoWifiSSecurity(reply.getString("ssecurity"));
            if (success) success();
        },
        [failure](const std::optional<platform::Error>& error) {
            if (failure) failure(error);
        });
}

void QZNetworkEngine::getVerifyCode(std::function<void(const platform::Bytes&)> success, Failure failure) {
    auto self = shared_from_this();
    network_common_queue()->async([self, success, failure] {
        // The raw serializer matters here: the image has to arrive as bytes for asData() below to
        // find it.
        prepareCommonClient(*self->commonManager_);
        self->commonManager_->GET(
            "https://" + accountServiceHost() + kCaptchaPath, platform::Value(),
            [success](const std::shared_ptr<platform::HttpTask>&, const platform::Value& body) {
                const platform::Bytes* data = body.asData();
                if (data && success) success(*data);
            },
            [failure](const std::shared_ptr<platform::HttpTask>&, const platform::Error& error) {
                if (failure) failure(error);
            });
    });
}

// Asks the login address only for the Date header of its answer; the body is ignored, so a refused
// login serves as well. finish gets nullopt when the request fails or the answer has no Date.
// Unlike getServiceTokenForSid(), this leaves the engine's own server time alone and just hands
// the date over.
void QZNetworkEngine::getServerTimeFromLoginServerFinish(std::function<void(std::optional<double> date)> finish) {
    auto self = shared_from_this();
    network_common_queue()->async([self, finish = std::move(finish)] {
        setLoginCookies();
        prepareCommonClient(*self->commonManager_);
        platform::Value params = platform::Value::dictionary();
        params.set("sid", kServerTimeSid);
        params.set("_json", "true");
        self->commonManager_->GET(
            "https://" + accountServiceHost() + kServiceLoginPath, params,
            [finish](const std::shared_ptr<platform::HttpTask>& task, const platform::Value&) {
                // The cookies are cleared before finish runs, so work started from finish doesn't
                // meet them.
                clearLoginCookies();
                std::optional<double> date;
                if (auto response = task ? task->response() : std::nullopt) {
                    if (auto text = response->headers.value("Date")) date = dateFromString(*text);
                }
                if (finish) finish(date);
            },
            [finish](const std::shared_ptr<platform::HttpTask>&, const platform::Error&) {
                clearLoginCookies();
                if (finish) finish(std::nullopt);
            });
    });
}

std::string QZNetworkEngine::escapedRechargeUrl(const std::string& url) {
    // Characters that may stand in a URL stay, so its slashes and question mark keep their
    // meaning; a space, for one, becomes "%20".
    return platform::url::percentEncode(url, platform::url::urlAllowedCharacters());
}

void QZNetworkEngine::getRechargeBalanceUrl(const std::string& url, const std::string& city,
                                            std::function<void(const platform::Value& reply)> success,
                                            Failure failure) {
    auto self = shared_from_this();
    network_common_queue()->async([self, url, city, success = std::move(success), failure = std::move(failure)] {
        prepareCommonClient(*self->commonManager_);
        platform::Value params = platform::Value::dictionary();
        // The city is not escaped by hand like the URL: as a parameter it is left to the request
        // serializer.
        params.set("cityName", city);
        self->commonManager_->GET(
            escapedRechargeUrl(url), params,
            [success, failure](const std::shared_ptr<platform::HttpTask>&, const platform::Value& body) {
                // An answered request can still fail: a body that isn't JSON goes to the failure
                // block, so success always brings a parsed value.
                auto parsed = readRechargeBalanceReply(body);
                if (!parsed) {
                    if (failure) failure(parsed.error());
                    return;
                }
                if (success) success(*parsed);
            },
            [failure](const std::shared_ptr<platform::HttpTask>&, const platform::Error& error) {
                if (failure) failure(error);
            });
    });
}
