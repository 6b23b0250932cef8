#pragma once

#include <memory>

#include "platform/Error.h"

class QZAccount;

// The session manager's delegate; every method is optional. Messages arrive
// on the main thread.
class QZPassportDelegate {
public:
    virtual ~QZPassportDelegate() = default;

    // A login switched the current account.
    virtual void accountDidLogin(const std::shared_ptr<QZAccount>& account) {}
    // A logout finished.
    virtual void accountDidLogout(const std::shared_ptr<QZAccount>& account) {}
    // A stored account cannot be relogged in, or the session is invalid or expired.
    virtual void accountInvalidWithError(const std::shared_ptr<QZAccount>& account,
                                         const platform::Error& error) {}
    // A login other than the silent relogin after a 401 failed.
    virtual void accountLoginFailedWithError(const std::shared_ptr<QZAccount>& account,
                                             const platform::Error& error) {}
    // The push unbind before a logout, switch or delete failed.
    virtual void accountUnbindFailedWithError(const platform::Error& error) {}
    // The account kit is about to show its web page during a login.
    virtual void accountWillLoadWebview() {}
};
