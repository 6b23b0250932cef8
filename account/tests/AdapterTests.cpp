/*
 * Checks that the two block-based adapters pass each delegate call to the matching block and stay
 * silent where no block was given. Each test builds a full adapter whose blocks append a text to
 * one list, calls it through the delegate interface and compares the list, which proves both the
 * routing and the arguments. A second adapter with a single block then receives calls it has no
 * block for, and the list must stay empty.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/KNPassport.h"
#include "account/KNPassportError.h"
#include "account/RYPassportRequestDelegateInterface.h"
#include "account/RYSessionDelegateInterface.h"
#include "account/tests/AccountTestSupport.h"
#include "platform/HttpMessage.h"

using account_test::AccountKitTest;

using AdapterTest = AccountKitTest;

TEST_F(AdapterTest, SessionAdapterCallsTheBlocksItWasGiven) {
    auto session = KNPassport::initWithUserId("1", std::string("svc"));
    // The blocks capture this list by reference, so it must outlive each adapter that is called.
    std::vector<std::string> calls;
    auto full = RYSessionDelegateInterface::initWithDidLoginBlock(
        [&](const std::shared_ptr<KNPassport>& p) { calls.push_back("login " + p->userId().value_or("")); },
        [&](const std::shared_ptr<KNPassport>&, const platform::Error& e) {
            calls.push_back("failed " + std::to_string(e.code()));
        },
        [&](const std::shared_ptr<KNPassport>&, const platform::Error& e) {
            calls.push_back("expired " + std::to_string(e.code()));
        },
        [&](const std::shared_ptr<KNPassport>&) { calls.push_back("ticket"); }, [&] { calls.push_back("web"); });
    // Calling through the base type takes the same virtual route as a caller that knows only the
    // interface.
    RYSessionDelegate& delegate = *full;
    delegate.passportDidLogin(session);
    delegate.passportFailedWithError(session, KNPassportMakeError(KNPassportErrorNoServiceToken));
    delegate.passportPassSessionInvalidOrExpired(session, KNPassportMakeError(KNPassportErrorTokenExpired));
    delegate.passportDidSendPhoneTicket(session);
    delegate.passportWillShowWebView();
    // The texts carry the arguments: user id "1" gives "login 1", and the error codes -102 and
    // -103 show that the failed and expired blocks were not swapped.
    EXPECT_EQ(calls, (std::vector<std::string>{"login 1", "failed -102", "expired -103", "ticket", "web"}));

    // An adapter with only a did-login block ignores everything else.
    calls.clear();
    auto loginOnly = RYSessionDelegateInterface::initWithDidLoginBlock(
        [&](const std::shared_ptr<KNPassport>&) { calls.push_back("login"); }, nullptr, nullptr, nullptr, nullptr);
    loginOnly->passportFailedWithError(session, KNPassportMakeError(KNPassportErrorMalformedReply));
    loginOnly->passportPassSessionInvalidOrExpired(session, KNPassportMakeError(KNPassportErrorTokenExpired));
    loginOnly->passportWillShowWebView();
    EXPECT_TRUE(calls.empty());
    // A block that was not given reads back as empty, so it can be tested before use.
    EXPECT_FALSE(loginOnly->failedWithErrorBlock());
}

// This needs no fixture, since the blocks ignore their request argument and nullptr can stand for
// it throughout.
TEST(RequestAdapter, CallsTheBlocksItWasGivenAndIgnoresTheRest) {
    std::vector<std::string> calls;
    auto full = RYPassportRequestDelegateInterface::initWithLoadingBlock(
        [&](const auto&) { calls.push_back("loading"); },
        [&](const auto&, const platform::HttpResponse& r) { calls.push_back("response " + std::to_string(r.statusCode)); },
        [&](const auto&, const platform::Error& e) { calls.push_back("failed " + std::to_string(e.code())); },
        [&](const auto&, const platform::Value& v) { calls.push_back("load " + v.getString("k").value_or("")); },
        [&](const auto&, const platform::Bytes& b) { calls.push_back("raw " + std::to_string(b.size())); });
    KNPassportRequestDelegate& delegate = *full;
    platform::HttpResponse response;
    response.statusCode = 200;
    platform::Value reply;
    reply.set("k", "v");
    delegate.requestLoading(nullptr);
    delegate.requestDidReceiveResponse(nullptr, response);
    // Raw data is sent before the parsed reply, although the raw block is the last argument above,
    // so the expected list follows the order of calls and not that of the blocks.
    delegate.requestDidLoadRawResponse(nullptr, platform::Bytes{1, 2, 3});
    delegate.requestDidLoad(nullptr, reply);
    // A plain number works as well as a named code and reaches the block unchanged, as "failed
    // 70016".
    delegate.requestDidFailWithError(nullptr, KNPassportMakeError(70016));
    EXPECT_EQ(calls, (std::vector<std::string>{"loading", "response 200", "raw 3", "load v", "failed 70016"}));

    // Only a did-load block: a failed request is not heard at all.
    calls.clear();
    auto loadOnly = RYPassportRequestDelegateInterface::initWithLoadingBlock(
        nullptr, nullptr, nullptr, [&](const auto&, const platform::Value&) { calls.push_back("load"); }, nullptr);
    loadOnly->requestDidFailWithError(nullptr, KNPassportMakeError(KNPassportErrorUnauthorized));
    loadOnly->requestLoading(nullptr);
    EXPECT_TRUE(calls.empty());
    // The one block given still works after the ignored calls, so the empty list above does not
    // come from a dead adapter.
    loadOnly->requestDidLoad(nullptr, reply);
    EXPECT_EQ(calls, (std::vector<std::string>{"load"}));
}
