#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/KNPassportRequest.h"
#include "account/KNPassportRequestDelegate.h"
#include "account/RYLoginRuntimeMetaData.h"
#include "account/RYSessionDelegate.h"
#include "account/RYWebViewController.h"
#include "platform/Error.h"
#include "platform/Value.h"

namespace platform {
class DispatchQueue;
}

class RYEnDecryptCoder;
class RYPassportRequestDelegateInterface;
class RYUserCoreInfo;

// The account kit's session: one object per service id ("sid") of one user,
// holding what the account service handed out for that service (user id,
// encrypted user id, pass token, service token, session security, login
// nonce), the device id, the URLs of the current login step and the flags
// that steer the login flows.
//
// Fields are read and written from several queues (the caller's thread, the
// account requests' connection queues, the delegate queue), so every field
// sits behind the session's own lock. Getters hand out copies; no lock is
// held while a setter's side effect (a shared cookie) runs or while a
// delegate is called.
//
// The object and its local settings are in KNPassport.cpp; the widget
// hand-off record in KNPassport+Widget.cpp; the debug description, which
// never shows a secret, in KNPassport+Log.cpp.
class KNPassport : public std::enable_shared_from_this<KNPassport>,
                   public RYSessionDelegate,
                   public KNPassportRequestDelegate,
                   public RYWebViewControllerDelegate {
public:
    using Text = std::optional<std::string>;
    using ErrorBlock = std::function<void(const platform::Error&)>;

    // The designated initializer: stores the user id through setUserId (so the
    // "userId" cookie is written too), the sid and the weak delegate; clears
    // forTest, needVerifyPhone and userIdNeedEncrypt; allows UI during a
    // relogin; takes the device id from uniqueDeviceId (no cookie); starts a
    // fresh login metadata record.
    static std::shared_ptr<KNPassport> initWithUserId(Text userId, Text sid,
                                                      std::weak_ptr<RYSessionDelegate> delegate = {});
    // initWithUserId with none for all three.
    static std::shared_ptr<KNPassport> init();

    ~KNPassport() override;

    // The installation's device id: 16 upper-case hexadecimal digits, kept in a
    // keychain item.
    static std::string uniqueDeviceId();
    // The keychain access group of the stored device id.
    static void setKeyChainAccessGroup(const Text& accessGroup);

    // --- Fields -----------------------------------------------------------
    bool forTest() const;
    void setForTest(bool v);
    bool needVerifyPhone() const;
    void setNeedVerifyPhone(bool v);
    bool userIdNeedEncrypt() const;
    void setUserIdNeedEncrypt(bool v);
    bool allowUIDuringReLogin() const;
    void setAllowUIDuringReLogin(bool v);

    Text userId() const;
    // Also stores the value as the shared cookie "userId" when it is non-empty.
    void setUserId(Text v);
    Text cUserId() const;
    void setCUserId(Text v);
    Text deviceId() const;
    // Also stores the value as the shared cookie "deviceId" when it is non-empty.
    void setDeviceId(Text v);
    Text sid() const;
    void setSid(Text v);
    Text passToken() const;
    // Also stores the value as the shared cookie "passToken" (Secure) when it
    // is non-empty.
    void setPassToken(Text v);
    Text serviceToken() const;
    void setServiceToken(Text v);
    // Never none: the empty text when no non-empty callback URL is stored.
    std::string callbackUrl() const;
    void setCallbackUrl(Text v);
    Text sSecurity() const;
    void setSSecurity(Text v);
    Text maskedPhone() const;
    void setMaskedPhone(Text v);
    std::optional<platform::Date> serverDate() const;
    void setServerDate(std::optional<platform::Date> v);
    std::int64_t nonce() const;
    void setNonce(std::int64_t v);
    Text serviceTokenUrl() const;
    void setServiceTokenUrl(Text v);

    std::shared_ptr<RYSessionDelegate> sessionDelegate() const;
    void setSessionDelegate(std::weak_ptr<RYSessionDelegate> delegate);
    // Sets the weak delegate and keeps the same object alive with the session.
    void setStrongSessionDelegate(std::shared_ptr<RYSessionDelegate> delegate);
    std::shared_ptr<RYSessionDelegate> strongSessionDelegateMemoryHolder() const;

    // Where delegate messages are delivered; none means the main queue.
    std::shared_ptr<platform::DispatchQueue> delegateQueue() const;
    void setDelegateQueue(std::shared_ptr<platform::DispatchQueue> queue);

    // A copy of the login metadata.
    RYLoginRuntimeMetaData loginRuntimeMetaData() const;

    ErrorBlock caLoginFailCallback() const;
    void setCaLoginFailCallback(ErrorBlock block);

    // --- Service and cookies ----------------------------------------------
    // Stores a shared cookie with that name on the account cookie domain; a
    // value that is not a non-empty text writes nothing.
    void setSharedCookiesValue(const Text& value, const std::string& name, bool secure = false);
    // The base URL of the account service (the test base when forTest is set).
    std::string strAccountDomain() const;
    // The cookie domain of the account cookies (the test host when forTest is set).
    std::string strAccountDomainSimple() const;

    // "userId@sid", or none unless both are non-empty.
    Text uniqueIdentifier() const;
    // YES exactly when user id, pass token and service token are all non-empty.
    bool isSessionValid() const;

    // The request signature with this session's session security.
    Text generateSignatureWithMethod(const Text& method, const Text& requestUrl,
                                     const platform::Value& params) const;

    // --- Local settings and logout ----------------------------------------
    bool loadFromLocalSettings();
    bool saveToLocalSettings();
    void clearLocalSettings();
    // Empties the tokens, the session security and the nonce, removes every
    // shared cookie except those whose names begin with "ick", and clears the
    // local settings. The user id, sid, callback URL and device id stay.
    void removeAuthData();
    void clearCachedCookiesExceptIck();
    void logOut();

    void resetLoginRuntimeMetaData();
    void updateLoginRuntimeMetaData(Text sid, Text qs, Text sign, Text callback);

    // --- Account requests (KNPassport+Request.cpp) -------------------------
    // A request to the URL (a path goes to the account service) with the
    // parameters (none: an empty dictionary), cookies, method and delegate,
    // encrypted with the coder when one is given and signed with the session
    // security whenever the session has one. When a signature is needed and
    // there is no session security, token expiry is reported to the session
    // delegate and the request delegate, and none is answered. Not connected.
    std::shared_ptr<KNPassportRequest> makeRequestButDontConnectWithURL(
        const Text& url, platform::Value params, KNPassportRequest::Cookies cookies, const Text& httpMethod,
        std::shared_ptr<KNPassportRequestDelegate> delegate, bool needSignature,
        std::shared_ptr<RYEnDecryptCoder> coder);
    // The same, connected.
    std::shared_ptr<KNPassportRequest> requestWithURL(const Text& url, platform::Value params,
                                                      KNPassportRequest::Cookies cookies, const Text& httpMethod,
                                                      std::shared_ptr<KNPassportRequestDelegate> delegate,
                                                      bool needSignature, std::shared_ptr<RYEnDecryptCoder> coder);
    // The same with the cookies "userId" and "serviceToken" of a valid
    // session; token expiry and none when the session is not valid.
    std::shared_ptr<KNPassportRequest> requestWithURL(const Text& url, platform::Value params, const Text& httpMethod,
                                                      std::shared_ptr<KNPassportRequestDelegate> delegate,
                                                      bool needSignature, std::shared_ptr<RYEnDecryptCoder> coder);

    // --- Relogin and the service-token step (KNPassport+Relogin.cpp) --------
    // Silent relogin with the pass token: the login page, the login reply,
    // the service-token step, then exactly one message to the delegate.
    void reLogin();
    // The relogin over the encrypted channel: the login page over plain HTTP
    // with every secret encrypted, then the service-token step as reLogin.
    void reLoginCA();
    // What both relogins do around their login-page request `send`: without a
    // pass token the token has expired; otherwise the outcome is processed.
    void reLoginUsing(void (KNPassport::*send)(ErrorBlock));
    // Sends the channel's login-page request; the block hears its outcome.
    void doReloginCAUsingBlock(ErrorBlock block);
    // The channel's base URL (plain HTTP) followed by the path.
    static std::string caURLWithPath(const std::string& path);
    // Sends the login-page request; the block hears its outcome (code 0 with
    // the reply as user info, or the failure).
    void doReloginUsingBlock(ErrorBlock block);
    // What both login-page requests begin with: fresh login metadata, the
    // block that hears the outcome, and the parameters both send (sid,
    // "_json").
    platform::Value beginReloginRequest(ErrorBlock block);
    // Records the login metadata of a login reply and processes it.
    void handlePassportLoginRequest(const platform::Value& reply, bool allowUI);
    // Takes the tokens of a login reply and starts the service-token step:
    // code 0 while that step runs, code 1 when there is no token to fetch,
    // another code for a failure.
    std::optional<platform::Error> processPassportLoginResponse(const platform::Value& reply, bool allowUI);
    // A sid other than "passport" has a service token to fetch.
    bool needFetchServiceToken() const;
    // Whether the URL begins with the callback URL or the service-token URL.
    bool isUrlForServiceToken(const Text& url) const;
    // An HTTP "Date" header's text as a date.
    static std::optional<platform::Date> dateFromString(const Text& text);

    // The session's handling of its own requests' replies, by URL path.
    void requestLoading(const std::shared_ptr<KNPassportRequest>& request) override;
    void requestDidReceiveResponse(const std::shared_ptr<KNPassportRequest>& request,
                                   const platform::HttpResponse& response) override;
    void requestDidFailWithError(const std::shared_ptr<KNPassportRequest>& request,
                                 const platform::Error& error) override;
    void requestDidLoad(const std::shared_ptr<KNPassportRequest>& request, const platform::Value& reply) override;
    void requestDidLoadRawResponse(const std::shared_ptr<KNPassportRequest>& request,
                                   const platform::Bytes& data) override;

    // Delegate messages, delivered asynchronously on the delegate queue (the
    // main queue when there is none) to the delegate of delivery time.
    void failWithError(const platform::Error& error);
    // Code -103 "Token expired" to the session delegate, then to the request
    // delegate when one is given.
    void notifyTokenExpired(std::shared_ptr<KNPassportRequestDelegate> requestDelegate);
    void dispatchPassportDidLoginMessage();
    void dispatchPassportWillShowWebviewMessage();
    void dispatchPassportDidSendPhoneTicketMessage();

    // --- Password, two-step, phone-ticket and captcha login (KNPassport+Login.cpp)
    // The password login: clears the session, asks the login page for its
    // state (code 70016), then posts the credentials. `encrypted` says the
    // password is already hashed (sent as "hash", else as "pwd"); a captcha
    // answer goes as "captCode". Exactly one delegate message ends it.
    void loginWithPassword(const Text& password, bool encrypted);
    void loginWithPassword(const Text& password, bool encrypted, const Text& verifyCode);
    // Posts the credentials with the login state of the current metadata.
    void doLoginWithPassword(const Text& password, bool encrypted, const Text& verifyCode);
    // The credentials' parameters; none without a user id or a password.
    std::optional<platform::Value> makeLoginRequestParam(const Text& password, bool encrypted,
                                                         const Text& verifyCode) const;
    // The second step of a two-step login, with the state of the first.
    void checkOTPCode(const Text& code, bool trust);
    void sendPhoneTicket();
    void verifyPhoneTicket(const Text& ticket, bool trust);
    // The password login over the encrypted channel: the credentials go to
    // the channel; a refusal other than 70016 (and 87001) starts the ordinary
    // password login with the same arguments.
    void loginWithPasswordCA(const Text& password, bool encrypted, const Text& verifyCode);
    // Fetches the captcha image of a code-87001 refusal (on the calling
    // thread) and answers the error to report: the refusal's user info with
    // the image bytes under "captImage" and their format under
    // "captImageFormat" when the fetch worked and the bytes are a picture.
    platform::Error errorWithCaptchaImage(const platform::Error& error) const;
    // "png", "jpeg" or "gif" from the picture's magic bytes; none otherwise.
    static Text imageFormatOfData(const platform::Bytes& data);

    // --- Service-token fetch and use (KNPassport+ST.cpp) --------------------
    using ServiceTokenConsumerBlock =
        std::function<void(const Text& userId, const Text& serviceToken, const Text& sSecurity)>;
    using FetchedBlock = std::function<void(const std::shared_ptr<KNPassportRequest>&, const platform::Value&)>;
    // A block that makes the session hold a service token (the one it has,
    // or a new one by relogin) and hands it to the consumer; failures,
    // token expiry included, go to the failure block. Each run makes a new
    // adapter the session's (strong) delegate.
    static std::function<void()> getBlockToFetchServiceTokenAndUseIt(std::shared_ptr<KNPassport> passport,
                                                                     ServiceTokenConsumerBlock consumer,
                                                                     ErrorBlock failBlock);
    // A request delegate for a service call: a server code 401 empties the
    // session's service token and security and runs the retry block when
    // retryIf401 is set; other failures go to the failure block; a loaded
    // reply to the fetched block.
    static std::shared_ptr<RYPassportRequestDelegateInterface> buildRequestDelegateForST(
        std::shared_ptr<KNPassport> passport, bool retryIf401, std::function<void()> retryBlock,
        ErrorBlock failBlock, FetchedBlock didFetchBlock);
    // The cookies "userId" and "serviceToken" for the URL's host, path "/"
    // (a cookie that cannot be made is left out).
    static std::vector<platform::HttpCookie> buildCookiesForST(const Text& url, const Text& userId,
                                                               const Text& serviceToken);

    // --- Web pages and single sign-on (KNPassport+Web.cpp) -------------------
    static constexpr const char* kSSOScheme = "zopassportsso";
    static constexpr const char* kOAuthSid = "oauth2.0";
    // Tells the delegate a page is coming, then shows it on the main thread.
    void showWebViewControllerWithURL(const Text& url, platform::Value authParams,
                                      std::vector<platform::HttpCookie> cookies, const Text& redirectURI,
                                      std::weak_ptr<RYWebViewControllerDelegate> delegate);
    // The web login for the session's service (after the login page's state
    // when there is no callback URL yet).
    void showLoginWebView();
    void showLoginWebViewWithURL(const Text& url, platform::Value authParams);
    // Serves a single-sign-on request ("zopassportsso://...?callback_scheme=...")
    // from an application the settings allow; false for anything else.
    bool handleOpenURL(const std::string& url);
    // The page's outcome.
    void webViewControllerDidRecieveAuthorizationInfo(const std::shared_ptr<RYWebViewController>& page,
                                                      const platform::Value& info) override;
    void webViewControllerDidFailWithError(const std::shared_ptr<RYWebViewController>& page,
                                           const platform::Error& error) override;
    void webViewControllerDidCancel(const std::shared_ptr<RYWebViewController>& page) override;
    // The single-sign-on authorization session's outcome.
    void passportDidLogin(const std::shared_ptr<KNPassport>& passport) override;
    void passportFailedWithError(const std::shared_ptr<KNPassport>& passport, const platform::Error& error) override;
    bool isSSO() const;
    platform::Value ssoParams() const;

    // --- User core info (KNPassport+CoreInfo.cpp) ------------------------------
    using CoreInfoBlock = std::function<void(const std::shared_ptr<RYUserCoreInfo>&)>;
    using CoreInfoParseBlock = std::function<std::shared_ptr<RYUserCoreInfo>(const platform::Value& reply,
                                                                             std::optional<platform::Error>& error)>;
    static constexpr const char* kUserApiSid = "passportapi";
    // The user's core info, fetched on a copy of the session for the user API
    // (with a relogin for its token when needed, and once more after a 401).
    // One of the blocks runs, on the session's delegate queue (or the main queue).
    void startFetchCoreInfo(CoreInfoBlock success, ErrorBlock failure);
    void startFetchCoreInfo(CoreInfoBlock success, ErrorBlock failure, bool newPassportInstance);
    // A new session for the service id with this one's user, pass token,
    // encrypted user id and delegate queue; the service token and security
    // only when the service id is this one's.
    std::shared_ptr<KNPassport> partialCopyWithSid(const Text& sid) const;
    static CoreInfoBlock joinBlockAndQueue(CoreInfoBlock block, std::shared_ptr<platform::DispatchQueue> queue);
    static ErrorBlock joinFailBlockAndQueue(ErrorBlock block, std::shared_ptr<platform::DispatchQueue> queue);
    static ServiceTokenConsumerBlock getBlockToVisitCoreInfo(std::shared_ptr<KNPassportRequestDelegate> delegate);
    static CoreInfoParseBlock getBlockToParseCoreInfo();
    static std::string coreInfoURL();

    // --- Widget hand-off record (KNPassport+Widget.cpp) ---------------------
    static void saveAccountForWidget(const std::shared_ptr<KNPassport>& passport,
                                     const Text& countryCode);
    static std::shared_ptr<KNPassport> loadAccountForWidget();
    // The object stored under "passport" as it is (null when there is none).
    static platform::Value loadRecordForWidget();
    static void clearAccountForWidget();
    static platform::Value jsonObjectQZ(const std::shared_ptr<KNPassport>& passport,
                                        const Text& countryCode);
    static std::shared_ptr<KNPassport> dataWithJSONObjectQZ(const platform::Value& object);
    static Text getCountryCode();
    // The application group whose shared defaults hold the hand-off record.
    static std::string widgetGroupIdentifier();

    static constexpr const char* kWidgetRecordKey = "passport";
    static constexpr const char* kGroupIdentifierInfoKey = "OmbrikAppGroupIdentifier";
    static constexpr const char* kDefaultGroupIdentifier = "group.example.ombrik";
    static constexpr const char* kDefaultCountryCode = "cn";

    // --- Debug description (KNPassport+Log.cpp) -----------------------------
    // User id, sid and device id; the tokens and the session security only as
    // set or not set.
    std::string description() const;

    // Names of the settings entries and cookies the session keeps.
    static constexpr const char* kCUserIdKey = "ZoPassport_cUserId";
    static constexpr const char* kPassTokenKey = "ZoPassport_PassToken";
    static constexpr const char* kCallbackKey = "ZoPassport_Callback";
    static constexpr const char* kServiceTokenKey = "ZoPassport_ServiceToken";
    static constexpr const char* kSSecurityKey = "ZoPassport_SSecurity";
    static constexpr const char* kNonceKey = "ZoPassport_Nonce";
    static constexpr const char* kUserIdCookie = "userId";
    static constexpr const char* kPassTokenCookie = "passToken";
    static constexpr const char* kDeviceIdCookie = "deviceId";
    static constexpr const char* kServiceTokenCookie = "serviceToken";
    static constexpr const char* kKeptCookiePrefix = "ick";
    static constexpr const char* kCUserIdCookie = "cUserId";
    static constexpr const char* kSdkVersionCookie = "sdkVersion";
    static constexpr const char* kSdkVersion = "iOS-0.1.9";
    static constexpr const char* kPassportSid = "passport";

private:
    struct Private {};

public:
    explicit KNPassport(Private);

private:
    void setSSO(bool value, std::optional<platform::Value> params = std::nullopt);
    // Shows the web login page for the URL once the session has a callback URL.
    void showLoginPageAfterLoginState(const std::string& url, platform::Value authParams, bool serviceParams);
    // The authorization session of single sign-on, kept while it runs.
    std::shared_ptr<KNPassport> authorizationSession_;
    ErrorBlock blockAfterRequest() const;
    void setBlockAfterRequest(ErrorBlock block);
    // Posts a message to the delegate queue; it reaches the delegate the
    // session has at delivery time, if any.
    void deliver(std::function<void(RYSessionDelegate&, const std::shared_ptr<KNPassport>&)> message);
    // The continuation of a login page or a verify step: follows the URL of
    // a failure's user info with a GET, or ends the flow with 10003.
    void followVerifyUrl(const platform::Value& info, const char* key, const char* missingLine);
    // The service-token step about to be sent: what the session and the
    // shared store held before it, so that only a token the step itself
    // hands out counts.
    void beginTokenStep(const std::string& tokenUrl);
    // The token the step handed out, or none (a token it did not change is none).
    Text tokenFromStep(const std::shared_ptr<KNPassportRequest>& request);

    mutable std::mutex mutex_;
    Text tokenBeforeStep_;
    Text storedTokenBeforeStep_;
    Text tokenSetByStep_;

    ErrorBlock blockAfterRequest_;
    platform::Value ssoParams_;
    bool isSSO_ = false;
    bool forTest_ = false;
    bool needVerifyPhone_ = false;
    bool userIdNeedEncrypt_ = false;
    bool allowUIDuringReLogin_ = true;
    Text userId_;
    Text cUserId_;
    Text deviceId_;
    Text sid_;
    Text passToken_;
    std::weak_ptr<RYSessionDelegate> sessionDelegate_;
    Text serviceToken_;
    Text callbackUrl_;
    Text sSecurity_;
    std::shared_ptr<platform::DispatchQueue> delegateQueue_;
    Text maskedPhone_;
    std::optional<platform::Date> serverDate_;
    std::int64_t nonce_ = 0;
    RYLoginRuntimeMetaData loginRuntimeMetaData_;
    ErrorBlock caLoginFailCallback_;
    Text serviceTokenUrl_;
    std::shared_ptr<RYSessionDelegate> strongSessionDelegateMemoryHolder_;
};
