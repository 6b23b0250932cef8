/*
 * Renews a session with its pass token and handles the replies to its requests, those of the
 * password login included. A relogin stores a block and sends a service login request; the reply
 * reaches that block, then handlePassportLoginRequest, which saves the new credentials and, if the
 * session's sid needs one, asks for a service token. The reply to that step must bring a token
 * that differs from the old one before the login counts as done. Outcomes go to the session
 * delegate on its queue. Members shared between threads are guarded by mutex_, and callbacks are
 * run outside the lock.
 */
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/KNPassport.h"
#include "account/KNPassportCARequest.h"
#include "account/KNPassportError.h"
#include "account/KNPassportRequest.h"
#include "account/KNPassportURLConnectionAndDelegate.h"
#include "account/RYCookieUtil.h"
#include "account/RYPassportSettings.h"
#include "platform/CookieStore.h"
#include "platform/Dates.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpMessage.h"
#include "platform/Log.h"
#include "platform/Url.h"
#include "platform/WebPage.h"

namespace {

constexpr const char* kLogTag = "account";

// Paths of the account service whose replies the session routes.
constexpr std::string_view kServiceLoginPath = "/pass/serviceLogin";
constexpr std::string_view kServiceLoginCAPath = "/pass/serviceLoginCA";
constexpr std::string_view kServiceLoginAuth2Path = "/pass/serviceLoginAuth2";
constexpr std::string_view kServiceLoginAuth2CAPath = "/pass/serviceLoginAuth2CA";
constexpr std::string_view kLoginStep2Path = "/pass/loginStep2";
constexpr std::string_view kAuthCheckPath = "/auth/check";
constexpr std::string_view kAuthServicePath = "/auth/service";
constexpr std::string_view kSendPhoneTicketPath = "/auth/sendPhoneTicket";
constexpr std::string_view kVerifyPhonePath = "/auth/verifyPhone";

// The layout of an HTTP Date header. The fixed English locale lets day and month names parse
// whatever language the device uses.
constexpr const char* kDateFormat = "EEE, dd MMM yyyy HH:mm:ss zzz";
constexpr const char* kDateLocale = "en_US";

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Matching the end allows a prefix before the path and still separates the similar names: a path
// ending in /pass/serviceLoginAuth2 does not end in /pass/serviceLogin.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An empty object is treated like a reply that cannot be read.
bool isDictionaryWithMembers(const platform::Value& value) { return value.isDictionary() && !value.empty(); }

// The path of the request's URL, "" when it has none.
std::string pathOf(const std::shared_ptr<KNPassportRequest>& request) {
    // The empty path matches none of the suffixes, so such a request ends up in the fallback at
    // the end of the routing.
    if (!request) return {};
    auto url = request->url();
    if (!url) return {};
    auto parsed = platform::Url::parse(*url);
    return parsed ? parsed->path() : std::string();
}

// A reply whose status already ended its flow: nothing more is routed.
bool failedByStatus(const std::shared_ptr<KNPassportRequest>& request) {
    // A missing request or response counts as not failed, so errors raised before an answer came
    // are still routed.
    if (!request) return false;
    auto response = request->response();
    return response && response->statusCode >= 400;
}

// Replies from these five paths have the same shape and go through handlePassportLoginRequest.
bool isLoginReplyPath(std::string_view path) {
    return endsWith(path, kServiceLoginAuth2Path) || endsWith(path, kServiceLoginAuth2CAPath) ||
           endsWith(path, kLoginStep2Path) || endsWith(path, kAuthCheckPath) || endsWith(path, kAuthServicePath);
}

// The line goes to the log only; the error itself has no text to tell one malformed reply from
// another.
platform::Error malformedReply(const char* line) {
    platform::log::warning(kLogTag, line);
    return KNPassportMakeError(KNPassportErrorMalformedReply);
}

// The text form of a reply's user id: a text as it is, a number in decimal.
std::optional<std::string> userIdText(const platform::Value* value) {
    if (!value) return std::nullopt;
    using Type = platform::Value::Type;
    switch (value->type()) {
        case Type::String:
        case Type::Int:
        case Type::UInt:
        case Type::Double:
        case Type::Bool:
            // The user id may come as a number: 123 becomes "123". Lists, objects and null have no
            // text form here and give nullopt, which ends the login.
            return KNPassportRequest::signatureValueText(*value);
        default:
            return std::nullopt;
    }
}

}  // namespace

// --- Relogin --------------------------------------------------------------

void KNPassport::reLogin() { reLoginUsing(&KNPassport::doReloginUsingBlock); }

// Differs from reLogin only in the function that sends the request; the outcome is handled the
// same way.
void KNPassport::reLoginCA() { reLoginUsing(&KNPassport::doReloginCAUsingBlock); }

// Without a pass token there is nothing to renew with, so the session is reported as expired and
// no request is made. Otherwise `send` gets a block that sorts the outcome.
void KNPassport::reLoginUsing(void (KNPassport::*send)(ErrorBlock)) {
    if (!passToken()) {
        notifyTokenExpired(nullptr);
        return;
    }
    // The session keeps the block in blockAfterRequest_, so it must not hold the session strongly.
    std::weak_ptr<KNPassport> weak = weak_from_this();
    (this->*send)([weak](const platform::Error& error) {
        auto self = weak.lock();
        if (!self) return;
        // Pending is not a failure: requestDidLoad uses this code to hand over the reply, packed
        // as the error's user info. Other codes end the relogin.
        if (error.domain() == KNPassportErrorDomain && error.code() == KNPassportErrorPending) {
            self->handlePassportLoginRequest(error.userInfo(), self->allowUIDuringReLogin());
        } else {
            self->failWithError(error);
        }
    });
}

// Trailing slashes are removed from the base so that joining it with a path gives a single one.
std::string KNPassport::caURLWithPath(const std::string& path) {
    std::string base = RYPassportSettings::current()->caBaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + path;
}

// Common start of both relogin variants. The metadata is reset before its sid is read, and
// kPassportSid stands in when it has none.
platform::Value KNPassport::beginReloginRequest(ErrorBlock block) {
    resetLoginRuntimeMetaData();
    // There is one slot for the block: a relogin begun before the last one was answered replaces
    // the earlier block, which is then not called.
    setBlockAfterRequest(std::move(block));
    platform::Value params = platform::Value::dictionary();
    params.set("sid", loginRuntimeMetaData().sid().value_or(kPassportSid));
    params.set("_json", "true");
    return params;
}

// The CA variant puts the user id and pass token on the request as cookies of the CA URL and sends
// it through the CA wrapper.
void KNPassport::doReloginCAUsingBlock(ErrorBlock block) {
    platform::Value params = beginReloginRequest(std::move(block));
    if (const std::string callback = callbackUrl(); !callback.empty()) params.set("callback", callback);
    const std::string url = caURLWithPath(std::string(kServiceLoginCAPath));
    KNPassportRequest::Cookies cookies;
    auto add = [&](const char* name, const Text& value) {
        // A cookie that cannot be made, for lack of a value for instance, is skipped and the
        // request goes without it.
        if (auto cookie = RYCookieUtil::newHTTPCookieWithUrl(url, std::string(name), value)) {
            cookies.push_back(std::move(*cookie));
        }
    };
    add(kDeviceIdCookie, deviceId());
    add(kSdkVersionCookie, std::string(kSdkVersion));
    add(kUserIdCookie, userId());
    add(kPassTokenCookie, passToken());
    auto request = makeRequestButDontConnectWithURL(url, std::move(params), std::move(cookies),
                                                    std::string(KNPassportRequest::kGET), shared_from_this(), false,
                                                    nullptr);
    if (request) KNPassportCARequest::initWithWithKNPassportRequest(request)->connect();
}

// The ordinary variant sets the device id and SDK version as shared cookies and takes the callback
// from the metadata. loginWithPassword uses it too, with a block of its own.
void KNPassport::doReloginUsingBlock(ErrorBlock block) {
    platform::Value params = beginReloginRequest(std::move(block));
    const RYLoginRuntimeMetaData metadata = loginRuntimeMetaData();
    if (nonEmpty(metadata.callback())) params.set("callback", *metadata.callback());
    setSharedCookiesValue(deviceId(), kDeviceIdCookie);
    setSharedCookiesValue(std::string(kSdkVersion), kSdkVersionCookie);
    requestWithURL(std::string(kServiceLoginPath), std::move(params), {}, std::string(KNPassportRequest::kGET),
                   shared_from_this(), false, nullptr);
}

// --- Login reply ----------------------------------------------------------

void KNPassport::handlePassportLoginRequest(const platform::Value& reply, bool allowUI) {
    if (!isDictionaryWithMembers(reply)) {
        // The caller waits for an outcome: a reply it cannot read ends the flow.
        failWithError(malformedReply("the login reply is not a JSON object"));
        return;
    }
    // Stored before the reply is judged, because a later step such as checkOTPCode needs these
    // fields even when this login fails.
    updateLoginRuntimeMetaData(reply.getString("sid"), reply.getString("qs"), reply.getString("_sign"),
                               reply.getString("callback"));
    auto result = processPassportLoginResponse(reply, allowUI);
    // Success without a service token is reported as a login. An empty result means a page was
    // opened and Pending means the token step is under way; both leave the outcome to a later
    // reply. What remains is a failure.
    if (result && result->code() == KNPassportErrorLoggedInWithoutServiceToken) {
        dispatchPassportDidLoginMessage();
    } else if (result && result->code() != KNPassportErrorPending) {
        failWithError(*result);
    } else {
        platform::log::debug(kLogTag, "login request success, but also having pending request to handle");
    }
}

// Stores the parts of a login reply and decides the next step. It returns nullopt after opening a
// page, Pending after sending the token request, KNPassportErrorLoggedInWithoutServiceToken when
// no token is needed, and another error on failure. Values are saved as they are checked, so a
// failure late in the reply leaves the earlier ones, such as the new pass token, in the session.
std::optional<platform::Error> KNPassport::processPassportLoginResponse(const platform::Value& reply, bool allowUI) {
    // The callback the caller gave before this reply: its host may serve the step.
    const std::string callerCallback = callbackUrl();
    // Replaces the caller's callback, which is why that was read first: the list of allowed hosts
    // below must not take a host from the reply it is meant to check.
    if (auto callback = reply.getString("callback"); nonEmpty(callback)) setCallbackUrl(callback);

    // Both spellings occur; the capitalised one is preferred and an empty one falls back to the
    // other.
    Text location = reply.getString("Location");
    if (!nonEmpty(location)) location = reply.getString("location");
    if (nonEmpty(location)) setServiceTokenUrl(location);

    if (auto encrypted = RYCookieUtil::getSharedCookiesValueForKey(std::string(kCUserIdCookie)); nonEmpty(encrypted)) {
        setCUserId(encrypted);
    }

    const std::string base = strAccountDomain();
    // A demanded security page takes precedence over the location, so no token or user id from
    // such a reply is stored.
    if (auto notification = reply.getString("notificationUrl"); nonEmpty(notification)) {
        setMaskedPhone(reply.getString("phone"));
        // A full URL on the account service is used as it is; otherwise the base is put in front,
        // so "/page" becomes base + "/page".
        std::string fullUrl = notification->rfind(base, 0) == 0 ? *notification : base + *notification;
        // A page that no host can show would never answer and the flow would
        // wait for good: without a page host the flow ends at once as if UI
        // were not allowed (-2005), and a later relogin may try again.
        if (allowUI && platform::WebPageHost::shared()->canShowPages()) {
            // The page gets a weak pointer to the session, and nullopt tells the caller that the
            // flow goes on there.
            showWebViewControllerWithURL(fullUrl, platform::Value(), {}, std::nullopt, weak_from_this());
            return std::nullopt;
        }
        if (allowUI) platform::log::warning(kLogTag, "the login asks for a security page and no page host can show it");
        platform::Value info = platform::Value::dictionary();
        // The error carries the complete URL, so its receiver can show the page.
        info.set(KNPassportErrorNotificationFullUrlKey, std::move(fullUrl));
        return KNPassportMakeError(KNPassportErrorNotificationNeedsUI, std::move(info));
    }

    if (!nonEmpty(location)) return malformedReply("No auth location, password mistakes.");
    std::string tokenUrl = *location;
    // A location that does not begin with "http" is taken as a path of the account service. The
    // completed form is stored again because isUrlForServiceToken compares the request's URL with
    // the stored one.
    if (tokenUrl.rfind("http", 0) != 0) {
        tokenUrl = base + tokenUrl;
        setServiceTokenUrl(tokenUrl);
    }

    // The step carries the login's proof: it is followed only over HTTPS to
    // the account service, the step hosts of the settings or the host the
    // caller named for the step.
    const auto settings = RYPassportSettings::current();
    // A copy of the configured list, extended for this reply only. A base or callback that does
    // not parse adds no host.
    std::vector<std::string> stepDomains = settings->serviceTokenDomains;
    stepDomains.push_back(settings->accountCookieDomain);
    if (auto account = platform::Url::parse(base)) stepDomains.push_back(account->host());
    if (auto callback = platform::Url::parse(callerCallback)) stepDomains.push_back(callback->host());
    if (!KNPassportRequest::isAllowedStepURL(tokenUrl, stepDomains)) {
        return malformedReply("the service-token step names a host that is not allowed");
    }

    Text newPassToken = reply.getString("passToken");
    // Checked after the step's URL, so a reply that names a refused host leaves the old pass token
    // in place.
    if (!nonEmpty(newPassToken)) return malformedReply("No pass token");
    setPassToken(newPassToken);

    Text newUserId = userIdText(reply.find("userId"));
    if (!newUserId) return malformedReply("No user id");
    setUserId(newUserId);
    const platform::Value* nonceValue = reply.find("nonce");
    // A reply without a nonce counts as nonce 0.
    setNonce(nonceValue ? KNPassportURLConnectionAndDelegate::integerValue(*nonceValue) : 0);
    setSSecurity(reply.getString("ssecurity"));

    // Sessions of the passport's own sid end here, with the pass token and user id already saved.
    if (!needFetchServiceToken()) return KNPassportMakeError(KNPassportErrorLoggedInWithoutServiceToken);

    // Named with a trailing underscore because `signed` is a C++ keyword.
    platform::Value signed_ = platform::Value::dictionary();
    signed_.set("nonce", std::to_string(nonce()));
    Text clientSign = generateSignatureWithMethod(std::nullopt, std::nullopt, signed_);
    if (!nonEmpty(clientSign)) return malformedReply("failed to get client sign");

    // The marker changes the URL, so the stored copy has to change with it for the reply to be
    // recognised.
    if (userIdNeedEncrypt()) {
        tokenUrl = platform::url::appendQuery(tokenUrl, "_userIdNeedEncrypt=true");
        setServiceTokenUrl(tokenUrl);
    }

    platform::Value params = platform::Value::dictionary();
    params.set("clientSign", *clientSign);
    // Has to run before the request connects: it notes the tokens held now, and tokenFromStep
    // later compares against them.
    beginTokenStep(tokenUrl);
    KNPassportRequest::requestWithParams(std::move(params), std::string(KNPassportRequest::kGET), {},
                                         shared_from_this(), tokenUrl)
        ->connect();
    // Tells handlePassportLoginRequest that the outcome comes with the reply to this request.
    return KNPassportMakeError(KNPassportErrorPending);
}

bool KNPassport::needFetchServiceToken() const {
    Text current = sid();
    return nonEmpty(current) && *current != kPassportSid;
}

// Compares beginnings, so a URL still matches after query parameters were appended to it. The
// callback and the stored token URL are both accepted.
bool KNPassport::isUrlForServiceToken(const Text& url) const {
    if (!url) return false;
    const std::string callback = callbackUrl();
    // The empty callback has to be excluded, since an empty text is a prefix of every URL.
    if (!callback.empty() && url->rfind(callback, 0) == 0) return true;
    const Text tokenUrl = serviceTokenUrl();
    return nonEmpty(tokenUrl) && url->rfind(*tokenUrl, 0) == 0;
}

std::optional<platform::Date> KNPassport::dateFromString(const Text& text) {
    // Built once at the first call and then reused. Missing text and text in another layout both
    // give nullopt.
    static const platform::DateFormatter formatter(kDateFormat, kDateLocale);
    if (!text) return std::nullopt;
    auto parsed = formatter.parse(*text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// --- Replies --------------------------------------------------------------

void KNPassport::requestLoading(const std::shared_ptr<KNPassportRequest>&) {
    platform::log::debug(kLogTag, "request start loading");
}

// Looks at the status and headers, before the body is routed. A status of 400 or more is reported
// here, and failedByStatus keeps requestDidLoad and requestDidFailWithError from reporting it a
// second time.
void KNPassport::requestDidReceiveResponse(const std::shared_ptr<KNPassportRequest>& request,
                                           const platform::HttpResponse& response) {
    if (response.statusCode >= 400) {
        // The flow ends here; the body of this reply is not routed.
        failWithError(KNPassportMakeError(response.statusCode));
        return;
    }
    // Cookies and the server date are taken from the token step alone; other replies leave them
    // untouched.
    if (!request || !isUrlForServiceToken(request->url())) return;
    // The response's own URL is preferred, as it names where the answer came from; the request's
    // URL is used when that is empty.
    auto answered = platform::Url::parse(response.url.empty() ? request->url().value_or("") : response.url);
    if (answered) {
        for (const auto& field : response.headers.values("Set-Cookie")) {
            auto cookie = platform::CookieStore::parseSetCookie(field, *answered);
            if (!cookie) continue;
            // The token is put into the session at once and also noted as set by this step. If it
            // turns out to be the old one or empty, tokenFromStep puts the earlier token back.
            if (cookie->name == kServiceTokenCookie) {
                setServiceToken(cookie->value);
                std::lock_guard lock(mutex_);
                tokenSetByStep_ = cookie->value;
            } else if (cookie->name == kCUserIdCookie && !cookie->value.empty()) {
                setCUserId(cookie->value);
            }
        }
    }
    // A Date header that does not parse clears the stored server date; a missing header leaves it
    // alone.
    if (auto date = response.headers.value("Date")) setServerDate(dateFromString(date));
}

// Routes a loaded reply by its URL. The fixed paths of the login are tested before the token step,
// whose URL is known only from the reply or the callback. A URL that fits nowhere ends the flow
// with an error.
void KNPassport::requestDidLoad(const std::shared_ptr<KNPassportRequest>& request, const platform::Value& reply) {
    if (failedByStatus(request)) return;
    const std::string path = pathOf(request);
    if (endsWith(path, kServiceLoginPath) || endsWith(path, kServiceLoginCAPath)) {
        if (auto block = blockAfterRequest()) {
            // Hands the reply to the block as a Pending error. An unreadable reply is passed on as
            // null, which handlePassportLoginRequest then reports as malformed.
            block(KNPassportMakeError(KNPassportErrorPending,
                                      isDictionaryWithMembers(reply) ? reply : platform::Value()));
        }
        return;
    }
    if (isLoginReplyPath(path)) {
        // Pages are allowed for these replies, whereas a relogin asks allowUIDuringReLogin.
        handlePassportLoginRequest(reply, true);
        return;
    }
    if (request && isUrlForServiceToken(request->url())) {
        // Only a token this step handed out ends the relogin well: a step that
        // leaves the old (expired) token in place failed, or every request
        // would meet 401, relogin and "succeed" again with the same token.
        if (Text fresh = tokenFromStep(request)) {
            // The token may have come from the cookie store and not from this reply's headers, so
            // it is set here in both cases.
            setServiceToken(fresh);
            dispatchPassportDidLoginMessage();
        } else {
            // The reply is attached when it is a non-empty object, so the receiver can see what
            // the service said instead of handing out a token.
            failWithError(KNPassportMakeError(KNPassportErrorNoServiceToken,
                                              isDictionaryWithMembers(reply) ? reply : platform::Value()));
        }
        return;
    }
    if (endsWith(path, kSendPhoneTicketPath)) {
        dispatchPassportDidSendPhoneTicketMessage();
        return;
    }
    if (endsWith(path, kVerifyPhonePath)) {
        Text location = reply.getString("location");
        // The method tells two stages apart: the POST that submits the ticket is answered with a
        // location to follow, and the GET that follows it ends the check.
        if (request->httpMethod() == std::string(KNPassportRequest::kGET)) {
            // A verified phone is also reported through passportFailedWithError, with its own
            // code, so a delegate has to look at the code.
            failWithError(nonEmpty(location) ? KNPassportMakeError(KNPassportErrorPhoneVerified)
                                             : malformedReply("Verify no location"));
        } else if (nonEmpty(location)) {
            requestWithURL(*location + "&_json=true", platform::Value(), {}, std::string(KNPassportRequest::kGET),
                           shared_from_this(), false, nullptr);
        } else {
            failWithError(malformedReply("Verify no location"));
        }
        return;
    }
    failWithError(KNPassportMakeError(KNPassportErrorUnexpectedURL));
}

// Routes failures like requestDidLoad does replies. Some of them are steps of the flow and not its
// end: the error's user info can hold login fields or the next URL to visit.
void KNPassport::requestDidFailWithError(const std::shared_ptr<KNPassportRequest>& request,
                                         const platform::Error& error) {
    if (failedByStatus(request)) return;
    const std::string path = pathOf(request);
    if (endsWith(path, kServiceLoginPath) || endsWith(path, kServiceLoginCAPath)) {
        // The block decides what the failure means: a relogin reports it, while a password login
        // takes the demand to log in as its cue to post the password.
        if (auto block = blockAfterRequest()) block(error);
        return;
    }
    if (endsWith(path, kServiceLoginAuth2Path) || endsWith(path, kServiceLoginAuth2CAPath) ||
        endsWith(path, kLoginStep2Path)) {
        const platform::Value& info = error.userInfo();
        // Kept before the error is reported, so that a next attempt or a code entry uses the
        // fields of the latest reply.
        updateLoginRuntimeMetaData(info.getString("sid"), info.getString("qs"), info.getString("_sign"),
                                   info.getString("callback"));
        // Handled before the CA fallback, so a captcha demand goes to the delegate with its image
        // and does not start an ordinary login.
        if (error.domain() == KNPassportErrorDomain && error.code() == KNPassportErrorServerNeedCaptcha) {
            failWithError(errorWithCaptchaImage(error));
            return;
        }
        // A failed CA login is passed to the callback set by loginWithPasswordCA, which tries the
        // ordinary login. The delegate hears nothing yet, as that attempt brings its own outcome.
        if (endsWith(path, kServiceLoginAuth2CAPath) && error.code() != KNPassportErrorServerNeedLogin) {
            if (auto hook = caLoginFailCallback()) {
                hook(error);
                return;
            }
        }
        failWithError(error);
        return;
    }
    // These checks answer with the address of the next step inside an error: /auth/service under
    // "url", the two below under "location".
    if (endsWith(path, kAuthServicePath)) {
        followVerifyUrl(error.userInfo(), "url", "Verify no url");
        return;
    }
    if (endsWith(path, kAuthCheckPath) || endsWith(path, kVerifyPhonePath)) {
        followVerifyUrl(error.userInfo(), "location", "Verify no location");
        return;
    }
    failWithError(error);
}

// Remembers the session's token and the one in the cookie store, and forgets what an earlier step
// set. Both are read before locking, so the lock covers just the three assignments.
void KNPassport::beginTokenStep(const std::string& tokenUrl) {
    Text stored = RYCookieUtil::getSharedCookiesValueForKey(std::string(kServiceTokenCookie), tokenUrl);
    Text held = serviceToken();
    std::lock_guard lock(mutex_);
    tokenBeforeStep_ = std::move(held);
    storedTokenBeforeStep_ = std::move(stored);
    tokenSetByStep_.reset();
}

// Finds the token the step handed out, or nullopt if there is none. With "A" held before, a reply
// setting "B" gives "B"; a reply setting "A" again, or none with the store unchanged, gives
// nullopt.
KNPassport::Text KNPassport::tokenFromStep(const std::shared_ptr<KNPassportRequest>& request) {
    Text fromReply;
    Text before;
    Text storedBefore;
    {
        // The three values are copied under one lock so that they belong to the same step; the
        // store is asked after it is released.
        std::lock_guard lock(mutex_);
        fromReply = tokenSetByStep_;
        before = tokenBeforeStep_;
        storedBefore = storedTokenBeforeStep_;
    }
    Text fresh = fromReply;
    if (!nonEmpty(fresh)) {
        // Set on the way (a redirect): the store holds a value it did not hold before.
        Text stored = RYCookieUtil::getSharedCookiesValueForKey(std::string(kServiceTokenCookie), request->url());
        // A stored value equal to the earlier one proves nothing, since it may be the expired
        // token.
        if (stored != storedBefore) fresh = std::move(stored);
    }
    // The second test catches a step that repeats the held token, whether it came by header or
    // from the store.
    if (!nonEmpty(fresh) || fresh == before) {
        // Nothing new: the session goes on holding what it held.
        setServiceToken(before);
        return std::nullopt;
    }
    return fresh;
}

// Replies are handled in their parsed form by requestDidLoad, so the raw bytes are ignored.
void KNPassport::requestDidLoadRawResponse(const std::shared_ptr<KNPassportRequest>&, const platform::Bytes&) {}

// Continues a verification at the address found under `key`. Without one the flow ends as
// malformed, with missingLine in the log.
void KNPassport::followVerifyUrl(const platform::Value& info, const char* key, const char* missingLine) {
    Text next = info.getString(key);
    if (!nonEmpty(next)) {
        failWithError(malformedReply(missingLine));
        return;
    }
    requestWithURL(*next + "&_json=true", platform::Value(), {}, std::string(KNPassportRequest::kGET),
                   shared_from_this(), false, nullptr);
}

// --- Delegate dispatch ----------------------------------------------------

KNPassport::ErrorBlock KNPassport::blockAfterRequest() const {
    // Returns a copy, so the caller runs the block after the lock is released. A block run under
    // the lock could start a request that calls setBlockAfterRequest and would wait for the same
    // mutex.
    std::lock_guard lock(mutex_);
    return blockAfterRequest_;
}

void KNPassport::setBlockAfterRequest(ErrorBlock block) {
    std::lock_guard lock(mutex_);
    blockAfterRequest_ = std::move(block);
}

// Common way to the session delegate: on its queue, or on the main queue if none is set. Without a
// delegate nothing is queued and the message is dropped.
void KNPassport::deliver(std::function<void(RYSessionDelegate&, const std::shared_ptr<KNPassport>&)> message) {
    if (!sessionDelegate()) return;
    auto queue = delegateQueue();
    if (!queue) queue = platform::DispatchQueue::main();
    // The queued work keeps the session alive and asks for the delegate again, because it may have
    // been removed or replaced in the meantime.
    queue->async([self = shared_from_this(), message = std::move(message)] {
        if (auto delegate = self->sessionDelegate()) message(*delegate, self);
    });
}

void KNPassport::failWithError(const platform::Error& error) {
    // The error is copied into the message, since the reference may be gone by the time the queue
    // runs it.
    deliver([error](RYSessionDelegate& delegate, const std::shared_ptr<KNPassport>& self) {
        delegate.passportFailedWithError(self, error);
    });
}

void KNPassport::dispatchPassportDidLoginMessage() {
    deliver([](RYSessionDelegate& delegate, const std::shared_ptr<KNPassport>& self) {
        delegate.passportDidLogin(self);
    });
}

void KNPassport::dispatchPassportWillShowWebviewMessage() {
    deliver([](RYSessionDelegate& delegate, const std::shared_ptr<KNPassport>&) { delegate.passportWillShowWebView(); });
}

void KNPassport::dispatchPassportDidSendPhoneTicketMessage() {
    deliver([](RYSessionDelegate& delegate, const std::shared_ptr<KNPassport>& self) {
        delegate.passportDidSendPhoneTicket(self);
    });
}

// Does not go through deliver, because the request delegate has to hear of the expiry even when
// the session has no delegate. reLoginUsing passes null, as no request is involved there.
void KNPassport::notifyTokenExpired(std::shared_ptr<KNPassportRequestDelegate> requestDelegate) {
    platform::Value info = platform::Value::dictionary();
    info.set(platform::Error::kLocalizedDescriptionKey, KNPassportTokenExpiredDescription);
    platform::Error error = KNPassportMakeError(KNPassportErrorTokenExpired, std::move(info));
    // The session as its own request delegate hears the expiry once, as
    // passSessionInvalidOrExpired, and not a second time as a failure.
    if (requestDelegate.get() == static_cast<KNPassportRequestDelegate*>(this)) requestDelegate.reset();
    auto queue = delegateQueue();
    if (!queue) queue = platform::DispatchQueue::main();
    // Both calls are made in one block, so the session delegate hears of the expiry before the
    // request's delegate does. The latter gets a null request and has to cope with it.
    queue->async([self = shared_from_this(), error, requestDelegate = std::move(requestDelegate)] {
        if (auto delegate = self->sessionDelegate()) delegate->passportPassSessionInvalidOrExpired(self, error);
        if (requestDelegate) requestDelegate->requestDidFailWithError(nullptr, error);
    });
}
