// The two steps of the social login: the authorization code exchanged for an
// access token at the IoT cloud, and that token turned into a session at the
// account service. They run on the common queue with the common client.
#include <memory>
#include <string>
#include <utility>

#include "cloud/QZNetworkEngine.h"
#include "cloud/QZPassportManager.h"
#include "cloud/QZSafeDictionary.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/HttpRequestSerializer.h"
#include "platform/HttpResponseSerializer.h"
#include "platform/Error.h"

namespace {

// A plain form serializer with the engine's User-Agent and a serializer that
// answers the raw body (common queue only).
void prepareCommonClient(platform::HttpClient& client) {
    auto request = std::make_shared<platform::HttpRequestSerializer>();
    QZNetworkEngine::setUserAgentForSerializer(*request);
    client.setRequestSerializer(std::move(request));
    client.setResponseSerializer(std::make_shared<platform::HttpResponseSerializer>());
}

// The body as a JSON object. Anything else (no body, not JSON, another JSON
// value) is an error: such a reply never counts as a success or a sign-in.
platform::Result<platform::Value> replyObject(const platform::Value& body) {
    std::string text;
    if (const platform::Bytes* data = body.asData()) text.assign(data->begin(), data->end());
    else if (auto t = body.asString()) text = *t;
    auto parsed = platform::Value::fromJson(text);
    if (!parsed) return parsed.error();
    if (!parsed->isDictionary()) {
        return platform::Error(QZNetworkEngine::kSocialLoginErrorDomain, QZNetworkEngine::kSocialLoginMissingField);
    }
    return *parsed;
}

// A non-zero "code" fails with the service's code and its reply.
std::optional<platform::Error> refusal(const platform::Value& reply) {
    const std::int64_t code = QZSafeDictionary::safeDict(reply).leadingIntegerForKey("code").value_or(0);
    if (code == 0) return std::nullopt;
    return platform::Error(QZNetworkEngine::kRemoteErrorDomain, code, reply);
}

}  // namespace

void QZNetworkEngine::getWeiXinAccessTokenWithCode(const Text& code,
                                                   std::function<void(const platform::Value& result)> success,
                                                   Failure failure) {
    auto self = shared_from_this();
    network_common_queue()->async([self, code, success, failure] {
        prepareCommonClient(*self->commonManager_);
        platform::Value params = platform::Value::dictionary();
        if (code) params.set("code", *code);
        // The code is a login credential: HTTPS to the IoT cloud's own host
        // (the country label left out), never plain HTTP.
        self->commonManager_->GET(
            "https://" + iotCloudHost() + kSocialTokenPath, params,
            [success, failure](const std::shared_ptr<platform::HttpTask>&, const platform::Value& body) {
                auto result = readSocialTokenReply(body);
                if (!result) {
                    if (failure) failure(result.error());
                    return;
                }
                if (success) success(*result);
            },
            [failure](const std::shared_ptr<platform::HttpTask>&, const platform::Error& error) {
                if (failure) failure(error);
            });
    });
}

void QZNetworkEngine::getWeiXinPassportWithAccessToken(const platform::Value& params,
                                                       std::function<void(const std::string& webViewCallback)> success,
                                                       Failure failure) {
    auto self = shared_from_this();
    network_common_queue()->async([self, params, success, failure] {
        prepareCommonClient(*self->commonManager_);
        self->commonManager_->GET(
            "https://" + accountServiceHost() + kSocialSessionPath, params,
            [success, failure](const std::shared_ptr<platform::HttpTask>&, const platform::Value& body) {
                if (!success) return;
                auto outcome = readSocialSessionReply(body);
                if (!outcome) {
                    if (failure) failure(outcome.error());
                    return;
                }
                if (!*outcome) {
                    // Signed in: the service left the login cookies in the shared store.
                    QZPassportManager::sharedSingleton()->weixinLoginSuccess();
                    return;
                }
                success(**outcome);
            },
            [failure](const std::shared_ptr<platform::HttpTask>&, const platform::Error& error) {
                if (failure) failure(error);
            });
    });
}

platform::Result<platform::Value> QZNetworkEngine::readSocialTokenReply(const platform::Value& body) {
    auto reply = replyObject(body);
    if (!reply) return reply.error();
    if (auto error = refusal(*reply)) return *error;
    const platform::Value* result = reply->find("result");
    if (!result || result->isNull()) return platform::Error(kSocialLoginErrorDomain, kSocialLoginMissingField);
    return *result;
}

platform::Result<std::optional<std::string>> QZNetworkEngine::readSocialSessionReply(const platform::Value& body) {
    auto reply = replyObject(body);
    if (!reply) return reply.error();
    if (auto error = refusal(*reply)) return *error;
    const std::int64_t status = QZSafeDictionary::safeDict(*reply).leadingIntegerForKey("Status").value_or(0);
    if (status == 0) return std::optional<std::string>();
    if (status == 1) {
        if (auto callback = reply->getString("WebViewCallback"); callback && !callback->empty()) {
            return std::optional<std::string>(*callback);
        }
        return platform::Error(kSocialLoginErrorDomain, kSocialLoginMissingField);
    }
    // Any other status is an outcome too: the caller hears it as a failure.
    return platform::Error(kSocialLoginErrorDomain, kSocialLoginStatusBase - status, *reply);
}
