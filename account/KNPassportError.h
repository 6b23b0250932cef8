#pragma once

#include <cstdint>

#include "platform/Error.h"
#include "platform/Value.h"

// The account kit's error domain and its own codes. Other codes of the
// domain are a server's "code" (the reply as user info) or an HTTP status of
// 400 or more.
inline constexpr const char* KNPassportErrorDomain = "KNPassportErrorDomain";

enum KNPassportErrorCode : std::int64_t {
    // Internal: the login reply was accepted and the service-token request is
    // under way; also carries a successful login-page reply to the step's
    // continuation. Never delivered to a delegate.
    KNPassportErrorPending = 0,
    // Logged in to the account service itself: no service token to fetch.
    KNPassportErrorLoggedInWithoutServiceToken = 1,
    // The phone was verified.
    KNPassportErrorPhoneVerified = 2,
    // Bad argument: empty password or one-time code, missing first-step data,
    // empty web URL, web outcome without user id or pass token cookies.
    KNPassportErrorBadArgument = -100,
    // The service-token step ended without a service token.
    KNPassportErrorNoServiceToken = -102,
    // No pass token for a relogin, or no valid session for a session request.
    KNPassportErrorTokenExpired = -103,
    // No encrypted-channel token.
    KNPassportErrorNoCAToken = -105,
    // A reply arrived for a URL that no flow expects.
    KNPassportErrorUnexpectedURL = -2000,
    // Web-page outcomes.
    KNPassportErrorWebNeedRelogin = -2001,
    KNPassportErrorWebNoUserId = -2002,
    KNPassportErrorWebNoPassToken = -2003,
    KNPassportErrorWebCancelled = -2004,
    // The login reply asks for the security-notification page and UI is not allowed.
    KNPassportErrorNotificationNeedsUI = -2005,
    // The encrypted channel is disabled for a while; or a service's 401.
    KNPassportErrorUnauthorized = 401,
    // Malformed login or verify reply.
    KNPassportErrorMalformedReply = 10003,
    // Server codes the kit reacts to.
    KNPassportErrorServerNeedLogin = 70016,
    KNPassportErrorServerNeedCaptcha = 87001,
};

// User-info keys the kit uses with its errors.
inline constexpr const char* KNPassportErrorNotificationFullUrlKey = "notificationFullUrl";
inline constexpr const char* KNPassportErrorCaptchaImageKey = "captImage";
inline constexpr const char* KNPassportErrorCaptchaImageFormatKey = "captImageFormat";
inline constexpr const char* KNPassportErrorCaptchaUrlKey = "captchaUrl";
inline constexpr const char* KNPassportTokenExpiredDescription = "Token expired";

// Whether a failed login or relogin was the account service's own refusal of
// the session: its code 70016 (a login with credentials is needed), or
// another non-zero code of a reply the service wrote (the reply, carrying
// that code, is the error's user info). Anything else is not a refusal: a
// connection or time-out error, a bare HTTP status (a proxy's 407, a
// firewall's 403, a misrouted 404, a busy 5xx), a reply that can't be read,
// a token step without a token, a page that can't be shown. Only a refusal
// means the stored session is no good.
inline bool KNPassportErrorRefusesSession(const platform::Error& error) {
    if (error.domain() != KNPassportErrorDomain) return false;
    const std::int64_t code = error.code();
    if (code == 70016) return true;
    if (code == 0) return false;
    const platform::Value& reply = error.userInfo();
    const platform::Value* replyCode = reply.isDictionary() ? reply.find("code") : nullptr;
    if (!replyCode) return false;
    // The reply's code as the kit reads it: a number, or the text of one.
    return replyCode->integerValue() == code;
}

// An error of the kit's domain.
inline platform::Error KNPassportMakeError(std::int64_t code, platform::Value userInfo = {}) {
    return platform::Error(KNPassportErrorDomain, code, std::move(userInfo));
}
