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

// Whether a failed login or relogin was a refusal of the session by the
// account service (a server code such as 70016, a 4xx status, no token
// handed out) rather than a failure to reach it or to read its reply (a
// connection or time-out error, a 5xx status, 408 or 429, a reply that
// can't be read). Only a refusal means the stored session is no good.
inline bool KNPassportErrorRefusesSession(const platform::Error& error) {
    if (error.domain() != KNPassportErrorDomain) return false;
    const std::int64_t code = error.code();
    if (code == KNPassportErrorMalformedReply) return false;
    if (code >= 500 && code <= 599) return false;
    if (code == 408 || code == 429) return false;
    return true;
}

// An error of the kit's domain.
inline platform::Error KNPassportMakeError(std::int64_t code, platform::Value userInfo = {}) {
    return platform::Error(KNPassportErrorDomain, code, std::move(userInfo));
}
