/*
 * Runs logins through a web view and answers other applications that ask for single sign-on. A
 * login page needs a callback URL, so without one a relogin is tried first to obtain the login
 * data; the page's result then comes back through the webViewController methods, which store the
 * credentials or report a failure. For single sign-on, handleOpenURL records the request, a
 * separate authorization session may log in to provide cookies for the authorize page, and the
 * page's result is sent to the caller's scheme. The flag isSSO_ decides which of the two flows a
 * web view result belongs to.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "account/KNPassport.h"
#include "account/KNPassportError.h"
#include "account/KNPassportRequest.h"
#include "account/RYCookieUtil.h"
#include "account/RYPassportSettings.h"
#include "platform/DeviceFacts.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Url.h"

namespace {

constexpr const char* kLogTag = "account";
constexpr const char* kServiceLoginPath = "/pass/serviceLogin";
constexpr const char* kAuthorizePath = "/oauth2/authorize";

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

bool isDictionaryWithMembers(const platform::Value& value) { return value.isDictionary() && !value.empty(); }

// The production account base: single sign-on uses it whatever forTest says.
std::string productionBase() {
    // Trailing slashes go because callers append paths that begin with one; a base ending in "/"
    // would otherwise give "//oauth2/authorize".
    std::string base = RYPassportSettings::current()->accountBaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

bool schemeAllowed(const std::optional<std::string>& scheme) {
    // A missing or empty scheme is refused before the list is looked at, so callers may
    // dereference the scheme once this has returned true.
    if (!nonEmpty(scheme)) return false;
    const auto& allowed = RYPassportSettings::current()->ssoCallbackSchemes;
    return std::find(allowed.begin(), allowed.end(), *scheme) != allowed.end();
}

// Opens a URL of the calling application; the URL may carry authorization
// data, so only its scheme is logged.
void openCallback(const std::string& url, const std::string& scheme) {
    auto facts = platform::DeviceFacts::shared();
    if (facts->canOpenURL(url)) {
        (void)facts->openURL(url);
    } else {
        platform::log::warning(kLogTag, "the calling application cannot be opened: " + scheme);
    }
}

}  // namespace

bool KNPassport::isSSO() const {
    std::lock_guard lock(mutex_);
    return isSSO_;
}

platform::Value KNPassport::ssoParams() const {
    std::lock_guard lock(mutex_);
    return ssoParams_;
}

void KNPassport::setSSO(bool value, std::optional<platform::Value> params) {
    std::lock_guard lock(mutex_);
    isSSO_ = value;
    // Without params the earlier ones stay stored, as when a flow ends with setSSO(false); the
    // flag alone tells whether they are in force.
    if (params) ssoParams_ = std::move(*params);
}

void KNPassport::showWebViewControllerWithURL(const Text& url, platform::Value authParams,
                                              std::vector<platform::HttpCookie> cookies, const Text& redirectURI,
                                              std::weak_ptr<RYWebViewControllerDelegate> delegate) {
    dispatchPassportWillShowWebviewMessage();
    RYWebViewController::initWithURL(url, std::move(authParams), std::move(cookies), redirectURI, std::move(delegate))
        ->show();
}

void KNPassport::showLoginPageAfterLoginState(const std::string& url, platform::Value authParams, bool serviceParams) {
    // With serviceParams set, the params passed in are replaced by the sid and callback as they
    // stand when the page is shown, so values stored by a relogin in between are picked up. The
    // session is an argument rather than a capture, so this block does not keep it alive.
    auto show = [url, serviceParams](KNPassport& self, platform::Value params) {
        if (serviceParams) {
            params = platform::Value::dictionary();
            params.set("sid", self.sid().value_or(""));
            params.set("callback", self.callbackUrl());
        }
        self.showWebViewControllerWithURL(url, std::move(params), {}, self.callbackUrl(), self.shared_from_this());
    };
    if (!callbackUrl().empty()) {
        show(*this, std::move(authParams));
        return;
    }
    // A weak reference keeps a pending relogin from holding the session; if the session is gone by
    // then, the answer is dropped.
    std::weak_ptr<KNPassport> weak = weak_from_this();
    doReloginUsingBlock([weak, show, authParams](const platform::Error& error) {
        auto self = weak.lock();
        if (!self) return;
        const platform::Value& info = error.userInfo();
        // Here the error is the expected answer: a "need login" error with filled user info brings
        // the sid, qs, _sign and callback for the page. They are stored before show reads the sid
        // and callback. Other errors, or empty info, end in failWithError.
        if (error.domain() == KNPassportErrorDomain && error.code() == KNPassportErrorServerNeedLogin &&
            isDictionaryWithMembers(info)) {
            self->updateLoginRuntimeMetaData(info.getString("sid"), info.getString("qs"), info.getString("_sign"),
                                             info.getString("callback"));
            show(*self, authParams);
        } else {
            self->failWithError(error);
        }
    });
}

void KNPassport::showLoginWebView() {
    showLoginPageAfterLoginState(strAccountDomain() + kServiceLoginPath, platform::Value(), true);
}

void KNPassport::showLoginWebViewWithURL(const Text& url, platform::Value authParams) {
    if (!nonEmpty(url)) {
        failWithError(KNPassportMakeError(KNPassportErrorBadArgument));
        return;
    }
    showLoginPageAfterLoginState(*url, std::move(authParams), false);
}

bool KNPassport::handleOpenURL(const std::string& url) {
    auto parsed = platform::Url::parse(url);
    if (!parsed || parsed->scheme() != kSSOScheme) return false;
    platform::Value params = platform::Value::dictionary();
    const std::string query = parsed->query().value_or("");
    std::size_t start = 0;
    // For "a=1&b=2", of length 7, the first pass takes "a=1" and moves start to 4; the second
    // finds no "&", takes "b=2" and moves start to 8, which ends the loop. An empty query gives
    // one empty item, which is skipped for want of "=".
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        const std::string item = query.substr(start, amp - start);
        const std::size_t eq = item.find('=');
        // An item needs exactly one "=": "a" and "a=b=c" are both ignored, as is a value that
        // cannot be decoded. Names are used as they arrive, without decoding.
        if (eq != std::string::npos && item.find('=', eq + 1) == std::string::npos) {
            if (auto value = KNPassportRequest::urlDecode(item.substr(eq + 1))) params.set(item.substr(0, eq), *value);
        }
        start = amp + 1;
    }
    // Only applications the settings name may ask for an authorization.
    if (!schemeAllowed(params.getString("callback_scheme"))) {
        platform::log::warning(kLogTag, "single sign-on asked by an application that is not allowed");
        return false;
    }
    // Recorded before either branch, because passportDidLogin and the web view callbacks read
    // these params back later.
    setSSO(true, params);
    if (isSessionValid()) {
        // The authorization runs in a session of its own under kOAuthSid, started from this
        // session's user id and pass token, so this session's own service token is not replaced by
        // it.
        auto authorization = initWithUserId(userId(), std::string(kOAuthSid), weak_from_this());
        authorization->setCallbackUrl(productionBase() + "/sts?sid=" + kOAuthSid);
        authorization->setPassToken(passToken());
        {
            // The member keeps the authorization session alive until a login callback resets it.
            // The lock's scope ends before reLogin because those callbacks take the same mutex.
            std::lock_guard lock(mutex_);
            authorizationSession_ = authorization;
        }
        authorization->reLogin();
    } else {
        showWebViewControllerWithURL(productionBase() + kAuthorizePath, params, {}, params.getString("redirect_uri"),
                                     weak_from_this());
    }
    return true;
}

void KNPassport::passportDidLogin(const std::shared_ptr<KNPassport>& passport) {
    // Logins for another sid are ignored, since only the authorization session leads on to the
    // authorize page.
    if (!passport || passport->sid() != std::string(kOAuthSid)) return;
    const std::string domain = RYPassportSettings::current()->accountCookieDomain;
    std::vector<platform::HttpCookie> cookies;
    for (auto [name, value] : {std::pair{kUserIdCookie, passport->userId()},
                               std::pair{kServiceTokenCookie, passport->serviceToken()}}) {
        platform::HttpCookie cookie;
        cookie.name = name;
        cookie.value = value.value_or("");
        cookie.domain = domain;
        cookie.path = "/";
        cookie.secure = std::string(name) == kServiceTokenCookie;
        // An absent value was turned into empty text above, so it is tested again here to keep an
        // empty cookie out.
        if (cookie.isWellFormed() && value) cookies.push_back(std::move(cookie));
    }
    const platform::Value params = ssoParams();
    showWebViewControllerWithURL(productionBase() + kAuthorizePath, params, std::move(cookies),
                                 params.getString("redirect_uri"), weak_from_this());
    // Locked only now, because ssoParams() above takes the same mutex itself.
    std::lock_guard lock(mutex_);
    authorizationSession_.reset();
}

void KNPassport::passportFailedWithError(const std::shared_ptr<KNPassport>& passport, const platform::Error&) {
    if (!passport || passport->sid() != std::string(kOAuthSid)) return;
    // From here on a web view result counts as an ordinary login again.
    setSSO(false);
    std::lock_guard lock(mutex_);
    authorizationSession_.reset();
}

void KNPassport::webViewControllerDidRecieveAuthorizationInfo(const std::shared_ptr<RYWebViewController>&,
                                                              const platform::Value& info) {
    if (isSSO()) {
        const Text scheme = ssoParams().getString("callback_scheme");
        std::string answer = scheme.value_or("") + "://authorize?";
        if (auto fragment = info.getString("fragment"); nonEmpty(fragment)) {
            answer += *fragment;
        } else if (auto query = info.getString("query"); nonEmpty(query)) {
            answer += *query;
        } else if (auto url = info.getString("url"); nonEmpty(url)) {
            answer += *url;
        }
        if (schemeAllowed(scheme)) openCallback(answer, *scheme);
        setSSO(false);
        return;
    }
    // An absent passInfo equals neither text below, so it falls through to the shared cookies, as
    // does an unknown one.
    const Text passInfo = info.getString("passInfo");
    if (passInfo == std::string("need-relogin")) {
        // The stored login data is removed before the error is reported, so a listener that reacts
        // at once does not find the old data.
        removeAuthData();
        failWithError(KNPassportMakeError(KNPassportErrorWebNeedRelogin));
        return;
    }
    if (passInfo == std::string("login-end")) {
        const Text newUserId = info.getString("userId");
        // User id and pass token are both checked before either is stored, so an incomplete result
        // leaves the session as it was.
        if (!nonEmpty(newUserId)) {
            failWithError(KNPassportMakeError(KNPassportErrorWebNoUserId));
            return;
        }
        const Text newPassToken = info.getString("passToken");
        if (!nonEmpty(newPassToken)) {
            failWithError(KNPassportMakeError(KNPassportErrorWebNoPassToken));
            return;
        }
        setUserId(newUserId);
        setPassToken(newPassToken);
        if (auto encrypted = info.getString("cUserId"); nonEmpty(encrypted)) setCUserId(encrypted);
        // The page delivers a pass token but no service token. If one is needed, reLogin carries
        // on from the values just stored, and the login is not announced here.
        if (needFetchServiceToken()) {
            reLogin();
        } else {
            dispatchPassportDidLoginMessage();
        }
        return;
    }
    // Without a usable passInfo, the user id and pass token are taken from the shared cookies.
    // Again both must be present before either is stored; the error carries the page's info along.
    const Text cookieUser = RYCookieUtil::getSharedCookiesValueForKey(std::string(kUserIdCookie));
    if (!nonEmpty(cookieUser)) {
        platform::log::warning(kLogTag, "No user id");
        failWithError(KNPassportMakeError(KNPassportErrorBadArgument, info));
        return;
    }
    const Text cookiePass = RYCookieUtil::getSharedCookiesValueForKey(std::string(kPassTokenCookie));
    if (!nonEmpty(cookiePass)) {
        platform::log::warning(kLogTag, "No pass token");
        failWithError(KNPassportMakeError(KNPassportErrorBadArgument, info));
        return;
    }
    setUserId(cookieUser);
    setPassToken(cookiePass);
    // Requests the URL reported by the page with this session as delegate, so the outcome arrives
    // in the session's own request callbacks.
    KNPassportRequest::requestWithParams(platform::Value::dictionary(), std::string(KNPassportRequest::kGET), {},
                                         shared_from_this(), info.getString("url"))
        ->connect();
}

void KNPassport::webViewControllerDidFailWithError(const std::shared_ptr<RYWebViewController>&,
                                                   const platform::Error& error) {
    failWithError(error);
}

void KNPassport::webViewControllerDidCancel(const std::shared_ptr<RYWebViewController>&) {
    if (isSSO()) {
        const Text scheme = ssoParams().getString("callback_scheme");
        // The scheme is checked first because it may be absent, and only an allowed one is opened
        // to tell the caller of the cancellation.
        if (schemeAllowed(scheme)) openCallback(*scheme + "://authorize?sso_error_user_cancelled=true", *scheme);
        setSSO(false);
    }
    // Reported in both flows, after any single sign-on state has been cleared.
    failWithError(KNPassportMakeError(KNPassportErrorWebCancelled));
}
