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
                auto reply = replyObject(body);
                std::optional<platform::Error> error;
                if (!reply) error = reply.error();
                else error = refusal(*reply);
                const platform::Value* result = reply ? reply->find("result") : nullptr;
                if (!error && (!result || result->isNull())) {
                    error = platform::Error(kSocialLoginErrorDomain, kSocialLoginMissingField);
                }
                if (error) {
                    if (failure) failure(*error);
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
                auto reply = replyObject(body);
                std::optional<platform::Error> error;
                if (!reply) error = reply.error();
                else error = refusal(*reply);
                if (error) {
                    if (failure) failure(*error);
                    return;
                }
                const std::int64_t status =
                    QZSafeDictionary::safeDict(*reply).leadingIntegerForKey("Status").value_or(0);
                if (status == 0) {
                    // Signed in: the service left the login cookies in the shared store.
                    QZPassportManager::sharedSingleton()->weixinLoginSuccess();
                    return;
                }
                if (status == 1) {
                    if (auto callback = reply->getString("WebViewCallback"); callback && !callback->empty()) {
                        success(*callback);
                    } else if (failure) {
                        failure(platform::Error(kSocialLoginErrorDomain, kSocialLoginMissingField));
                    }
                    return;
                }
                // Any other status is an outcome too: the caller hears it as a failure.
                if (failure) failure(platform::Error(kSocialLoginErrorDomain, kSocialLoginStatusBase - status, *reply));
            },
            [failure](const std::shared_ptr<platform::HttpTask>&, const platform::Error& error) {
                if (failure) failure(error);
            });
    });
}
