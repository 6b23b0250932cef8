/*
 * Passes session messages on to the blocks stored by the factory. Each override tests its block
 * and calls it with the arguments it received, inside the sender's call, so a slow block holds up
 * the sender. No lock is taken: the blocks are set before the adapter is handed out and are only
 * read after that.
 */
#include "account/RYSessionDelegateInterface.h"

std::shared_ptr<RYSessionDelegateInterface> RYSessionDelegateInterface::initWithDidLoginBlock(
    SessionBlock didLoginBlock, SessionErrorBlock failedWithErrorBlock,
    SessionErrorBlock sessionInvalidOrExpiredBlock, SessionBlock didSendPhoneTicketBlock,
    VoidBlock willShowWebViewBlock) {
    // The blocks are moved in, so their captures belong to this adapter until it is destroyed.
    auto adapter = std::make_shared<RYSessionDelegateInterface>();
    adapter->didLoginBlock_ = std::move(didLoginBlock);
    adapter->failedWithErrorBlock_ = std::move(failedWithErrorBlock);
    adapter->sessionInvalidOrExpiredBlock_ = std::move(sessionInvalidOrExpiredBlock);
    adapter->didSendPhoneTicketBlock_ = std::move(didSendPhoneTicketBlock);
    adapter->willShowWebViewBlock_ = std::move(willShowWebViewBlock);
    return adapter;
}

void RYSessionDelegateInterface::passportDidLogin(const std::shared_ptr<KNPassport>& passport) {
    // A message without a block is dropped silently, a failure message included. An unguarded call
    // would throw std::bad_function_call.
    if (didLoginBlock_) didLoginBlock_(passport);
}

void RYSessionDelegateInterface::passportFailedWithError(const std::shared_ptr<KNPassport>& passport,
                                                         const platform::Error& error) {
    if (failedWithErrorBlock_) failedWithErrorBlock_(passport, error);
}

void RYSessionDelegateInterface::passportPassSessionInvalidOrExpired(
    const std::shared_ptr<KNPassport>& passport, const platform::Error& error) {
    if (sessionInvalidOrExpiredBlock_) sessionInvalidOrExpiredBlock_(passport, error);
}

void RYSessionDelegateInterface::passportDidSendPhoneTicket(const std::shared_ptr<KNPassport>& passport) {
    if (didSendPhoneTicketBlock_) didSendPhoneTicketBlock_(passport);
}

void RYSessionDelegateInterface::passportWillShowWebView() {
    if (willShowWebViewBlock_) willShowWebViewBlock_();
}
