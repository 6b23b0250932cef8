#pragma once

#include <memory>

#include "platform/Error.h"

class KNPassport;

// The session delegate: every method is optional. Messages arrive on the
// session's delegate queue, or on the main queue when it has none.
class RYSessionDelegate {
public:
    virtual ~RYSessionDelegate() = default;

    // A login, relogin or web login finished; the session holds its tokens.
    virtual void passportDidLogin(const std::shared_ptr<KNPassport>& passport) {}
    // A flow ended without a session.
    virtual void passportFailedWithError(const std::shared_ptr<KNPassport>& passport,
                                         const platform::Error& error) {}
    // There is no usable pass token or session (code -103).
    virtual void passportPassSessionInvalidOrExpired(const std::shared_ptr<KNPassport>& passport,
                                                     const platform::Error& error) {}
    // The service sent the phone ticket.
    virtual void passportDidSendPhoneTicket(const std::shared_ptr<KNPassport>& passport) {}
    // A web login page is about to be shown.
    virtual void passportWillShowWebView() {}
};
