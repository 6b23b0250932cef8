#include "cloud/QZNetworkEngine.h"

#include <cstdio>
#include <set>
#include <string_view>
#include <vector>

#include "cloud/QZAccount.h"
#include "cloud/QZBaseRequest.h"
#include "cloud/QZBaseResponse.h"
#include "cloud/QZDecryptResponseSerializer.h"
#include "cloud/QZDeviceUtil.h"
#include "cloud/QZEncryptRequestSerializer.h"
#include "cloud/QZJSONResponseSerializer.h"
#include "cloud/QZNonce.h"
#include "cloud/QZPassportManager.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDK.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/CookieStore.h"
#include "platform/Dates.h"
#include "platform/DeviceFacts.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/HttpRequestSerializer.h"
#include "platform/HttpResponseSerializer.h"
#include "platform/Text.h"

namespace {

constexpr const char* kNull = "(null)";

std::string setting(const char* key, const char* fallback) {
    return platform::Bundle::mainBundle()->stringForInfoKey(key, fallback);
}

std::string orNull(const std::optional<std::string>& text) { return text ? *text : std::string(kNull); }

std::shared_ptr<QZAccount> currentAccount() { return QZPassportManager::sharedSingleton()->currentAccount(); }

std::optional<std::string> bundleVersion() {
    auto bundle = platform::Bundle::mainBundle();
    if (!bundle) return std::nullopt;
    for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
        const platform::Value value = bundle->objectForInfoDictionaryKey(key);
        if (const std::string* s = value.asString()) return *s;
    }
    return std::nullopt;
}

bool isCountryLabel(const std::string& code) {
    return code.size() == 2 && code[0] >= 'a' && code[0] <= 'z' && code[1] >= 'a' && code[1] <= 'z';
}

// A session cookie; a missing value stores nothing and keeps any older cookie.
void storeCookie(const std::shared_ptr<platform::CookieStore>& store, const std::string& name,
                 const std::optional<std::string>& value, const std::string& domain) {
    if (!value) return;
    platform::HttpCookie cookie;
    cookie.name = name;
    cookie.value = *value;
    cookie.domain = domain;
    cookie.path = "/";
    store->setCookies({cookie});
}

std::shared_ptr<platform::DispatchQueue> makeQueue(const char* key, const char* fallback) {
    return platform::DispatchQueue::serial(setting(key, fallback));
}

// The decoded reply as the blocks see it.
QZSafeDictionary replyDictionary(const platform::Value& reply) { return QZSafeDictionary::safeDict(reply); }

// The failing reply's status and body that the reply serializer's status
// validation keeps in the error.
struct FailingReply {
    std::optional<int> status;
    std::optional<platform::Bytes> body;
};

FailingReply failingReplyOf(const platform::Error& error) {
    FailingReply failing;
    if (auto response = platform::HttpResponseSerializer::failingResponse(error)) failing.status = response->statusCode;
    failing.body = platform::HttpResponseSerializer::failingResponseData(error);
    return failing;
}

// A plain send's reply that calls for the silent relogin: 401 with a JSON body.
bool isReloginReply(const FailingReply& failing) {
    if (failing.status != 401 || !failing.body) return false;
    const std::string_view body(reinterpret_cast<const char*>(failing.body->data()), failing.body->size());
    return platform::Value::fromJson(body).ok();
}

std::shared_ptr<QZJSONResponseSerializer> jsonSerializerWithTextHtml() {
    auto serializer = std::make_shared<QZJSONResponseSerializer>();
    std::set<std::string> types = serializer->acceptableContentTypes().value_or(std::set<std::string>{});
    types.insert(QZNetworkEngine::kTextHtmlContentType);
    serializer->setAcceptableContentTypes(std::move(types));
    return serializer;
}

platform::Value paramsOf(const std::shared_ptr<QZBaseRequest>& request) {
    auto params = request->params();
    return params ? platform::Value(std::move(*params)) : platform::Value();
}

}  // namespace

const std::shared_ptr<platform::DispatchQueue>& network_tavo_queue() {
    static const std::shared_ptr<platform::DispatchQueue> queue =
        makeQueue(QZNetworkEngine::kTavoQueueLabelKey, QZNetworkEngine::kDefaultTavoQueueLabel);
    return queue;
}

const std::shared_ptr<platform::DispatchQueue>& network_router_queue() {
    static const std::shared_ptr<platform::DispatchQueue> queue =
        makeQueue(QZNetworkEngine::kRouterQueueLabelKey, QZNetworkEngine::kDefaultRouterQueueLabel);
    return queue;
}

const std::shared_ptr<platform::DispatchQueue>& network_common_queue() {
    static const std::shared_ptr<platform::DispatchQueue> queue =
        makeQueue(QZNetworkEngine::kCommonQueueLabelKey, QZNetworkEngine::kDefaultCommonQueueLabel);
    return queue;
}

const std::shared_ptr<QZNetworkEngine>& QZNetworkEngine::sharedInstance() {
    static const std::shared_ptr<QZNetworkEngine> instance = std::make_shared<QZNetworkEngine>();
    return instance;
}

QZNetworkEngine::QZNetworkEngine()
    : tavoManager_(platform::HttpClient::create()),
      routerManager_(platform::HttpClient::create()),
      commonManager_(platform::HttpClient::create()) {}

QZNetworkEngine::~QZNetworkEngine() = default;

void QZNetworkEngine::resetSharedForTesting() {
    const auto& engine = sharedInstance();
    // Fresh clients: the old ones go with their connections, each on its queue.
    network_tavo_queue()->sync([&] { engine->tavoManager_ = platform::HttpClient::create(); });
    network_router_queue()->sync([&] { engine->routerManager_ = platform::HttpClient::create(); });
    network_common_queue()->sync([&] { engine->commonManager_ = platform::HttpClient::create(); });
    engine->nonce_.store(0);
    engine->timeDiffWithServer_.store(0);
    std::lock_guard lock(engine->mutex_);
    engine->appId_.reset();
}

std::string QZNetworkEngine::iotCloudHost() { return setting(kIoTCloudHostKey, kDefaultIoTCloudHost); }
std::string QZNetworkEngine::webHomeHost() { return setting(kWebHomeHostKey, kDefaultWebHomeHost); }
std::string QZNetworkEngine::accountServiceHost() {
    return setting(kAccountServiceHostKey, kDefaultAccountServiceHost);
}
std::string QZNetworkEngine::makerWebDomain() { return setting(kMakerWebDomainKey, kDefaultMakerWebDomain); }

std::string QZNetworkEngine::cookieHost(const std::string& host) {
    // A bracketed IPv6 literal keeps its colons; otherwise ":port" goes.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        return close == std::string::npos ? host : host.substr(0, close + 1);
    }
    const auto colon = host.rfind(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

std::shared_ptr<platform::HttpTask> QZNetworkEngine::sendRequest(const std::shared_ptr<QZBaseRequest>& request,
                                                                 Success success, Failure failure) {
    auto account = currentAccount();
    if (!account || account->state() != QZAccount::StateValid || !request) {
        if (failure) failure(platform::Error(kInvalidAccountDomain, kInvalidAccountCode));
        return nullptr;
    }
    auto self = shared_from_this();
    network_tavo_queue()->async([self, request, success = std::move(success), failure = std::move(failure)] {
        const std::string url = self->fullURLWithCommand(request->api().value_or(""));
        self->constructSerializersForRequest(request);
        setRequestCookies();
        request->setRequestTime(platform::now());
        self->tavoManager_->POST(
            url, paramsOf(request),
            [success, failure](const std::shared_ptr<platform::HttpTask>&, const platform::Value& reply) {
                if (reply.isDictionary()) {
                    auto dict = replyDictionary(reply);
                    // A negative code is the cloud's refusal; a positive one
                    // is left to the request's reply class.
                    const auto code = dict.leadingIntegerForKey(QZBaseResponse::kCodeKey);
                    if (code && *code < 0) {
                        if (failure) failure(platform::Error(kRemoteErrorDomain, *code, reply));
                        return;
                    }
                    if (success) success(dict);
                    return;
                }
                if (success) success(QZSafeDictionary());
            },
            [failure](const std::shared_ptr<platform::HttpTask>&, const platform::Error& error) {
                const FailingReply failing = failingReplyOf(error);
                if (failing.status == 401 && failing.body && !failing.body->empty()) {
                    QZPassportManager::sharedSingleton()->reloginCurrentAccountWhen401();
                }
                if (failure) failure(error);
            });
    });
    return nullptr;
}

std::string QZNetworkEngine::baseUrlWithCountryCode(const Text& countryCode) {
    const std::string root = iotCloudHost() + "/app";
    // The code becomes a host label: only a plain two-letter code may do so.
    if (!countryCode || *countryCode == kChinaCountryCode || !isCountryLabel(*countryCode)) {
        return "https://" + root;
    }
    return "https://" + *countryCode + "." + root;
}

std::string QZNetworkEngine::fullURLWithCommand(const std::string& api) const {
    auto account = currentAccount();
    return baseUrlWithCountryCode(account ? account->countryCode() : std::nullopt) + api;
}

namespace {

// What both User-Agent forms tell: system version, application version,
// machine, analytics device id (upper case) and user id.
struct AgentFacts {
    std::string os, version, machine, deviceId, userId;
};

AgentFacts agentFacts() {
    auto facts = platform::DeviceFacts::shared();
    auto account = currentAccount();
    return {facts ? facts->systemVersion() : std::string(kNull), orNull(bundleVersion()),
            facts ? facts->machine() : std::string(kNull), platform::asciiUpper(ZoStatSDK::getDeviceID()),
            orNull(account ? account->userId() : std::nullopt)};
}

}  // namespace

std::string QZNetworkEngine::getOmbrikUserAgent() {
    const AgentFacts a = agentFacts();
    return "iOS-" + a.os + "-" + a.version + "-" + a.machine + "--" + a.deviceId + "-" + a.userId;
}

std::string QZNetworkEngine::getOmbrikWebViewUserAgent() {
    const AgentFacts a = agentFacts();
    return "iOS/" + a.os + " Ombrik/" + a.version + " iPhone/" + a.machine + " DeviceId/" + a.deviceId +
           " UserId/" + a.userId;
}

std::int64_t QZNetworkEngine::getRPCNonce() {
    std::int64_t current = nonce_.load();
    std::int64_t next = 0;
    do {
        // Wraps through the negative numbers and skips 0.
        next = current == -1 ? 1 : static_cast<std::int64_t>(static_cast<std::uint64_t>(current) + 1u);
    } while (!nonce_.compare_exchange_weak(current, next));
    return next;
}

void QZNetworkEngine::setServerTime(std::optional<double> date) {
    if (!date) return;
    timeDiffWithServer_.store(*date - platform::now());
}

std::optional<double> QZNetworkEngine::dateFromString(const std::string& text) {
    auto parsed = platform::parseHttpDate(text);
    if (!parsed) return std::nullopt;
    return parsed->secondsSince1970;
}

void QZNetworkEngine::registerAppId(const std::string& appId) {
    std::lock_guard lock(mutex_);
    appId_ = appId;
}

QZNetworkEngine::Text QZNetworkEngine::appId() const {
    std::lock_guard lock(mutex_);
    return appId_;
}

void QZNetworkEngine::setRequestCookies() {
    const auto& store = platform::CookieStore::shared();
    auto account = currentAccount();
    const std::string domain = "." + cookieHost(iotCloudHost());
    storeCookie(store, "serviceToken", account ? account->serviceToken() : std::nullopt, domain);
    storeCookie(store, "userId", account ? account->userId() : std::nullopt, domain);
    setCookiesForLocale(store);
}

void QZNetworkEngine::setCookiesForLocale(const std::shared_ptr<platform::CookieStore>& store) {
    auto language = QZDeviceUtil::systemLanguage();
    if (!store || !language || language->empty()) return;
    storeCookie(store, "locale", language, "." + cookieHost(iotCloudHost()));
    storeCookie(store, "locale", language, "." + cookieHost(webHomeHost()));
}

void QZNetworkEngine::setLoginCookies() {
    const auto& store = platform::CookieStore::shared();
    auto account = currentAccount();
    const std::string domain = cookieHost(accountServiceHost());
    storeCookie(store, "passToken", account ? account->passToken() : std::nullopt, domain);
    storeCookie(store, "userId", account ? account->userId() : std::nullopt, domain);
    setCookiesForLocale(store);
}

void QZNetworkEngine::clearLoginCookies() {
    const std::string host = cookieHost(accountServiceHost());
    platform::CookieStore::shared()->deleteCookies(
        [&](const platform::HttpCookie& c) { return c.domain == host && c.name == "passToken"; });
}

void QZNetworkEngine::resetCookiesForAccount(const std::shared_ptr<QZAccount>& account) {
    const auto& store = platform::CookieStore::shared();
    const std::string makerDomain = "." + cookieHost(makerWebDomain());
    store->deleteCookies(
        [&](const platform::HttpCookie& c) { return c.domain.find(makerDomain) != std::string::npos; });
    if (account) {
        storeCookie(store, "userId", account->userId(), makerDomain);
        storeCookie(store, "passToken", account->passToken(), cookieHost(accountServiceHost()));
        storeCookie(store, "deviceId", account->deviceId(), makerDomain);
    }
    setCookiesForLocale(store);
}

void QZNetworkEngine::constructSerializersForRequest(const std::shared_ptr<QZBaseRequest>& request) {
    // One nonce codes the request and decodes its reply; every request has its own.
    auto nonce = QZNonce::generateNonceWithTimeDiff(timeDiffWithServer());
    auto requestSerializer = std::make_shared<QZEncryptRequestSerializer>();
    requestSerializer->setNonce(nonce);
    requestSerializer->setRequestAPIUrl(request->api());
    setUserAgentForSerializer(*requestSerializer);
    auto responseSerializer = std::make_shared<QZDecryptResponseSerializer>();
    responseSerializer->setNonce(nonce);
    tavoManager_->setRequestSerializer(std::move(requestSerializer));
    tavoManager_->setResponseSerializer(std::move(responseSerializer));
}

void QZNetworkEngine::setUserAgentForSerializer(platform::HttpRequestSerializer& serializer) {
    serializer.setValueForHttpHeaderField(getOmbrikUserAgent(), "User-Agent");
}

std::shared_ptr<platform::HttpTask> QZNetworkEngine::sendPlainRequest(const std::shared_ptr<QZBaseRequest>& request,
                                                                      Success success, Failure failure) {
    if (!request) return nullptr;
    const platform::Value needLogin = request->isNeedLogin();
    // A boolean is a number here, as on the platform.
    const bool needsLogin = needLogin.isBool() ? needLogin.asBool().value_or(false)
                                               : needLogin.isNumber() && needLogin.asDouble().value_or(0) != 0;
    if (needsLogin && !currentAccount()) {
        if (failure) failure(platform::Error(kNativeCodeDomain, kNativeCodeNeedLogin));
        return nullptr;
    }
    postPlainForm(request, true, std::move(success), std::move(failure));
    return nullptr;
}

std::shared_ptr<platform::HttpTask> QZNetworkEngine::sendStatRequest(const std::shared_ptr<QZBaseRequest>& request,
                                                                     Success success, Failure failure) {
    if (!request) return nullptr;
    postPlainForm(request, false, std::move(success), std::move(failure));
    return nullptr;
}

void QZNetworkEngine::postPlainForm(const std::shared_ptr<QZBaseRequest>& request, bool inSession, Success success,
                                    Failure failure) {
    auto self = shared_from_this();
    network_tavo_queue()->async([self, request, inSession, success = std::move(success),
                                 failure = std::move(failure)] {
        const std::string url = self->fullURLWithCommand(request->api().value_or(""));
        if (inSession) setRequestCookies();
        auto requestSerializer = std::make_shared<platform::HttpRequestSerializer>();
        setUserAgentForSerializer(*requestSerializer);
        self->tavoManager_->setRequestSerializer(std::move(requestSerializer));
        self->tavoManager_->setResponseSerializer(jsonSerializerWithTextHtml());
        self->tavoManager_->POST(
            url, paramsOf(request),
            [success](const std::shared_ptr<platform::HttpTask>&, const platform::Value& reply) {
                if (success) success(replyDictionary(reply));
            },
            [inSession, failure](const std::shared_ptr<platform::HttpTask>&, const platform::Error& error) {
                if (inSession && isReloginReply(failingReplyOf(error))) {
                    QZPassportManager::sharedSingleton()->reloginCurrentAccountWhen401();
                }
                if (failure) failure(error);
            });
    });
}
