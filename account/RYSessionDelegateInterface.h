/*
 * Allows a session to be observed with lambdas in place of a subclass of RYSessionDelegate. The
 * factory is the only place that fills the blocks, and the class offers no way to change them
 * later. An adapter made by the default constructor is valid too and ignores every message.
 */
#pragma once

#include <functional>
#include <memory>

#include "account/RYSessionDelegate.h"

// A session delegate made of blocks: each message calls its block when one
// was given and does nothing otherwise. The blocks run on the thread of the
// message.
class RYSessionDelegateInterface : public RYSessionDelegate {
public:
    using SessionBlock = std::function<void(const std::shared_ptr<KNPassport>&)>;
    using SessionErrorBlock =
        std::function<void(const std::shared_ptr<KNPassport>&, const platform::Error&)>;
    using VoidBlock = std::function<void()>;

    // The second and third blocks have the same type, so swapping the general failure with the
    // expired session compiles without complaint. Check their order at each call.
    static std::shared_ptr<RYSessionDelegateInterface> initWithDidLoginBlock(
        SessionBlock didLoginBlock, SessionErrorBlock failedWithErrorBlock,
        SessionErrorBlock sessionInvalidOrExpiredBlock, SessionBlock didSendPhoneTicketBlock,
        VoidBlock willShowWebViewBlock);

    // The references point into the adapter and end with it. Test a block before calling it, as it
    // may be empty.
    const SessionBlock& didLoginBlock() const { return didLoginBlock_; }
    const SessionErrorBlock& failedWithErrorBlock() const { return failedWithErrorBlock_; }
    const SessionErrorBlock& sessionInvalidOrExpiredBlock() const { return sessionInvalidOrExpiredBlock_; }
    const SessionBlock& didSendPhoneTicketBlock() const { return didSendPhoneTicketBlock_; }
    const VoidBlock& willShowWebViewBlock() const { return willShowWebViewBlock_; }

    void passportDidLogin(const std::shared_ptr<KNPassport>& passport) override;
    void passportFailedWithError(const std::shared_ptr<KNPassport>& passport,
                                 const platform::Error& error) override;
    void passportPassSessionInvalidOrExpired(const std::shared_ptr<KNPassport>& passport,
                                             const platform::Error& error) override;
    void passportDidSendPhoneTicket(const std::shared_ptr<KNPassport>& passport) override;
    void passportWillShowWebView() override;

private:
    // A block that holds a shared_ptr to the owner of this adapter forms a cycle that is never
    // freed; capture a weak_ptr there.
    SessionBlock didLoginBlock_;
    SessionErrorBlock failedWithErrorBlock_;
    SessionErrorBlock sessionInvalidOrExpiredBlock_;
    SessionBlock didSendPhoneTicketBlock_;
    VoidBlock willShowWebViewBlock_;
};
