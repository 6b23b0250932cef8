/*
 * Wraps an ordinary account request so that it can travel over plain HTTP with its private values
 * sealed under a channel token. The request object obtains a token, builds a second request from
 * sealed copies of the original's parameters and cookies, and attaches a connection object that
 * borrows the original's delegate. That connection opens the reply, or turns a failure into an
 * error, and passes through one closing routine that also releases the request. A 401 asking for a
 * new token leads back to the start for a single further attempt. The original request is only
 * read, so both attempts start from the same plain values.
 */
#include "account/KNPassportCARequest.h"

#include <string>
#include <utility>

#include "account/KNPassportCAToken.h"
#include "account/KNPassportError.h"
#include "account/KNPassportRequest.h"
#include "account/KNPassportRequestDelegate.h"
#include "account/KNPassportRequestMemoryHolder.h"
#include "account/NSString+Vaultic.h"
#include "account/RYCookieUtil.h"
#include "account/RYNonceUtil.h"
#include "platform/CookieStore.h"
#include "platform/Log.h"
#include "platform/Url.h"

namespace {

constexpr const char* kLogTag = "account";

// Carries the same error code as a missing token, so a delegate can treat both cases alike; only
// the description tells them apart.
platform::Error noUsableToken(const char* why) {
    platform::Value info = platform::Value::dictionary();
    info.set(platform::Error::kLocalizedDescriptionKey, why);
    return KNPassportMakeError(KNPassportErrorNoCAToken, std::move(info));
}

}  // namespace

// --- Request --------------------------------------------------------------------

std::shared_ptr<KNPassportCARequest> KNPassportCARequest::initWithWithKNPassportRequest(
    std::shared_ptr<KNPassportRequest> request) {
    // The object must be owned by a shared_ptr, because connect() and both sending paths call
    // shared_from_this(), which throws on an instance that has no such owner.
    return std::make_shared<KNPassportCARequest>(std::move(request));
}

// rfind with position 0 can match only at the first character, so this is a prefix test: "_nonce"
// gives 0 and stays plain, "uid" and "my_id" are sealed. An absent name is left plain, an empty
// one counts as sealable.
bool KNPassportCARequest::shouldEncryptThisParam(const Text& name) { return name && name->rfind('_', 0) != 0; }

bool KNPassportCARequest::shouldEncryptThisCookie(const Text& name) {
    if (!name) return false;
    // Two underscores are needed here, unlike for parameters: a cookie named "_id" is sealed,
    // while "__id" is passed on as it is.
    if (name->rfind("__", 0) == 0) return false;
    return *name != kTokenCookie && *name != "deviceId" && *name != "sdkVersion";
}

void KNPassportCARequest::connect() {
    if (!originalRequest_) return;
    if (originalRequest_->isHTTPS()) {
        // The channel runs over plain HTTP only: an HTTPS request is a caller's
        // mistake, reported as an error rather than ending the program.
        platform::log::error(kLogTag, kHttpsRefused);
        platform::Value info = platform::Value::dictionary();
        info.set(platform::Error::kLocalizedDescriptionKey, kHttpsRefused);
        failWithoutSending(KNPassportMakeError(KNPassportErrorBadArgument, std::move(info)));
        return;
    }
    auto self = shared_from_this();
    // The connection refers back to this request only weakly, so this registration keeps it alive
    // until end() removes it. A retry registers it again.
    KNPassportRequestMemoryHolder::addKNPassportCARequest(self);
    KNPassportCATokenManager::sharedInstance()->getPassportCAToken(
        [self](const std::shared_ptr<KNPassportCAToken>& token, const std::optional<platform::Error>& error) {
            self->sendWithToken(token, error);
        });
}

void KNPassportCARequest::reconnectDueTo401() {
    // Must come before connect(): sendWithToken() copies the flag into the new connection. With it
    // cleared, a second 401 is handled as a plain error status, which stops the two from retrying
    // for ever.
    setShouldHandleCA401(false);
    connect();
}

void KNPassportCARequest::failWithoutSending(platform::Error error) {
    // Goes through a connection object even though nothing is sent, because that is where the
    // original's delegate is looked up. No security is passed, as there is no reply to open.
    auto holder = KNPassportCAConnectionHolder::initWithCARequest(shared_from_this(), std::nullopt, false);
    holder->setRequest(originalRequest_);
    holder->failWithoutConnecting(std::move(error));
}

void KNPassportCARequest::sendWithToken(const std::shared_ptr<KNPassportCAToken>& token,
                                        const std::optional<platform::Error>& error) {
    if (error) {
        failWithoutSending(*error);
        return;
    }
    if (!token || !token->isLegal()) {
        failWithoutSending(KNPassportMakeError(KNPassportErrorNoCAToken));
        return;
    }
    const std::string& security = token->security();
    const std::string url = originalRequest_->url().value_or("");
    const auto method = originalRequest_->httpMethod();

    // Sealed values go into a new dictionary and never back into the original. A retry would
    // otherwise seal ciphertext a second time under the new token.
    platform::Value original = originalRequest_->params();
    platform::Value params = platform::Value::dictionary();
    if (const platform::Dictionary* dict = original.asDictionary()) {
        for (const auto& [key, value] : *dict) {
            if (!shouldEncryptThisParam(key)) {
                params.set(key, value);
                continue;
            }
            // The cipher takes text, so a value of another type is turned into text first.
            // Parameters left plain above keep their own type.
            auto sealed = Vaultic::AES128RandomIVEncryptWithKey(KNPassportRequest::signatureValueText(value), security);
            if (!sealed) {
                // Nothing that should be encrypted goes out in the clear: the
                // token is unusable, so it goes and the request fails.
                KNPassportCATokenManager::sharedInstance()->invalidateAllCAToken();
                failWithoutSending(noUsableToken("the channel security is not a usable key"));
                return;
            }
            params.set(key, platform::Value(std::move(*sealed)));
        }
    }
    // Set after the loop, so it replaces a "_nonce" supplied by the caller, and before signing, so
    // the signature covers it.
    params.set(kNonceKey, RYNonceUtil::generateNonce());

    platform::HttpHeaders headers = originalRequest_->httpHeaders();
    headers.set(kTagHeader, kTagValue);

    KNPassportRequest::Cookies cookies;
    for (const auto& cookie : originalRequest_->httpCookies()) {
        if (!shouldEncryptThisCookie(cookie.name)) {
            cookies.push_back(cookie);
            continue;
        }
        auto sealed = Vaultic::AES128RandomIVEncryptWithKey(cookie.value, security);
        auto copy = sealed ? RYCookieUtil::copyCookie(cookie, *sealed) : std::nullopt;
        // A failed seal and a failed cookie copy end the same way: the request is dropped whole
        // rather than sent with one cookie missing or readable.
        if (!copy) {
            KNPassportCATokenManager::sharedInstance()->invalidateAllCAToken();
            failWithoutSending(noUsableToken("the channel security is not a usable key"));
            return;
        }
        cookies.push_back(std::move(*copy));
    }
    if (auto tokenCookie = RYCookieUtil::newHTTPCookieWithUrl(url, std::string(kTokenCookie), token->token())) {
        cookies.push_back(std::move(*tokenCookie));
    }

    // Signs the parameters as they will be sent, sealed values and nonce included, so this has to
    // follow every other change to them. The signature itself is added afterwards and is not part
    // of its own input.
    const auto sign = KNPassportRequest::generateSignatureWithMethod(method, url, params, security);
    if (sign) params.set(kSignKey, *sign);

    auto holder = KNPassportCAConnectionHolder::initWithCARequest(shared_from_this(), security, shouldHandleCA401());
    KNPassportRequest::initWithWithParams(std::move(params), method, std::move(cookies), holder, url,
                                          std::move(headers))
        ->connect();
}

// --- Connection -----------------------------------------------------------------

KNPassportCAConnectionHolder::KNPassportCAConnectionHolder(std::shared_ptr<KNPassportRequestDelegate> delegate,
                                                           const std::shared_ptr<KNPassportCARequest>& caRequest,
                                                           Text security, bool shouldHandle401)
    : KNPassportURLConnectionAndDelegate(std::move(delegate)),
      shouldHandleCA401_(shouldHandle401),
      security_(std::move(security)),
      caRequest_(caRequest) {}

std::shared_ptr<KNPassportCAConnectionHolder> KNPassportCAConnectionHolder::initWithCARequest(
    const std::shared_ptr<KNPassportCARequest>& caRequest, Text security, bool shouldHandle401) {
    // The delegate is taken from the original request's connection, so the caller hears the result
    // without knowing that a second request was made. It stays null when the original has no
    // connection.
    std::shared_ptr<KNPassportRequestDelegate> delegate;
    if (caRequest && caRequest->originalRequest()) {
        if (auto holder = caRequest->originalRequest()->connectionAndDelegate()) delegate = holder->delegate();
    }
    // The constructor is protected, which rules out make_shared here.
    return std::shared_ptr<KNPassportCAConnectionHolder>(
        new KNPassportCAConnectionHolder(std::move(delegate), caRequest, std::move(security), shouldHandle401));
}

void KNPassportCAConnectionHolder::end(const std::optional<platform::Error>& error) {
    // exchange returns the earlier value, so only the first caller gets past this line, even if
    // two callbacks arrive together.
    if (ended_.exchange(true)) return;
    // Locked before the callbacks run, so the request can't be destroyed while its delegate is
    // being told or before it is unregistered.
    auto keep = caRequest();
    if (error) failedWithError(*error);
    didConnectionFinish();
    if (keep) KNPassportRequestMemoryHolder::removeKNPassportCARequest(keep);
}

void KNPassportCAConnectionHolder::handleCA401(const platform::HttpResponse& response) {
    const auto value = response.headers.value(kAuthenticateHeader);
    auto manager = KNPassportCATokenManager::sharedInstance();
    // Both header values are compared whole. A prefix test would confuse them, since
    // "passportCA-Disabled" begins with "passportCA". An absent header equals neither and falls
    // through to the last case.
    if (value == std::string(kDisabledValue)) {
        std::int64_t seconds = 0;
        // A missing header, or text that yields no integer, is reported to the manager as 0
        // seconds.
        if (auto text = response.headers.value(kDisableSecondsHeader)) seconds = platform::Value(*text).integerValue().value_or(0);
        manager->onCADisabledForSeconds(seconds);
        end(KNPassportMakeError(KNPassportErrorUnauthorized));
        return;
    }
    if (value == std::string(kNewTokenValue)) {
        // The refused token has to go before the retry asks for one, or the stored token could be
        // handed out again. end() also has to precede the retry, because it unregisters the
        // request that connect() registers anew.
        manager->invalidateAllCAToken();
        auto request = caRequest();
        // This connection says nothing more: the request sent again reports
        // the one outcome.
        end(std::nullopt);
        if (request) request->reconnectDueTo401();
        return;
    }
    // A 401 that is none of the channel's is a refusal like any other status.
    end(KNPassportMakeError(KNPassportErrorUnauthorized));
}

void KNPassportCAConnectionHolder::connectionDidReceiveResponse(const platform::HttpResponse& response) {
    if (ended_) return;
    if (response.statusCode == 401 && shouldHandleCA401_) {
        handleCA401(response);
        return;
    }
    // Also takes the 401 of a second attempt. The status itself becomes the error code, so a 503
    // reaches the delegate as 503. The reply is not kept, so its cookies are never stored.
    if (response.statusCode >= 400) {
        end(KNPassportMakeError(response.statusCode));
        return;
    }
    {
        std::lock_guard lock(replyMutex_);
        reply_ = response;
    }
    KNPassportURLConnectionAndDelegate::connectionDidReceiveResponse(response);
}

void KNPassportCAConnectionHolder::storeReplyCookies() {
    std::optional<platform::HttpResponse> reply;
    {
        // Copied out under the lock so that parsing and storing run without holding it.
        std::lock_guard lock(replyMutex_);
        reply = reply_;
    }
    auto owner = request();
    // Prefers the address the reply came from and falls back to the request's own. If neither
    // parses, no cookie is stored, since each is parsed against this address.
    auto url = platform::Url::parse(reply && !reply->url.empty() ? reply->url : owner ? owner->url().value_or("") : "");
    if (!reply || !url) return;
    for (const auto& cookie : openReplyCookies(*reply, *url, security_.value_or(""))) {
        RYCookieUtil::saveSharedCookie(cookie);
    }
}

std::vector<platform::HttpCookie> KNPassportCAConnectionHolder::openReplyCookies(const platform::HttpResponse& reply,
                                                                                 const platform::Url& url,
                                                                                 const std::string& key) {
    std::vector<platform::HttpCookie> cookies;
    for (const auto& field : reply.headers.values("Set-Cookie")) {
        auto cookie = platform::CookieStore::parseSetCookie(field, url);
        // A field that can't be parsed is skipped alone; the cookies after it are still read.
        if (!cookie) continue;
        if (auto plain = Vaultic::AES128RandomIVDecryptWithKey(cookie->value, key)) {
            // The opened value never goes back over the plain channel: it is
            // kept for HTTPS requests only.
            cookie->value = *plain;
            cookie->secure = true;
        }
        cookies.push_back(std::move(*cookie));
    }
    return cookies;
}

platform::Bytes KNPassportCAConnectionHolder::openReplyBody(const platform::Bytes& sealed, const std::string& key) {
    platform::Bytes body;
    // An empty result can mean either an empty plaintext or a body that did not open; callers
    // can't tell which.
    if (auto plain = Vaultic::AES128RandomIVDecryptWithKey(std::string(sealed.begin(), sealed.end()), key)) {
        body.assign(plain->begin(), plain->end());
    }
    return body;
}

void KNPassportCAConnectionHolder::connectionDidReceiveData(const platform::Bytes& data) {
    // Drops data that arrives after the outcome is settled, such as the body of a refused reply.
    if (ended_) return;
    KNPassportURLConnectionAndDelegate::connectionDidReceiveData(data);
}

void KNPassportCAConnectionHolder::connectionDidFinishLoading() {
    if (ended_) return;
    // The pieces are gathered still sealed and opened once as a whole, here at the end.
    const platform::Bytes body = openReplyBody(responseData(), security_.value_or(""));
    // Only the cookies of this reply are opened (the store's others never
    // came through the channel), and their plain values are marked for HTTPS
    // only, so the plain channel never sends a value it received sealed.
    storeReplyCookies();
    auto owner = request();
    // Given the opened body, where responseData() still holds the sealed bytes. It runs after the
    // cookies are stored, so code called from here finds them in place, and before end(), which
    // closes the connection.
    handleResponseData(body);
    end(std::nullopt);
}

void KNPassportCAConnectionHolder::connectionDidFailWithError(const platform::Error& error) {
    // A transport failure that follows a settled outcome is ignored, so the delegate does not hear
    // a second error.
    if (ended_) return;
    end(error);
}
