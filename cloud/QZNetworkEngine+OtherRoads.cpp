// The engine's roads besides the signed IoT-cloud one: the router cloud, any
// other URL (common, TV-service and feedback forms), the store-statistics
// upload.
#include <cmath>

#include "cloud/QZAccount.h"
#include "cloud/QZBaseResponse.h"
#include "cloud/QZBaseWifiRequest.h"
#include "cloud/QZCodingService.h"
#include "cloud/QZCommonRequestSerializer.h"
#include "cloud/QZDecryptZoWifiResponseSerializer.h"
#include "cloud/QZDeviceUtil.h"
#include "cloud/QZEncryptZoWifiRequestSerializer.h"
#include "cloud/QZJSONResponseSerializer.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZNonce.h"
#include "cloud/QZPassportManager.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/CookieStore.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/HttpRequestSerializer.h"
#include "platform/HttpResponseSerializer.h"
#include "platform/Url.h"

using platform::Error;
using platform::Value;

namespace {

std::string setting(const char* key, const char* fallback) {
    return platform::Bundle::mainBundle()->stringForInfoKey(key, fallback);
}

void failOnMain(const QZNetworkEngine::Failure& failure, const Error& error) {
    // Queued even when the caller is on the main queue already, so the failure never arrives
    // before the call that caused it has returned.
    platform::DispatchQueue::main()->async([failure, error] {
        if (failure) failure(error);
    });
}

// Builds the request with its serializer and sends it on the client, the
// cookies (when any) in its header; a request that cannot be built fails on
// the main queue.
void sendOn(platform::HttpClient& client, const std::string& method, const std::string& url, const Value& params,
            const platform::HttpRequestSerializer& requestSerializer,
            const std::shared_ptr<platform::HttpResponseSerializer>& responseSerializer,
            const std::string& cookieHeader, QZNetworkEngine::ValueSuccess success, QZNetworkEngine::Failure failure) {
    // The serializer may refuse the parameters, as zoTVQueryString() does for a value without a
    // text form. Then nothing has been sent, and the error goes to the caller.
    auto built = requestSerializer.requestWithMethod(method, url, params);
    if (!built) {
        failOnMain(failure, built.error());
        return;
    }
    platform::HttpRequest httpRequest = std::move(built).value();
    // An empty text means the caller brings no cookies of its own; the field is then left alone
    // instead of being set empty.
    if (!cookieHeader.empty()) httpRequest.headers.set("Cookie", cookieHeader);
    // The reply serializer goes along with this one request, so the one installed on the client
    // stays untouched. That matters on the common client, where the account calls install their
    // own.
    client.send(
        std::move(httpRequest),
        [success = std::move(success)](const std::shared_ptr<platform::HttpTask>&, const Value& reply) {
            if (success) success(reply);
        },
        [failure = std::move(failure)](const std::shared_ptr<platform::HttpTask>&, const Error& error) {
            if (failure) failure(error);
        },
        responseSerializer);
}

// The reply serializer's content types plus the extra ones.
void addContentTypes(platform::HttpResponseSerializer& serializer, const std::set<std::string>& extra) {
    // A serializer without a list is treated as having an empty one, so afterwards it takes the
    // extra types only. For example, {"application/json"} plus {"text/html"} gives both, while no
    // list plus {"text/html"} gives just "text/html".
    std::set<std::string> types = serializer.acceptableContentTypes().value_or(std::set<std::string>{});
    types.insert(extra.begin(), extra.end());
    serializer.setAcceptableContentTypes(std::move(types));
}

}  // namespace

std::string QZNetworkEngine::routerApiBaseUrl() { return setting(kRouterApiBaseUrlKey, kDefaultRouterApiBaseUrl); }
std::string QZNetworkEngine::storeStatHost() { return setting(kStoreStatHostKey, kDefaultStoreStatHost); }

// ---- router cloud ----

std::string QZNetworkEngine::fullUrlForRouterRequest(const QZBaseRequest& request) {
    // The two parts are joined as they are, with no slash added, so the base and the api path have
    // to fit together. A request without an api goes to the base URL itself.
    return routerApiBaseUrl() + request.api().value_or("");
}

// Copies what a router request needs from the current account, so that serializers and cookies
// come from the same moment. Signed out, the snapshot holds the time difference only.
QZNetworkEngine::RouterAccount QZNetworkEngine::routerAccountNow() const {
    RouterAccount snapshot;
    // Filled in before the account is looked at, because the nonce needs it even when nobody is
    // signed in.
    snapshot.timeDiffWithServer = timeDiffWithServer();
    auto account = QZPassportManager::sharedSingleton()->currentAccount();
    if (!account) return snapshot;
    snapshot.userId = account->userId();
    snapshot.serviceToken = account->zoWifiServiceToken();
    auto raw = account->zowifiRawSSecurityData();
    // An empty secret is treated as no secret, so the serializers have one case fewer to tell
    // apart.
    if (raw && !raw->empty()) snapshot.rawSSecurity = std::move(raw);
    return snapshot;
}

// Builds the two serializers of one request from the snapshot alone, without a look at the current
// account. The reply side gets the same nonce and secret as the request side, so the two belong
// together and serve one request: a reply serializer from another pair would hold a different
// nonce.
QZNetworkEngine::RequestSerializers QZNetworkEngine::constructSerializersForZoWifiRequest(
    const std::shared_ptr<QZBaseWifiRequest>& request, const RouterAccount& account) {
    // One nonce codes the request and decodes its reply.
    auto nonce = QZNonce::generateNonceWithTimeDiff(account.timeDiffWithServer);
    auto requestSerializer = std::make_shared<QZEncryptZoWifiRequestSerializer>();
    requestSerializer->setNonce(nonce);
    requestSerializer->setRequestAPIUrl(request->api());
    requestSerializer->setZowifiId(request->zowifiId());
    requestSerializer->setRawSSecurity(account.rawSSecurity);
    setUserAgentForSerializer(*requestSerializer);
    auto responseSerializer = std::make_shared<QZDecryptZoWifiResponseSerializer>();
    responseSerializer->setNonce(nonce);
    responseSerializer->setRawSSecurity(account.rawSSecurity);
    return {std::move(requestSerializer), std::move(responseSerializer)};
}

// Brings the router cookies in two ways: token and user id are handed to the shared store for the
// router's host, and the returned text, which sendOn() sets as the request's own Cookie field,
// also carries the language. For token "t", user "7" and language "en" it reads "serviceToken=t;
// userId=7; locale=en".
std::string QZNetworkEngine::setZoWifiRequestCookies(const RouterAccount& account) {
    auto base = platform::Url::parse(routerApiBaseUrl());
    // If the base URL can't be parsed the host is empty, but the returned header text is still
    // complete.
    const std::string host = base ? base->host() : std::string();
    const auto& store = platform::CookieStore::shared();
    storeCookie(store, "serviceToken", account.serviceToken, host);
    storeCookie(store, "userId", account.userId, host);
    auto language = QZDeviceUtil::systemLanguage();
    // An empty language counts as none, so no "locale" cookie without a value is sent.
    if (language && language->empty()) language.reset();
    std::vector<platform::HttpCookie> own;
    for (const auto& [name, value] : {std::pair{"serviceToken", account.serviceToken},
                                      {"userId", account.userId},
                                      {"locale", language}}) {
        // Values that are missing are left out one by one: signed out, the text has the locale at
        // most.
        if (!value) continue;
        platform::HttpCookie cookie;
        cookie.name = name;
        cookie.value = *value;
        own.push_back(std::move(cookie));
    }
    return platform::CookieStore::cookieHeader(own);
}

void QZNetworkEngine::sendRouterRequest(const std::shared_ptr<QZBaseWifiRequest>& request, ValueSuccess success,
                                        Failure failure) {
    SendRouterRequest(request, kMethodGet, std::move(success), std::move(failure));
}

void QZNetworkEngine::SendRouterRequest(const std::shared_ptr<QZBaseWifiRequest>& request, std::int64_t method,
                                        ValueSuccess success, Failure failure) {
    if (!request) return;
    // The account is read once, here; the request never mixes two.
    const RouterAccount account = routerAccountNow();
    auto self = shared_from_this();
    network_router_queue()->async([self, request, method, account, success = std::move(success),
                                   failure = std::move(failure)] {
        const std::string url = fullUrlForRouterRequest(*request);
        // The serializers are made when the block's turn comes, not at the call, so time spent in
        // the queue doesn't age the nonce.
        const RequestSerializers serializers = constructSerializersForZoWifiRequest(request, account);
        const std::string cookies = setZoWifiRequestCookies(account);
        // Stamped right before sending, so the wait in the queue is not part of the request's
        // time.
        request->setRequestTime(platform::now());
        // The router road sends the parameters themselves, not the envelope.
        sendOn(*self->routerManager_, method == kMethodGet ? "GET" : "POST", url, request->jsonObject(),
               *serializers.request, serializers.response, cookies, success, failure);
    });
}

// ---- other URLs ----

platform::Result<std::string> QZNetworkEngine::zoTVQueryString(const Value& params) {
    const platform::Dictionary* dict = params.asDictionary();
    // Parameters that aren't a dictionary give an empty query, not an error.
    if (!dict) return std::string();
    // Every delimiter is escaped, so only the unreserved characters stay.
    const auto& keep = platform::url::unreservedCharacters();
    std::string query;
    for (const auto& [key, value] : *dict) {
        // One value without a text form fails the whole query, so a request never goes out with a
        // parameter silently missing.
        auto text = QZCodingService::textForm(value);
        if (!text) {
            return Error(platform::HttpRequestSerializer::kErrorDomain,
                         platform::HttpRequestSerializer::kCannotEncodeParameters);
        }
        if (!query.empty()) query += "&";
        // Only the value is escaped; keys go in as they are and have to be plain names. For
        // example, {"q": "a&b c"} gives "q=a%26b%20c", where a bare "&" would have started a new
        // parameter.
        query += key + "=" + platform::url::percentEncode(*text, keep);
    }
    return query;
}

// The RequestCommonURL overloads and RequestZoTVURL all end here and differ only in the switches
// they pass. Both serializers are made anew for each call, so one caller's timeout or content
// types don't carry over to the next.
void QZNetworkEngine::commonRequest(const std::string& url, std::int64_t method, const Value& params,
                                    double customTimeout, bool expectJsonRequest, bool expectJsonResponse,
                                    const std::set<std::string>& extraContentTypes, bool tvQuery,
                                    ValueSuccess success, Failure failure) {
    if (method != kMethodGet && method != kMethodPost) {
        // Nothing is sent for a method the road doesn't know, but the caller
        // still hears how its request ended.
        failOnMain(failure, Error(kUnsupportedMethodDomain, kUnsupportedMethodCode));
        return;
    }
    auto self = shared_from_this();
    network_common_queue()->async([self, url, method, params, customTimeout, expectJsonRequest, expectJsonResponse,
                                   extraContentTypes, tvQuery, success = std::move(success),
                                   failure = std::move(failure)] {
        std::shared_ptr<platform::HttpRequestSerializer> requestSerializer =
            expectJsonRequest ? std::make_shared<platform::JsonRequestSerializer>()
                              : std::make_shared<platform::HttpRequestSerializer>();
        // The TV query form is used with the JSON serializer only; a plain form request keeps its
        // usual encoding even when tvQuery is set.
        if (expectJsonRequest && tvQuery) requestSerializer->setQueryStringSerialization(&zoTVQueryString);
        setUserAgentForSerializer(*requestSerializer);
        // Zero means no timeout of the caller's own: the serializer keeps its default.
        if (customTimeout != 0) requestSerializer->setTimeoutInterval(customTimeout);
        std::shared_ptr<platform::HttpResponseSerializer> responseSerializer;
        if (expectJsonResponse) {
            responseSerializer = std::make_shared<QZJSONResponseSerializer>();
        } else {
            // The raw serializer takes any type until a list is set: here
            // only the extra types.
            responseSerializer = std::make_shared<platform::HttpResponseSerializer>();
            responseSerializer->setAcceptableContentTypes(std::set<std::string>{});
        }
        // For JSON replies this widens the serializer's own list; for raw ones the extra types are
        // the whole list.
        addContentTypes(*responseSerializer, extraContentTypes);
        // Only GET and POST get past the check at the top, so whatever isn't GET is POST here.
        sendOn(*self->commonManager_, method == kMethodGet ? "GET" : "POST", url, params, *requestSerializer,
               responseSerializer, std::string(), success, failure);
    });
}

void QZNetworkEngine::RequestCommonURL(const std::string& url, std::int64_t method, const Value& params,
                                       ValueSuccess success, Failure failure) {
    // JSON both ways with the default timeout. The HTML type is let in as well, so JSON that a
    // server labels as a web page is still read.
    commonRequest(url, method, params, 0, true, true, {kTextHtmlContentType}, false, std::move(success),
                  std::move(failure));
}

void QZNetworkEngine::RequestCommonURL(const std::string& url, std::int64_t method, const Value& params,
                                       double timeout, ValueSuccess success, Failure failure) {
    commonRequest(url, method, params, timeout, true, true, {kTextHtmlContentType}, false, std::move(success),
                  std::move(failure));
}

void QZNetworkEngine::RequestCommonURL(const std::string& url, std::int64_t method, const Value& params,
                                       double customTimeout, bool expectJsonResponse,
                                       const std::set<std::string>& extraContentTypes, ValueSuccess success,
                                       Failure failure) {
    // The request side stays JSON here; the caller's single switch is for the reply. In the next
    // overload the first switch is the request's and the second the reply's, so adding or dropping
    // a bool at a call changes what the others mean.
    commonRequest(url, method, params, customTimeout, true, expectJsonResponse, extraContentTypes, false,
                  std::move(success), std::move(failure));
}

void QZNetworkEngine::RequestCommonURL(const std::string& url, std::int64_t method, const Value& params,
                                       double customTimeout, bool expectJsonRequest, bool expectJsonResponse,
                                       const std::set<std::string>& extraContentTypes, ValueSuccess success,
                                       Failure failure) {
    commonRequest(url, method, params, customTimeout, expectJsonRequest, expectJsonResponse, extraContentTypes, false,
                  std::move(success), std::move(failure));
}

void QZNetworkEngine::RequestZoTVURL(const std::string& url, std::int64_t method, const Value& params,
                                     double customTimeout, bool expectJsonRequest, bool expectJsonResponse,
                                     const std::set<std::string>& extraContentTypes, ValueSuccess success,
                                     Failure failure) {
    // The one way in that turns the TV query form on.
    commonRequest(url, method, params, customTimeout, expectJsonRequest, expectJsonResponse, extraContentTypes, true,
                  std::move(success), std::move(failure));
}

void QZNetworkEngine::sendFeedbackToUrl(const std::string& url, const Value& params, ValueSuccess success,
                                        Failure failure) {
    auto self = shared_from_this();
    network_common_queue()->async([self, url, params, success = std::move(success), failure = std::move(failure)] {
        // Feedback goes out with the request serializer the engine keeps, not with a new one. The
        // reply serializer is new and gets no extra content types, so it takes just those it
        // accepts by itself.
        sendOn(*self->commonManager_, "POST", url, params, *self->commonReqSerializer_,
               std::make_shared<QZJSONResponseSerializer>(), std::string(), success, failure);
    });
}

// Uploads the records as one form field that holds the whole list as JSON text, and checks the
// result code inside the reply as well as the request's own outcome.
void QZNetworkEngine::sendStoreStatJsonArray(const Value& records, ValueSuccess success, Failure failure) {
    auto self = shared_from_this();
    network_common_queue()->async([self, records, success = std::move(success), failure = std::move(failure)] {
        auto requestSerializer = std::make_shared<platform::HttpRequestSerializer>();
        setUserAgentForSerializer(*requestSerializer);
        auto responseSerializer = std::make_shared<QZJSONResponseSerializer>();
        addContentTypes(*responseSerializer, {kTextHtmlContentType});
        setRequestCookies();
        // Records that aren't a list, or can't be written as JSON, end up as an empty text in the
        // field; the request is still sent.
        auto text = records.isList() ? records.toJson() : platform::Result<std::string>(Error("json", 1));
        Value params = Value::dictionary();
        params.set(QZBaseRequest::kDataKey, Value(text ? std::move(text).value() : std::string()));
        sendOn(
            *self->commonManager_, "POST", "https://" + storeStatHost() + "/app/stat/visit", params,
            *requestSerializer, responseSerializer, std::string(),
            [success, failure](const Value& reply) {
                if (reply.isDictionary()) {
                    const auto code = QZSafeDictionary::safeDict(reply).leadingIntegerForKey(QZBaseResponse::kCodeKey);
                    // A negative code makes an answered request a failure: -3 reaches the failure
                    // block as an error with code -3. Zero, a positive code, no code at all or a
                    // reply that isn't a dictionary goes to success unchanged.
                    if (code && *code < 0) {
                        if (failure) failure(Error(kNegativeCodeDomain, *code));
                        return;
                    }
                }
                if (success) success(reply);
            },
            failure);
    });
}
