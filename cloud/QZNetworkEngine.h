#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/QZAccountSnapshot.h"
#include "cloud/QZRequestHandle.h"
#include "cloud/QZSafeDictionary.h"
#include "platform/Error.h"
#include "platform/HttpClient.h"
#include "platform/SequenceChecker.h"
#include "platform/Value.h"

namespace platform {
class CookieStore;
struct HttpCookie;
class DispatchQueue;
class HttpClient;
class HttpRequestSerializer;
class HttpResponseSerializer;
class HttpTask;
}  // namespace platform

class QZAccount;
class QZBaseRequest;
class QZCommonRequestSerializer;
class QZBaseWifiRequest;
class QZThirdAPIFirstResponse;
class QZThirdAPIResultResponse;

// The serial queues of the engine, each made on first use: IoT-cloud
// requests, router-cloud requests, and every other URL.
const std::shared_ptr<platform::DispatchQueue>& network_tavo_queue();
const std::shared_ptr<platform::DispatchQueue>& network_router_queue();
const std::shared_ptr<platform::DispatchQueue>& network_common_queue();

// The one client of the IoT cloud: the signed and encrypted request road, the
// plain and statistics sends, the URL rule, User-Agent, cookies, RPC ids and
// server time.
class QZNetworkEngine : public std::enable_shared_from_this<QZNetworkEngine> {
public:
    using Text = std::optional<std::string>;
    // The decoded reply. A reply whose body is not a JSON object comes as an
    // empty dictionary. The reply is the block's own: a block that takes it by
    // value can keep or consume it without copying (a large device list).
    using Success = std::function<void(QZSafeDictionary reply)>;
    using Failure = std::function<void(const platform::Error& error)>;

    // Information keys of the main bundle naming the endpoints, with their defaults.
    static constexpr const char* kIoTCloudHostKey = "OmbrikIoTCloudHost";
    static constexpr const char* kWebHomeHostKey = "OmbrikWebHomeHost";
    static constexpr const char* kAccountServiceHostKey = "OmbrikAccountServiceHost";
    static constexpr const char* kMakerWebDomainKey = "OmbrikMakerWebDomain";
    // Information keys of the queue labels, with their defaults.
    static constexpr const char* kTavoQueueLabelKey = "OmbrikTavoQueueLabel";
    static constexpr const char* kRouterQueueLabelKey = "OmbrikRouterQueueLabel";
    static constexpr const char* kCommonQueueLabelKey = "OmbrikCommonQueueLabel";
    static constexpr const char* kDefaultTavoQueueLabel = "com.ombrik.network.tavo";
    static constexpr const char* kDefaultRouterQueueLabel = "com.ombrik.network.router";
    static constexpr const char* kDefaultCommonQueueLabel = "com.ombrik.network.common";
    static constexpr const char* kDefaultIoTCloudHost = "api.iot.test";
    static constexpr const char* kDefaultWebHomeHost = "home.iot.test";
    static constexpr const char* kDefaultAccountServiceHost = "account.test";
    static constexpr const char* kDefaultMakerWebDomain = "iot.test";

    static constexpr const char* kChinaCountryCode = "cn";
    static constexpr const char* kInvalidAccountDomain = "invalidAccount";
    static constexpr const char* kRemoteErrorDomain = "OmbrikNetworkErrorRemote";
    static constexpr std::int64_t kInvalidAccountCode = -1;
    static constexpr const char* kNativeCodeDomain = "nativeCode";
    static constexpr std::int64_t kNativeCodeNeedLogin = -13579;
    // The content type the plain replies may carry besides the JSON ones.
    static constexpr const char* kTextHtmlContentType = "text/html";

    // The current core context's engine.
    static std::shared_ptr<QZNetworkEngine> sharedInstance();

    QZNetworkEngine();
    ~QZNetworkEngine();

    // Sends a signed and encrypted IoT-cloud request for the current account.
    // An account that is missing or not valid fails at once on the calling
    // thread ("invalidAccount", -1) and nothing is sent; otherwise the account
    // is read once (QZAccountSnapshot) and the request is prepared on the
    // IoT-cloud queue with that reading only: URL, User-Agent, cookies,
    // signature and reply decoding. The reply or error reaches the blocks on
    // the main queue. A reply whose "code" is negative fails with
    // "OmbrikNetworkErrorRemote". A 401 that carries a body asks the session
    // manager for a silent relogin first. Answers the request's handle
    // (nullptr when nothing was sent).
    std::shared_ptr<QZRequestHandle> sendRequest(const std::shared_ptr<QZBaseRequest>& request, Success success,
                                                 Failure failure);
    // Posts the request's parameters unencrypted; a request whose isNeedLogin
    // answers true needs a current account ("nativeCode", -13579 at once).
    std::shared_ptr<QZRequestHandle> sendPlainRequest(const std::shared_ptr<QZBaseRequest>& request,
                                                      Success success, Failure failure);
    // The usage-statistics upload: a plain form post without cookies, the
    // reply read as JSON (also as "text/html"), no code test, no account test.
    std::shared_ptr<QZRequestHandle> sendStatRequest(const std::shared_ptr<QZBaseRequest>& request,
                                                     Success success, Failure failure);

    // The two serializers of one signed request: one nonce, one account.
    struct RequestSerializers {
        std::shared_ptr<platform::HttpRequestSerializer> request;
        std::shared_ptr<platform::HttpResponseSerializer> response;
    };
    // Makes this request's serializers for the account it was made for; they
    // travel with the request, the shared client keeps its own.
    RequestSerializers constructSerializersForRequest(const std::shared_ptr<QZBaseRequest>& request,
                                                      const std::shared_ptr<const QZAccountSnapshot>& account) const;
    // The User-Agent of the current account, or of a request's account.
    static void setUserAgentForSerializer(platform::HttpRequestSerializer& serializer);
    static void setUserAgentForSerializer(platform::HttpRequestSerializer& serializer,
                                          const QZAccountSnapshot& account);

    // The three clients; each is touched only on its own queue.
    const std::shared_ptr<platform::HttpClient>& tavoManager() const { return tavoManager_; }
    const std::shared_ptr<platform::HttpClient>& routerManager() const { return routerManager_; }
    const std::shared_ptr<platform::HttpClient>& commonManager() const { return commonManager_; }

    // The IoT-cloud API root for a country code. Only two lower-case letters
    // become a host label; anything else counts as no country code.
    static std::string baseUrlWithCountryCode(const Text& countryCode);
    // The root for the current account's country followed by the path.
    std::string fullURLWithCommand(const std::string& api) const;
    // The root for a request's account followed by the path.
    static std::string fullURLWithCommand(const std::string& api, const QZAccountSnapshot& account);

    static std::string getOmbrikUserAgent();
    static std::string getOmbrikWebViewUserAgent();
    // The User-Agent naming a request's account.
    static std::string getOmbrikUserAgent(const QZAccountSnapshot& account);

    std::int64_t getRPCNonce();
    // Test hook: sets the last id handed out.
    void setRPCNonceForTesting(std::int64_t value) { nonce_.store(value); }

    // Server time minus phone time, in seconds.
    double timeDiffWithServer() const { return timeDiffWithServer_.load(); }
    // Date in seconds since 1970; none changes nothing.
    void setServerTime(std::optional<double> date);
    // Parses an HTTP date ("EEE, dd MMM yyyy HH:mm:ss zzz"), seconds since 1970.
    static std::optional<double> dateFromString(const std::string& text);
    // The account service's sid whose login page the server-time read asks for.
    static constexpr const char* kServerTimeSid = "korvanio";
    // Reads the account service's clock: the "Date" header of its login
    // page, asked for with the current account's login cookies (cleared
    // again whichever way it ends). `finish` gets the date, or none when the
    // request failed or the reply had no readable date, on the main queue.
    // The engine keeps nothing of it; see setServerTime.
    void getServerTimeFromLoginServerFinish(std::function<void(std::optional<double> date)> finish);

    // The plain request serializer of feedback posts, made once with the
    // engine and the User-Agent of that moment.
    const std::shared_ptr<QZCommonRequestSerializer>& commonReqSerializer() const { return commonReqSerializer_; }

    void registerAppId(const std::string& appId);
    Text appId() const;

    // Cookies of the shared store.
    static void setRequestCookies();
    // Stores a request's account's cookies and answers them as the request's
    // own Cookie header ("" when it has none), which wins over the store's
    // cookies of the same names whatever another account stores meanwhile.
    static std::string setRequestCookies(const QZAccountSnapshot& account);
    static void setCookiesForLocale(const std::shared_ptr<platform::CookieStore>& store);
    // "passToken" and "userId" of the current account on the account
    // service's host, then the locale cookies. The pass token (like every
    // service token the engine stores) is a Secure cookie: it never goes
    // over plain HTTP.
    static void setLoginCookies();
    static void clearLoginCookies();
    static void resetCookiesForAccount(const std::shared_ptr<QZAccount>& account);
    // The router service's token and the user id of the current account on
    // the router host, then the locale cookies.
    static void setZoWifiRequestCookies();
    // Empties the cookie store, then keeps the social login's open id (when
    // there is one) for the account service's domain.
    static void resetCookiesForAccountWeiXin(const Text& openId);
    static constexpr const char* kWeiXinOpenIdCookie = "sns_weixin_openId";
    // Writes one line per stored cookie: name, domain, path and flags; the
    // value only as its length, since most of them are secrets.
    static void printCookies();
    // The line printCookies writes for one cookie.
    static std::string describeCookie(const platform::HttpCookie& cookie);

    // --- Account-service calls (QZNetworkEngine+Account.cpp) ---------------
    // The token of another service: its token, and the first step's reply
    // (which carries that service's "ssecurity" and "nonce").
    using ServiceTokenSuccess = std::function<void(const Text& serviceToken, const platform::Value& reply)>;
    // A failure of the fetch; the error may be absent.
    using OptionalFailure = std::function<void(const std::optional<platform::Error>& error)>;
    static constexpr const char* kRechargeSid = "recharge-web";
    static constexpr const char* kRechargeTokenDomainKey = "OmbrikRechargeTokenDomain";
    static constexpr const char* kDefaultRechargeTokenDomain = "recharge.iot.test";
    // Logs in to the account service for the service id with the current
    // account's pass token, then follows the service-token step; the token is
    // the "serviceToken" cookie the step leaves for the cookie domain. Every
    // outcome reaches one of the blocks once, on the main queue.
    void getServiceTokenForSid(const Text& sid, const Text& domain, ServiceTokenSuccess success,
                               OptionalFailure failure);
    void getRechargeServiceToken(ServiceTokenSuccess success, OptionalFailure failure);
    // The readers of the two steps' replies, as getServiceTokenForSid uses
    // them. The first step's body (the guard, then JSON): the reply to follow
    // when it names an allowed step, else the failure to report (an error,
    // or none when the reply names no usable step).
    struct ServiceLoginReply {
        std::optional<platform::Value> reply;
        std::optional<platform::Error> error;
    };
    static ServiceLoginReply readServiceLoginReply(const platform::Value& body);
    // The non-empty "serviceToken" values the step's reply sets for exactly
    // that cookie domain, in the order of its Set-Cookie fields.
    static std::vector<std::string> serviceTokensInReply(const platform::HttpResponse& response,
                                                         const std::string& domain);
    static constexpr const char* kRouterSid = "pelmarik";
    static constexpr const char* kRouterTokenDomainKey = "OmbrikRouterTokenDomain";
    static constexpr const char* kDefaultRouterTokenDomain = "router.iot.test";
    // Fetches the router service's token and stores it, with that service's
    // "ssecurity", in the current account, where the router road takes its
    // key from; then calls `success` on the main queue. A failed fetch leaves
    // the account as it was and reaches `failure`.
    void getZoWifiServiceToken(std::function<void()> success, OptionalFailure failure);
    // The login captcha image, as bytes.
    void getVerifyCode(std::function<void(const platform::Bytes& image)> success, Failure failure);
    // GETs the recharge service's balance page for a city: the URL text
    // with what a URL may not hold percent-escaped, {"cityName": city} as
    // its query. The reply must be JSON: the decoded value reaches
    // `success`; a reply that is not JSON, like a failed request, reaches
    // `failure`. Both on the main queue.
    void getRechargeBalanceUrl(const std::string& url, const std::string& city,
                               std::function<void(const platform::Value& reply)> success, Failure failure);
    // The balance URL as it is sent: characters a URL may not hold escaped,
    // escapes already there kept.
    static std::string escapedRechargeUrl(const std::string& url);
    // A balance reply that is not JSON.
    static constexpr const char* kRechargeReplyDomain = "QZRechargeBalanceReply";
    static constexpr std::int64_t kRechargeReplyNotJson = -1;
    // The balance reply as getRechargeBalanceUrl reads it: the JSON value, or
    // the not-JSON error.
    static platform::Result<platform::Value> readRechargeBalanceReply(const platform::Value& body);
    // The two steps of the social login (QZNetworkEngine+Social.cpp). Both go
    // over HTTPS only; every call ends in exactly one block, on the main queue.
    static constexpr const char* kSocialTokenPath = "/app/thirdlogin/weixintoken";
    static constexpr const char* kSocialSessionPath = "/pass/sns/login/load/entoken";
    static constexpr const char* kSocialLoginErrorDomain = "OmbrikSocialLogin";
    // A reply with "code" 0 but no "result" (token) or no "WebViewCallback" text (session).
    static constexpr std::int64_t kSocialLoginMissingField = -1;
    // A session reply whose "Status" is neither 0 nor 1: the error's code is
    // kSocialLoginStatusBase minus that status.
    static constexpr std::int64_t kSocialLoginStatusBase = -1000;
    // Exchanges the social service's authorization code at the IoT cloud; the
    // success block gets the reply's "result". A reply that is not a JSON
    // object fails with the parser's error, a non-zero "code" with
    // "OmbrikNetworkErrorRemote" and that code.
    void getWeiXinAccessTokenWithCode(const Text& code, std::function<void(const platform::Value& result)> success,
                                      Failure failure);
    // The exchange's reply as getWeiXinAccessTokenWithCode reads it: its
    // "result", or the error the failure block gets.
    static platform::Result<platform::Value> readSocialTokenReply(const platform::Value& body);
    // Asks the account service for the session of a social-login token, the
    // parameters sent as the query. "Status" 0: the service left the login
    // cookies, the session manager's social-login relogin starts and the
    // success block is not called; "Status" 1: the success block gets the
    // "WebViewCallback" text (the page that links the identity). Without a
    // success block the reply is not read.
    void getWeiXinPassportWithAccessToken(const platform::Value& params,
                                          std::function<void(const std::string& webViewCallback)> success,
                                          Failure failure);
    // The session reply as getWeiXinPassportWithAccessToken reads it: none
    // for "Status" 0 (signed in), the "WebViewCallback" text for "Status" 1,
    // or the error the failure block gets.
    static platform::Result<std::optional<std::string>> readSocialSessionReply(const platform::Value& body);
    // Whether the service-token step may go to that URL: HTTPS to the account
    // service or a host of the maker's web domain.
    static bool isAllowedAccountStepUrl(const std::string& url);
    static std::string rechargeTokenDomain();
    static std::string routerTokenDomain();

    // Endpoint settings.
    static std::string iotCloudHost();
    static std::string webHomeHost();
    static std::string accountServiceHost();
    static std::string makerWebDomain();

    // A host setting without its port: the form that cookie domains take.
    static std::string cookieHost(const std::string& host);

    // ---- The router cloud, other URLs, store statistics, the third API ----

    // Method codes of the operations that take one.
    static constexpr std::int64_t kMethodPost = 0;
    static constexpr std::int64_t kMethodGet = 1;
    // Information keys of the side roads' endpoints, with their defaults.
    static constexpr const char* kRouterApiBaseUrlKey = "OmbrikRouterApiBaseURL";
    static constexpr const char* kDefaultRouterApiBaseUrl = "https://router.iot.test";
    static constexpr const char* kStoreStatHostKey = "OmbrikStoreStatHost";
    static constexpr const char* kDefaultStoreStatHost = "web.iot.test";
    static constexpr const char* kNegativeCodeDomain = "negativeCode";
    // A common-URL request with a method code other than 0 and 1.
    static constexpr const char* kUnsupportedMethodDomain = "unsupportedMethod";
    static constexpr std::int64_t kUnsupportedMethodCode = -1;
    static constexpr const char* kServerIntervalIllegalDomain = "server interval illegal";
    static constexpr std::int64_t kServerIntervalIllegalCode = -1100;
    // The engine's error code for a third-API result that is not there yet.
    static constexpr std::int64_t kThirdAPIResultNotReadyCode = -17;
    // Domain of a non-zero third-API code whose reply has no message.
    static constexpr const char* kThirdAPIErrorDomain = "thirdAPIError";

    // The decoded reply as it comes: a dictionary, another JSON value, or the
    // body as data (raw replies). Read dictionaries with QZSafeDictionary.
    using ValueSuccess = std::function<void(const platform::Value& reply)>;

    static std::string routerApiBaseUrl();
    static std::string storeStatHost();

    // A router-cloud request, coded with the router service's session
    // security (read from the current account now): method 1 sends GET with
    // the coded parameters in the query, any other code POST. A request for
    // an account without router security is not sent; its failure says so.
    void SendRouterRequest(const std::shared_ptr<QZBaseWifiRequest>& request, std::int64_t method,
                           ValueSuccess success, Failure failure);
    void sendRouterRequest(const std::shared_ptr<QZBaseWifiRequest>& request, ValueSuccess success,
                           Failure failure);
    // The router API base URL followed by the request's path.
    static std::string fullUrlForRouterRequest(const QZBaseRequest& request);
    // What a router request knows of its account, read once when it is made.
    struct RouterAccount {
        std::optional<std::string> userId;
        std::optional<std::string> serviceToken;
        std::optional<platform::Bytes> rawSSecurity;
        double timeDiffWithServer = 0;
    };
    RouterAccount routerAccountNow() const;
    // The coded pair of one router request: one new nonce, the request's
    // path and router id, the account's router security.
    static RequestSerializers constructSerializersForZoWifiRequest(const std::shared_ptr<QZBaseWifiRequest>& request,
                                                                   const RouterAccount& account);
    // Stores "serviceToken" (the router token) and "userId" for the router
    // host and answers them, with "locale", as the request's Cookie header.
    static std::string setZoWifiRequestCookies(const RouterAccount& account);

    // Any absolute URL. Method 0 POST, 1 GET; any other code sends nothing
    // and fails. JSON requests send a JSON body (POST) or a query (GET);
    // JSON replies are read as JSON, else the body comes as data. The reply's
    // content type must be one the reply serializer takes or one of
    // `extraContentTypes`. A timeout of 0 keeps the default.
    void RequestCommonURL(const std::string& url, std::int64_t method, const platform::Value& params,
                          ValueSuccess success, Failure failure);
    void RequestCommonURL(const std::string& url, std::int64_t method, const platform::Value& params, double timeout,
                          ValueSuccess success, Failure failure);
    void RequestCommonURL(const std::string& url, std::int64_t method, const platform::Value& params,
                          double customTimeout, bool expectJsonResponse, const std::set<std::string>& extraContentTypes,
                          ValueSuccess success, Failure failure);
    void RequestCommonURL(const std::string& url, std::int64_t method, const platform::Value& params,
                          double customTimeout, bool expectJsonRequest, bool expectJsonResponse,
                          const std::set<std::string>& extraContentTypes, ValueSuccess success, Failure failure);
    // As the longest common-URL form; a JSON GET writes its query as
    // "key=value" items in the dictionary's order, values percent-encoded
    // with every delimiter escaped.
    void RequestZoTVURL(const std::string& url, std::int64_t method, const platform::Value& params,
                        double customTimeout, bool expectJsonRequest, bool expectJsonResponse,
                        const std::set<std::string>& extraContentTypes, ValueSuccess success, Failure failure);
    // The query text of the TV-service form.
    static platform::Result<std::string> zoTVQueryString(const platform::Value& params);
    // POSTs the parameters with the plain request serializer that adds
    // "time" and "s"; the reply is read as JSON.
    void sendFeedbackToUrl(const std::string& url, const platform::Value& params, ValueSuccess success,
                           Failure failure);
    // POSTs {"data": JSON text of the records} to the store-statistics host
    // ("[]" text stays; records that can't be written send ""); a reply
    // whose "code" is negative fails ("negativeCode", that code).
    void sendStoreStatJsonArray(const platform::Value& records, ValueSuccess success, Failure failure);

    // The third API: starts a job and polls its result on the main run
    // loop's timers until it is there, the retry limit is reached or a poll
    // fails. Exactly one block runs, once: on the main queue, except the
    // engine's immediate "invalidAccount" failure on the calling thread.
    using ThirdAPISuccess = std::function<void(const std::shared_ptr<QZThirdAPIResultResponse>& result)>;
    void sendThirdPartyAsyncRequestParams(const platform::Value& params, const std::string& appId,
                                          const std::vector<std::string>& dids, ThirdAPISuccess success,
                                          Failure failure);
    // One poll of a job after its backoff wait.
    void retryThirdAPIResult(const std::shared_ptr<QZThirdAPIFirstResponse>& first, std::int64_t time,
                             std::int64_t realTime, std::int64_t max, ThirdAPISuccess success, Failure failure);
    // The wait before a poll: min(base * 2^(realTime - 1), interval), base
    // being the interval above 5 s and 0.5 s otherwise.
    static float thirdAPIDelay(float interval, std::int64_t realTime);

private:
    // A session cookie for `domain` in `store` (nothing without a value or a domain; an
    // older cookie stays). The tokens that prove a login are Secure, so no
    // plain-HTTP request carries them.
    static void storeCookie(const std::shared_ptr<platform::CookieStore>& store, const std::string& name,
                            const Text& value, const std::string& domain);
    void commonRequest(const std::string& url, std::int64_t method, const platform::Value& params,
                       double customTimeout, bool expectJsonRequest, bool expectJsonResponse,
                       const std::set<std::string>& extraContentTypes, bool tvQuery, ValueSuccess success,
                       Failure failure);

    // A plain form POST on the engine's queue whose JSON (or "text/html")
    // reply reaches the blocks on the main queue. In the session it carries
    // the session cookies, and a 401 with a JSON body starts the silent
    // relogin; outside it (statistics) it does neither.
    std::shared_ptr<QZRequestHandle> postPlainForm(const std::shared_ptr<QZBaseRequest>& request, bool inSession,
                                                   Success success, Failure failure);
    // Builds the request with its own serializers and sends it on the
    // IoT-cloud client. Runs on the IoT-cloud queue.
    void sendOnTavo(const std::shared_ptr<QZRequestHandle>& handle, const std::string& url,
                    const platform::Value& params, const RequestSerializers& serializers,
                    const std::string& cookieHeader, platform::HttpClient::Success success,
                    platform::HttpClient::Failure failure);

    // Each client and its checker belong to the client's queue.
    platform::SequenceChecker tavoSequence_;
    std::shared_ptr<platform::HttpClient> tavoManager_;
    std::shared_ptr<platform::HttpClient> routerManager_;
    std::shared_ptr<platform::HttpClient> commonManager_;
    std::shared_ptr<QZCommonRequestSerializer> commonReqSerializer_;
    std::atomic<double> timeDiffWithServer_{0};
    std::atomic<std::int64_t> nonce_{0};
    mutable std::mutex mutex_;
    Text appId_;
};
