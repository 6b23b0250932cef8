/*
 * Supplies the pieces for calling a service with a service token: a block that obtains the token,
 * a request delegate that reacts to a refusal, and the cookies that carry the token. The block
 * passes user id, token and security to a consumer, logging in again first if token or security is
 * missing. On an unauthorized reply the delegate can clear both and run a retry block; if that is
 * the fetching block, it finds them missing and logs in again.
 */
#include <utility>

#include "account/KNPassport.h"
#include "account/KNPassportError.h"
#include "account/RYCookieUtil.h"
#include "account/RYPassportRequestDelegateInterface.h"
#include "account/RYSessionDelegateInterface.h"

namespace {

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::function<void()> KNPassport::getBlockToFetchServiceTokenAndUseIt(std::shared_ptr<KNPassport> passport,
                                                                      ServiceTokenConsumerBlock consumer,
                                                                      ErrorBlock failBlock) {
    // Nothing happens until the returned block is run. It keeps the passport alive and copies its
    // callbacks into a new adapter on each run, so it can be run again as a retry.
    return [passport, consumer = std::move(consumer), failBlock = std::move(failBlock)] {
        if (!passport) return;
        auto adapter = RYSessionDelegateInterface::initWithDidLoginBlock(
            [consumer](const std::shared_ptr<KNPassport>& session) {
                if (consumer) consumer(session->userId(), session->serviceToken(), session->sSecurity());
            },
            [failBlock](const std::shared_ptr<KNPassport>&, const platform::Error& error) {
                if (failBlock) failBlock(error);
            },
            // A session without a pass token cannot fetch a token: the
            // caller hears it rather than waiting for ever.
            [failBlock](const std::shared_ptr<KNPassport>&, const platform::Error& error) {
                if (failBlock) failBlock(error);
            },
            nullptr, nullptr);
        // The adapter must be in place before reLogin, whose outcome is meant to reach the
        // consumer or the fail block through it.
        passport->setStrongSessionDelegate(adapter);
        // The consumer receives both values, so a token without its security also leads to a new
        // login. With both present the adapter is called directly, which sends stored and fresh
        // values down the same path.
        if (nonEmpty(passport->serviceToken()) && nonEmpty(passport->sSecurity())) {
            adapter->passportDidLogin(passport);
            return;
        }
        passport->reLogin();
    };
}

std::shared_ptr<RYPassportRequestDelegateInterface> KNPassport::buildRequestDelegateForST(
    std::shared_ptr<KNPassport> passport, bool retryIf401, std::function<void()> retryBlock, ErrorBlock failBlock,
    FetchedBlock didFetchBlock) {
    auto onFailure = [passport, retryIf401, retryBlock = std::move(retryBlock), failBlock = std::move(failBlock)](
                         const std::shared_ptr<KNPassportRequest>&, const platform::Error& error) {
        if (retryIf401 && error.domain() == KNPassportErrorDomain && error.code() == KNPassportErrorUnauthorized) {
            if (passport) {
                // Both must be cleared before the retry: a fetching block that still found them
                // would hand the refused token to its consumer again.
                passport->setServiceToken(std::nullopt);
                passport->setSSecurity(std::nullopt);
            }
            if (retryBlock) retryBlock();
            return;
        }
        if (failBlock) failBlock(error);
    };
    auto onLoad = [didFetchBlock = std::move(didFetchBlock)](const std::shared_ptr<KNPassportRequest>& request,
                                                              const platform::Value& reply) {
        if (didFetchBlock) didFetchBlock(request, reply);
    };
    return RYPassportRequestDelegateInterface::initWithLoadingBlock(nullptr, nullptr, std::move(onFailure),
                                                                    std::move(onLoad), nullptr);
}

std::vector<platform::HttpCookie> KNPassport::buildCookiesForST(const Text& url, const Text& userId,
                                                                const Text& serviceToken) {
    std::vector<platform::HttpCookie> cookies;
    // A cookie that cannot be made is skipped, so the result holds from zero to two cookies, the
    // user id first.
    if (auto cookie = RYCookieUtil::newHTTPCookieWithUrl(url, std::string(kUserIdCookie), userId)) {
        cookies.push_back(std::move(*cookie));
    }
    if (auto cookie = RYCookieUtil::newHTTPCookieWithUrl(url, std::string(kServiceTokenCookie), serviceToken)) {
        cookies.push_back(std::move(*cookie));
    }
    return cookies;
}
