/*
 * Sends requests to the IoT cloud, signed or as plain forms, and keeps the cookies, User-Agent and
 * clock difference they depend on. A send is checked on the caller's thread, takes a snapshot of
 * the account and moves to the tavo queue, where URL, serializers and cookies are built from that
 * snapshot and sendOnTavo posts the result. The reply handlers look at the request handle first,
 * so a cancelled request stays silent, and a 401 in a session can start a relogin. Cookies go to
 * one shared store, while the nonce counter, time difference and app id belong to the engine.
 */
#include "cloud/QZNetworkEngine.h"

#include <cstdio>
#include <set>
#include <string_view>
#include <vector>

#include "cloud/QZAccount.h"
#include "cloud/QZBaseRequest.h"
#include "cloud/QZCommonRequestSerializer.h"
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
#include "platform/Context.h"
#include "platform/CookieStore.h"
#include "platform/Dates.h"
#include "platform/DeviceFacts.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/HttpRequestSerializer.h"
#include "platform/HttpResponseSerializer.h"
#include "platform/Log.h"
#include "platform/Text.h"

namespace {

constexpr const char* kLogTag = "network";

// Fills the place of a missing fact in the User-Agent, so the remaining fields keep their
// positions.
constexpr const char* kNull = "(null)";

std::string setting(const char* key, const char* fallback) {
    return platform::Bundle::mainBundle()->stringForInfoKey(key, fallback);
}

std::string orNull(const std::optional<std::string>& text) { return text ? *text : std::string(kNull); }

std::shared_ptr<QZAccount> currentAccount() { return QZPassportManager::sharedSingleton()->currentAccount(); }

// The short version wins, and CFBundleVersion is used only when the first key holds no string. A
// key with a value of another type counts as missing.
std::optional<std::string> bundleVersion() {
    auto bundle = platform::Bundle::mainBundle();
    if (!bundle) return std::nullopt;
    for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
        const platform::Value value = bundle->objectForInfoDictionaryKey(key);
        if (const std::string* s = value.asString()) return *s;
    }
    return std::nullopt;
}

// Accepts exactly two lower-case ASCII letters: "de" passes, while "DE", "deu" and "d." do not.
// baseUrlWithCountryCode relies on this to keep dots, slashes and the like out of the host name.
bool isCountryLabel(const std::string& code) {
    return code.size() == 2 && code[0] >= 'a' && code[0] <= 'z' && code[1] >= 'a' && code[1] <= 'z';
}

// The network queues only build requests and hand them to the HTTP client,
// which has its own thread: they share workers instead of a thread each.
std::shared_ptr<platform::DispatchQueue> makeQueue(const char* key, const char* fallback) {
    return platform::DispatchQueue::pooledSerial(setting(key, fallback));
}

// The decoded reply as the blocks see it. The HTTP client hands each reply
// object to one callback and lets it take the object over, so a dictionary
// moves into the safe dictionary: a large device list is held once, not
// copied.
QZSafeDictionary replyDictionary(const platform::Value& reply) {
    // The const_cast lets the dictionary be moved out from behind the const reference. Afterwards
    // the caller must read the returned dictionary and no longer the reply, which is why
    // sendRequest builds its error from dict.
    if (auto* dict = const_cast<platform::Value&>(reply).asDictionary()) {
        return QZSafeDictionary::safeDict(std::move(*dict));
    }
    return QZSafeDictionary::safeDict(reply);
}

// The failing reply's status and body that the reply serializer's status
// validation keeps in the error.
struct FailingReply {
    // Both fields stay empty when the error carries no reply, as when the connection itself
    // failed.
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
    // An empty status also compares unequal to 401, so an error without a reply stops here. The
    // body check must come before the view below, which dereferences it.
    if (failing.status != 401 || !failing.body) return false;
    const std::string_view body(reinterpret_cast<const char*>(failing.body->data()), failing.body->size());
    return platform::Value::fromJson(body).ok();
}

// Adds text/html to the accepted types, so that a JSON body sent under that label is parsed
// instead of refused for its content type. Each call builds a new serializer, so the change
// touches no other request.
std::shared_ptr<QZJSONResponseSerializer> jsonSerializerWithTextHtml() {
    auto serializer = std::make_shared<QZJSONResponseSerializer>();
    std::set<std::string> types = serializer->acceptableContentTypes().value_or(std::set<std::string>{});
    types.insert(QZNetworkEngine::kTextHtmlContentType);
    serializer->setAcceptableContentTypes(std::move(types));
    return serializer;
}

// Gives a null value when the request has no parameters. sendRequest refuses that value, while
// postPlainForm passes it on as it is.
platform::Value paramsOf(const std::shared_ptr<QZBaseRequest>& request) {
    auto params = request->params();
    return params ? platform::Value(std::move(*params)) : platform::Value();
}

}  // namespace

// The queue is made on first use and lives on; the static makes this happen once even when threads
// race. Its label is read at that moment, so a later change of the setting has no effect. All work
// on tavoManager_ goes through this serial queue, as sendOnTavo checks.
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

// There is one engine per platform context, so the result depends on which context is current at
// the call.
std::shared_ptr<QZNetworkEngine> QZNetworkEngine::sharedInstance() {
    return platform::Context::current()->instance<QZNetworkEngine>();
}

// Each of the three roads gets its own HTTP client, so serializers set on the common client do not
// reach the other two. The shared serializer's User-Agent is composed here from the account of
// this moment and does not follow a later sign-in by itself.
QZNetworkEngine::QZNetworkEngine()
    : tavoManager_(platform::HttpClient::create()),
      routerManager_(platform::HttpClient::create()),
      commonManager_(platform::HttpClient::create()),
      commonReqSerializer_(std::make_shared<QZCommonRequestSerializer>()) {
    setUserAgentForSerializer(*commonReqSerializer_);
}

QZNetworkEngine::~QZNetworkEngine() = default;

// The host settings may carry a port. URLs use them as they are, but a cookie domain has to go
// through cookieHost first.
std::string QZNetworkEngine::iotCloudHost() { return setting(kIoTCloudHostKey, kDefaultIoTCloudHost); }
std::string QZNetworkEngine::webHomeHost() { return setting(kWebHomeHostKey, kDefaultWebHomeHost); }
std::string QZNetworkEngine::accountServiceHost() {
    return setting(kAccountServiceHostKey, kDefaultAccountServiceHost);
}
std::string QZNetworkEngine::makerWebDomain() { return setting(kMakerWebDomainKey, kDefaultMakerWebDomain); }

// Cookie domains have no port, so it is cut off: "host:8080" gives "host" and "[::1]:8080" gives
// "[::1]". A bracket that is never closed leaves the text unchanged.
std::string QZNetworkEngine::cookieHost(const std::string& host) {
    // A bracketed IPv6 literal keeps its colons; otherwise ":port" goes.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        return close == std::string::npos ? host : host.substr(0, close + 1);
    }
    const auto colon = host.rfind(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

// Sends a signed request for the current account. Refusals found here call failure before the
// method returns, and the result is then null; otherwise the handle comes back at once, before any
// task exists, and can already be used to cancel. The engine must be owned by a shared_ptr, since
// the queued work keeps it alive through shared_from_this.
std::shared_ptr<QZRequestHandle> QZNetworkEngine::sendRequest(const std::shared_ptr<QZBaseRequest>& request,
                                                              Success success, Failure failure) {
    auto account = currentAccount();
    // A null request ends in the same error as a missing or invalid account. This test has to come
    // first, because the next one dereferences the request.
    if (!account || account->state() != QZAccount::StateValid || !request) {
        if (failure) failure(platform::Error(kInvalidAccountDomain, kInvalidAccountCode));
        return nullptr;
    }
    // A request without a parameter the cloud always needs is refused here,
    // at once and by name, instead of going out to fail at the cloud.
    if (auto missing = request->missingParameter()) {
        platform::log::warning(kLogTag, "request " + request->api().value_or("") + " refused: no " + *missing);
        if (failure) failure(request->refusal(QZBaseRequest::kRefusedMissingParameter, missing));
        return nullptr;
    }
    // The one reading of the account this request ever makes.
    auto snapshot = QZAccountSnapshot::of(account, timeDiffWithServer());
    // From here on only the snapshot is read. If the user switches accounts while the block waits
    // in the queue, the country host, token, cookies and User-Agent still belong to one account.
    auto handle = std::make_shared<QZRequestHandle>();
    auto self = shared_from_this();
    network_tavo_queue()->async([self, handle, snapshot, request, success = std::move(success),
                                 failure = std::move(failure)] {
        // A request cancelled while it waited in the queue ends here without calling either
        // callback.
        if (handle->isCancelled()) return;
        platform::Value params = paramsOf(request);
        if (params.isNull()) {
            // Parameters that make no envelope would go out without "data".
            platform::log::warning(kLogTag, "request " + request->api().value_or("") + " refused: no parameters");
            // This refusal is found on the tavo queue, so it is posted to the main queue instead
            // of being called from here.
            platform::DispatchQueue::main()->async([failure, error = request->refusal(QZBaseRequest::kRefusedNoParameters)] {
                if (failure) failure(error);
            });
            return;
        }
        const std::string url = fullURLWithCommand(request->api().value_or(""), *snapshot);
        const RequestSerializers serializers = self->constructSerializersForRequest(request, snapshot);
        const std::string cookies = setRequestCookies(*snapshot);
        request->setRequestTime(platform::now());
        self->sendOnTavo(
            handle, url, std::move(params), serializers, cookies,
            [handle, success, failure](const std::shared_ptr<platform::HttpTask>&, const platform::Value& reply) {
                // Checked again because the caller can cancel while the reply is under way.
                if (handle->isCancelled()) return;
                if (reply.isDictionary()) {
                    auto dict = replyDictionary(reply);
                    // A negative code is the cloud's refusal; a positive one
                    // is left to the request's reply class.
                    const auto code = dict.leadingIntegerForKey(QZBaseResponse::kCodeKey);
                    // A code of -3 goes to failure with the whole reply attached, while 5, 0 or no
                    // code at all goes to success. Callers therefore still have to look at
                    // positive codes, as the third API does.
                    if (code && *code < 0) {
                        if (failure) failure(platform::Error(kRemoteErrorDomain, *code, dict.asValue()));
                        return;
                    }
                    if (success) success(std::move(dict));
                    return;
                }
                // A reply that is not a dictionary still counts as success, and the caller gets an
                // empty dictionary.
                if (success) success(QZSafeDictionary());
            },
            [handle, failure, sentToken = snapshot->serviceToken](const std::shared_ptr<platform::HttpTask>&,
                                                                   const platform::Error& error) {
                if (handle->isCancelled()) return;
                const FailingReply failing = failingReplyOf(error);
                // A 401 without a body does not start a relogin. The token handed over is the one
                // this request was sent with, because the account may hold a newer one by the time
                // the reply arrives.
                if (failing.status == 401 && failing.body && !failing.body->empty()) {
                    QZPassportManager::sharedSingleton()->reloginCurrentAccountWhen401(sentToken);
                }
                // The relogin does not send this request again, so the caller hears the failure in
                // either case.
                if (failure) failure(error);
            });
    });
    return handle;
}

// Builds the POST with the request's own serializer, adds the cookies and ties the resulting task
// to the handle. Both sendRequest and postPlainForm end here, and it must run on the tavo queue.
void QZNetworkEngine::sendOnTavo(const std::shared_ptr<QZRequestHandle>& handle, const std::string& url,
                                 const platform::Value& params, const RequestSerializers& serializers,
                                 const std::string& cookieHeader, platform::HttpClient::Success success,
                                 platform::HttpClient::Failure failure) {
    OMBRIK_DCHECK_SEQUENCE(tavoSequence_, "the IoT-cloud client");
    auto built = serializers.request->requestWithMethod("POST", url, params);
    if (!built) {
        // As the client does for a request its serializer refuses: the
        // failure comes on the main queue, with no task.
        platform::DispatchQueue::main()->async([failure = std::move(failure), error = built.error()] {
            // No task was created, so the callback gets a null one and must not rely on it.
            if (failure) failure(nullptr, error);
        });
        return;
    }
    platform::HttpRequest httpRequest = std::move(built).value();
    // The header is written from this request's own account, because the shared store may already
    // hold the cookies of a later one. An empty string leaves the header unset.
    if (!cookieHeader.empty()) httpRequest.headers.set("Cookie", cookieHeader);
    // Attaching the task is what lets a cancel on the handle reach a request already sent. The
    // response serializer travels with this one call, since it holds the nonce that decodes this
    // reply.
    handle->attach(tavoManager_->send(std::move(httpRequest), std::move(success), std::move(failure),
                                      serializers.response));
}

std::string QZNetworkEngine::baseUrlWithCountryCode(const Text& countryCode) {
    const std::string root = iotCloudHost() + "/app";
    // The code becomes a host label: only a plain two-letter code may do so.
    if (!countryCode || *countryCode == kChinaCountryCode || !isCountryLabel(*countryCode)) {
        return "https://" + root;
    }
    return "https://" + *countryCode + "." + root;
}

// Uses the account current at the call; the overload below uses a snapshot. Neither puts a slash
// between base and api, so the api has to bring its own.
std::string QZNetworkEngine::fullURLWithCommand(const std::string& api) const {
    auto account = currentAccount();
    return baseUrlWithCountryCode(account ? account->countryCode() : std::nullopt) + api;
}

std::string QZNetworkEngine::fullURLWithCommand(const std::string& api, const QZAccountSnapshot& account) {
    return baseUrlWithCountryCode(account.countryCode) + api;
}

namespace {

// What both User-Agent forms tell: system version, application version,
// machine, analytics device id (upper case) and user id.
struct AgentFacts {
    std::string os, version, machine, deviceId, userId;
};

// The values are listed in the order of the AgentFacts fields. All five are strings, so a swapped
// pair would compile and only show up as a wrong User-Agent.
AgentFacts agentFacts(const std::optional<std::string>& userId) {
    auto facts = platform::DeviceFacts::shared();
    return {facts ? facts->systemVersion() : std::string(kNull), orNull(bundleVersion()),
            facts ? facts->machine() : std::string(kNull), platform::asciiUpper(ZoStatSDK::getDeviceID()),
            orNull(userId)};
}

AgentFacts agentFacts() {
    auto account = currentAccount();
    return agentFacts(account ? account->userId() : std::nullopt);
}

// The double hyphen is part of the format: system 1, version 2, machine M, device D and user U
// give "iOS-1-2-M--D-U". Signed out, the last field reads "(null)".
std::string ombrikUserAgent(const AgentFacts& a) {
    return "iOS-" + a.os + "-" + a.version + "-" + a.machine + "--" + a.deviceId + "-" + a.userId;
}

}  // namespace

std::string QZNetworkEngine::getOmbrikUserAgent() { return ombrikUserAgent(agentFacts()); }

std::string QZNetworkEngine::getOmbrikUserAgent(const QZAccountSnapshot& account) {
    return ombrikUserAgent(agentFacts(account.userId));
}

// Tells the same facts in labelled form: "iOS/1 Ombrik/2 iPhone/M DeviceId/D UserId/U". It reads
// the current account, so a web view opened before a sign-in carries the old user id until this is
// asked for again.
std::string QZNetworkEngine::getOmbrikWebViewUserAgent() {
    const AgentFacts a = agentFacts();
    return "iOS/" + a.os + " Ombrik/" + a.version + " iPhone/" + a.machine + " DeviceId/" + a.deviceId +
           " UserId/" + a.userId;
}

// Hands each caller its own number without a lock. When another thread gets in between,
// compare_exchange_weak reloads current and the next value is worked out afresh.
std::int64_t QZNetworkEngine::getRPCNonce() {
    std::int64_t current = nonce_.load();
    std::int64_t next = 0;
    do {
        // Wraps through the negative numbers and skips 0.
        next = current == -1 ? 1 : static_cast<std::int64_t>(static_cast<std::uint64_t>(current) + 1u);
    } while (!nonce_.compare_exchange_weak(current, next));
    return next;
}

// Keeps server time minus local time, so a server at 1000 and a device at 990 give +10. Without a
// date the last known difference stays in force. Snapshots taken later carry the new value, while
// requests already queued keep theirs.
void QZNetworkEngine::setServerTime(std::optional<double> date) {
    if (!date) return;
    timeDiffWithServer_.store(*date - platform::now());
}

// An unreadable date gives no value, which setServerTime accepts and ignores, so the two can be
// chained without a check.
std::optional<double> QZNetworkEngine::dateFromString(const std::string& text) {
    auto parsed = platform::parseHttpDate(text);
    if (!parsed) return std::nullopt;
    return parsed->secondsSince1970;
}

void QZNetworkEngine::registerAppId(const std::string& appId) {
    std::lock_guard lock(mutex_);
    appId_ = appId;
}

// Returns a copy made under the lock, so the caller's text is not affected by a later
// registerAppId.
QZNetworkEngine::Text QZNetworkEngine::appId() const {
    std::lock_guard lock(mutex_);
    return appId_;
}

// Stores the current account's cookies for the IoT cloud. The leading dot makes the domain cover
// the country hosts as well, such as "de." in front of the root host.
void QZNetworkEngine::setRequestCookies() {
    const auto& store = platform::CookieStore::shared();
    auto account = currentAccount();
    const std::string domain = "." + cookieHost(iotCloudHost());
    storeCookie(store, "serviceToken", account ? account->serviceToken() : std::nullopt, domain);
    storeCookie(store, "userId", account ? account->userId() : std::nullopt, domain);
    setCookiesForLocale(store);
}

// Stores the snapshot's cookies and also returns the token and user id as a Cookie header for
// sendOnTavo. The locale goes to the store only.
std::string QZNetworkEngine::setRequestCookies(const QZAccountSnapshot& account) {
    const auto& store = platform::CookieStore::shared();
    const std::string domain = "." + cookieHost(iotCloudHost());
    storeCookie(store, "serviceToken", account.serviceToken, domain);
    storeCookie(store, "userId", account.userId, domain);
    setCookiesForLocale(store);
    std::vector<platform::HttpCookie> own;
    for (const auto& [name, value] : {std::pair{"serviceToken", account.serviceToken}, {"userId", account.userId}}) {
        // A missing value is left out of the header altogether, not sent as an empty cookie.
        if (!value) continue;
        platform::HttpCookie cookie;
        cookie.name = name;
        cookie.value = *value;
        own.push_back(std::move(cookie));
    }
    return platform::CookieStore::cookieHeader(own);
}

// Writes the language for both the IoT cloud and the web home, and leaves the old locale cookies
// alone when the system names no language.
void QZNetworkEngine::setCookiesForLocale(const std::shared_ptr<platform::CookieStore>& store) {
    auto language = QZDeviceUtil::systemLanguage();
    if (!store || !language || language->empty()) return;
    storeCookie(store, "locale", language, "." + cookieHost(iotCloudHost()));
    storeCookie(store, "locale", language, "." + cookieHost(webHomeHost()));
}

void QZNetworkEngine::setLoginCookies() {
    const auto& store = platform::CookieStore::shared();
    auto account = currentAccount();
    // No leading dot here: clearLoginCookies compares the domain for equality, so both methods
    // have to use the same form.
    const std::string domain = cookieHost(accountServiceHost());
    storeCookie(store, "passToken", account ? account->passToken() : std::nullopt, domain);
    storeCookie(store, "userId", account ? account->userId() : std::nullopt, domain);
    setCookiesForLocale(store);
}

// Removes only passToken; the userId cookie that setLoginCookies stored beside it stays.
void QZNetworkEngine::clearLoginCookies() {
    const std::string host = cookieHost(accountServiceHost());
    platform::CookieStore::shared()->deleteCookies(
        [&](const platform::HttpCookie& c) { return c.domain == host && c.name == "passToken"; });
}

// Clears the maker web cookies before writing the new account's, so nothing from the previous
// account is left on that domain. With a null account only the clearing and the locale remain.
void QZNetworkEngine::resetCookiesForAccount(const std::shared_ptr<QZAccount>& account) {
    const auto& store = platform::CookieStore::shared();
    const std::string makerDomain = "." + cookieHost(makerWebDomain());
    // Matching by substring also catches subdomains, since their domains end in the same dotted
    // name.
    store->deleteCookies(
        [&](const platform::HttpCookie& c) { return c.domain.find(makerDomain) != std::string::npos; });
    if (account) {
        storeCookie(store, "userId", account->userId(), makerDomain);
        storeCookie(store, "passToken", account->passToken(), cookieHost(accountServiceHost()));
        storeCookie(store, "deviceId", account->deviceId(), makerDomain);
    }
    setCookiesForLocale(store);
}

// The router uses zoWifiServiceToken, not the serviceToken of the IoT cloud. Signed out, the
// RouterAccount is passed on with its default fields.
void QZNetworkEngine::setZoWifiRequestCookies() {
    auto account = currentAccount();
    RouterAccount router;
    if (account) {
        router.userId = account->userId();
        router.serviceToken = account->zoWifiServiceToken();
    }
    (void)setZoWifiRequestCookies(router);
    setCookiesForLocale(platform::CookieStore::shared());
}

// Empties the whole shared store, including the IoT cloud, maker web and locale cookies, so the
// open id has to be written afterwards. The locale is not put back here.
void QZNetworkEngine::resetCookiesForAccountWeiXin(const Text& openId) {
    const auto& store = platform::CookieStore::shared();
    store->deleteAllCookies();
    storeCookie(store, kWeiXinOpenIdCookie, openId, "." + cookieHost(accountServiceHost()));
}

// A missing value stores nothing and does not delete a cookie already there; an empty string, by
// contrast, is stored.
void QZNetworkEngine::storeCookie(const std::shared_ptr<platform::CookieStore>& store, const std::string& name,
                                  const Text& value, const std::string& domain) {
    if (!value || domain.empty()) return;
    platform::HttpCookie cookie;
    cookie.name = name;
    cookie.value = *value;
    cookie.domain = domain;
    cookie.path = "/";
    // Secure cookies travel over HTTPS only. The choice goes by name, so a new token cookie gets
    // the flag only if its name is added here.
    cookie.secure = name == "passToken" || name == "serviceToken";
    store->setCookies({cookie});
}

std::string QZNetworkEngine::describeCookie(const platform::HttpCookie& cookie) {
    // Values are tokens and ids: only their length is shown.
    std::string line = "cookie " + cookie.name + " domain=" + cookie.domain + " path=" + cookie.path +
                       " value=<" + std::to_string(cookie.value.size()) + " bytes>";
    if (cookie.secure) line += " secure";
    if (cookie.httpOnly) line += " httpOnly";
    if (cookie.isSessionOnly()) line += " session";
    return line;
}

// Goes through describeCookie so that the log shows names, domains and lengths but no values.
void QZNetworkEngine::printCookies() {
    for (const auto& cookie : platform::CookieStore::shared()->cookies()) {
        platform::log::info("network", describeCookie(cookie));
    }
}

// Builds a matched pair: request and response serializer share the nonce and the account, and
// neither can be swapped for that of another request. The request must not be null.
QZNetworkEngine::RequestSerializers QZNetworkEngine::constructSerializersForRequest(
    const std::shared_ptr<QZBaseRequest>& request, const std::shared_ptr<const QZAccountSnapshot>& account) const {
    // One nonce codes the request and decodes its reply; every request has its own.
    auto nonce = QZNonce::generateNonceWithTimeDiff(account ? account->timeDiffWithServer : timeDiffWithServer());
    auto requestSerializer = std::make_shared<QZEncryptRequestSerializer>();
    requestSerializer->setNonce(nonce);
    requestSerializer->setAccount(account);
    requestSerializer->setRequestAPIUrl(request->api());
    // With a snapshot the User-Agent names the user the request is signed for, even if the current
    // account has changed since.
    if (account) setUserAgentForSerializer(*requestSerializer, *account);
    else setUserAgentForSerializer(*requestSerializer);
    auto responseSerializer = std::make_shared<QZDecryptResponseSerializer>();
    responseSerializer->setNonce(nonce);
    responseSerializer->setAccount(account);
    responseSerializer->setListTap(request->replyListTap());
    return {std::move(requestSerializer), std::move(responseSerializer)};
}

void QZNetworkEngine::setUserAgentForSerializer(platform::HttpRequestSerializer& serializer) {
    serializer.setValueForHttpHeaderField(getOmbrikUserAgent(), "User-Agent");
}

void QZNetworkEngine::setUserAgentForSerializer(platform::HttpRequestSerializer& serializer,
                                                const QZAccountSnapshot& account) {
    serializer.setValueForHttpHeaderField(getOmbrikUserAgent(account), "User-Agent");
}

// Sends an unsigned form. A null request is dropped without a callback, and a needed login is
// checked before anything is queued. Unlike sendRequest, this asks only that an account exists,
// not that its state is valid.
std::shared_ptr<QZRequestHandle> QZNetworkEngine::sendPlainRequest(const std::shared_ptr<QZBaseRequest>& request,
                                                                      Success success, Failure failure) {
    if (!request) return nullptr;
    // The flag is a loose value: true and 1 require a login, while false, 0, null and a string
    // such as "1" do not.
    const platform::Value needLogin = request->isNeedLogin();
    // A boolean is a number here, as on the platform.
    const bool needsLogin = needLogin.isBool() ? needLogin.asBool().value_or(false)
                                               : needLogin.isNumber() && needLogin.asDouble().value_or(0) != 0;
    if (needsLogin && !currentAccount()) {
        if (failure) failure(platform::Error(kNativeCodeDomain, kNativeCodeNeedLogin));
        return nullptr;
    }
    return postPlainForm(request, true, std::move(success), std::move(failure));
}

// Sends outside the session: postPlainForm then takes no snapshot, so there is no Cookie header
// from here and no relogin after a 401.
std::shared_ptr<QZRequestHandle> QZNetworkEngine::sendStatRequest(const std::shared_ptr<QZBaseRequest>& request,
                                                                     Success success, Failure failure) {
    if (!request) return nullptr;
    return postPlainForm(request, false, std::move(success), std::move(failure));
}

// The common path of the two plain sends. Whether there is a snapshot decides everything that
// depends on the account: with one, the URL, cookies and User-Agent come from it; without one, the
// URL and User-Agent follow the account current when the block runs.
std::shared_ptr<QZRequestHandle> QZNetworkEngine::postPlainForm(const std::shared_ptr<QZBaseRequest>& request,
                                                                bool inSession, Success success, Failure failure) {
    // A session send is made for the account of this moment, as a signed one is.
    auto snapshot = inSession ? QZAccountSnapshot::of(currentAccount(), timeDiffWithServer()) : nullptr;
    auto handle = std::make_shared<QZRequestHandle>();
    auto self = shared_from_this();
    network_tavo_queue()->async([self, handle, snapshot, request, success = std::move(success),
                                 failure = std::move(failure)] {
        if (handle->isCancelled()) return;
        const std::string api = request->api().value_or("");
        const std::string url = snapshot ? fullURLWithCommand(api, *snapshot) : self->fullURLWithCommand(api);
        const std::string cookies = snapshot ? setRequestCookies(*snapshot) : std::string();
        RequestSerializers serializers;
        serializers.request = std::make_shared<platform::HttpRequestSerializer>();
        if (snapshot) setUserAgentForSerializer(*serializers.request, *snapshot);
        else setUserAgentForSerializer(*serializers.request);
        serializers.response = jsonSerializerWithTextHtml();
        const bool inSession = snapshot != nullptr;
        self->sendOnTavo(
            handle, url, paramsOf(request), serializers, cookies,
            [handle, success](const std::shared_ptr<platform::HttpTask>&, const platform::Value& reply) {
                if (handle->isCancelled()) return;
                // The reply's code is not examined here, so even a negative one reaches success
                // and is left to the caller.
                if (success) success(replyDictionary(reply));
            },
            [handle, inSession, failure](const std::shared_ptr<platform::HttpTask>&, const platform::Error& error) {
                if (handle->isCancelled()) return;
                // Asks for a JSON body, where sendRequest is content with one that is not empty.
                // As there, the failure is still passed on and the request is not repeated.
                if (inSession && isReloginReply(failingReplyOf(error))) {
                    QZPassportManager::sharedSingleton()->reloginCurrentAccountWhen401();
                }
                if (failure) failure(error);
            });
    });
    return handle;
}
