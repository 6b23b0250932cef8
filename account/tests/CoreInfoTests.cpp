/*
 * Checks how a core info reply becomes an RYUserCoreInfo, first with the parse block alone and
 * then with a whole fetch against the simulated account server. The parse tests feed JSON straight
 * into the block and look at the info or at the error it fills in. The fetch tests start from a
 * session that holds a pass token, wait for one of the two blocks to run, and then read the
 * simulator's request log to see which calls were made. The log matters as much as the result,
 * since a relogin or a retry is not visible in the info.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/KNPassport.h"
#include "account/KNPassportError.h"
#include "account/RYUserCoreInfo.h"
#include "account/tests/AccountSimFixture.h"

using namespace account_test;
using platform::Value;

namespace {

// Dereferences the result unchecked, so the text has to be valid JSON.
Value parsed(const char* json) { return *Value::fromJson(json); }

// An item that is not a string becomes "?", which shows up in the comparison instead of
// dereferencing null. A value that is not a list gives an empty vector.
std::vector<std::string> texts(const Value& list) {
    std::vector<std::string> out;
    if (const platform::List* items = list.asList()) {
        for (const auto& item : *items) out.push_back(item.asString() ? *item.asString() : "?");
    }
    return out;
}

std::string reasonOf(const std::optional<platform::Error>& error) {
    return error ? error->userInfo().getString("reason").value_or("") : "";
}

}  // namespace

TEST(CoreInfoParse, AddressTable) {
    auto parse = KNPassport::getBlockToParseCoreInfo();
    std::optional<platform::Error> error;
    // Only verified, non-empty addresses of type 1 (phones) or 2 (e-mails) count, so "U", "T" and
    // "" are dropped and the stray string is skipped. "B" is marked secure and goes ahead of "A"
    // although it is listed later, and its second entry adds no duplicate.
    auto info = parse(parsed(R"({"code":0,"data":{"userId":1001,"userName":"U","icon":"i","locale":"en","region":"CN",
        "userAddresses":[
          {"address":"A","verified":1,"addressType":1,"flags":0},
          {"address":"B","verified":1,"addressType":1,"flags":3},
          {"address":"C","verified":1,"addressType":2,"flags":0},
          {"address":"U","verified":0,"addressType":1,"flags":2},
          {"address":"T","verified":1,"addressType":3,"flags":2},
          {"address":"B","verified":1,"addressType":1,"flags":2},
          {"address":"","verified":1,"addressType":1,"flags":2},
          "not an object"]}})"),
                      error);
    ASSERT_TRUE(info) << reasonOf(error);
    EXPECT_EQ(texts(info->phones()), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(info->securePhone().asString() ? *info->securePhone().asString() : "", "B");
    EXPECT_EQ(info->email().asString() ? *info->email().asString() : "", "C");
    EXPECT_TRUE(info->secureEmail().isNull());
    EXPECT_EQ(info->userId().integerValue(), 1001);  // a number stays a number
    // Finding the text at position 0 makes this a prefix check; what follows the icon is left
    // open.
    EXPECT_EQ(info->description().rfind("userId:1001, userName:U, iconUrl:i", 0), 0u);

    // The later e-mail wins; a secure e-mail is kept; "code" may be numeric text.
    info = parse(parsed(R"({"code":"0","data":{"userAddresses":[
          {"address":"E1","verified":1,"addressType":2,"flags":2},
          {"address":"E2","verified":"1","addressType":2,"flags":0}]}})"),
                 error);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info->email().asString(), "E2");
    EXPECT_EQ(*info->secureEmail().asString(), "E1");
    EXPECT_TRUE(texts(info->phones()).empty());
}

TEST(CoreInfoParse, Errors) {
    struct Row {
        Value reply;
        const char* reason;
    } rows[] = {
        {Value("text"), "coreinfo result is not dictionary"},
        {parsed(R"({"data":{}})"), "code != 0"},
        {parsed(R"({"code":401,"data":{}})"), "code != 0"},
        {parsed(R"({"code":0})"), "!data"},
    };
    auto parse = KNPassport::getBlockToParseCoreInfo();
    for (const auto& row : rows) {
        std::optional<platform::Error> error;
        EXPECT_EQ(parse(row.reply, error), nullptr);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), KNPassportErrorMalformedReply);
        EXPECT_EQ(reasonOf(error), row.reason);
    }
}

class CoreInfoTest : public AccountSimTest {
protected:
    // The blocks raise "calls" last, after the other fields are written. The waiting thread polls
    // that atomic, so once it sees a non-zero count it can read the rest.
    struct Result {
        std::atomic<int> calls{0};
        std::shared_ptr<RYUserCoreInfo> info;
        std::optional<platform::Error> error;
        bool onQueue = false;
    };

    std::shared_ptr<Result> fetch(const std::shared_ptr<KNPassport>& p) {
        auto result = std::make_shared<Result>();
        // The blocks hold the queue and the result by shared pointer and not the fixture, so a
        // late call still writes to live memory.
        auto queue = queue_;
        p->startFetchCoreInfo(
            [result, queue](const std::shared_ptr<RYUserCoreInfo>& info) {
                result->info = info;
                result->onQueue = queue->isCurrent();
                ++result->calls;
            },
            [result, queue](const platform::Error& error) {
                result->error = error;
                result->onQueue = queue->isCurrent();
                ++result->calls;
            });
        // Waits at most 1000 times 10 ms, ten seconds. Waiting for idle connections and passing
        // once through the delegate queue then gives a mistaken second call the chance to be
        // counted before the tests compare "calls" with 1.
        for (int i = 0; i < 1000 && result->calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(waitForIdleConnections(10));
        queue_->sync([] {});
        return result;
    }

    // Sets a pass token but no service token, so the first signed request has to be preceded by a
    // relogin.
    std::shared_ptr<KNPassport> loggedSession(const std::string& sid = kCloudSid) {
        auto p = session(kPlainUser, sid);
        p->setPassToken(*sim_->passToken(kPlainUser));
        return p;
    }
};

// A copy of the session for the user API fetches its token by relogin, then
// one signed GET whose "userId" travels encrypted; the blocks run on the
// session's delegate queue.
TEST_F(CoreInfoTest, FetchesTheCoreInfoWithItsOwnServiceToken) {
    auto p = loggedSession();
    auto result = fetch(p);
    EXPECT_EQ(result->calls, 1);
    ASSERT_TRUE(result->info) << (result->error ? result->error->description() : "");
    EXPECT_TRUE(result->onQueue);
    EXPECT_EQ(texts(result->info->phones()), (std::vector<std::string>{"+86 130****0002", "+86 130****0001"}));
    EXPECT_EQ(*result->info->securePhone().asString(), "+86 130****0002");
    EXPECT_EQ(*result->info->userName().asString(), "Plain");
    auto calls = requests("/pass/v2/safe/user/coreInfo");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["userIdEncrypted"], true);
    EXPECT_EQ(calls[0]["signature"], "valid");
    EXPECT_FALSE(p->serviceToken().has_value());  // the receiver is left as it was
    // The token was issued for the user API's sid, not for the session's own kCloudSid, which is
    // why the receiver above still has none.
    EXPECT_TRUE(sim_->serviceToken(kPlainUser, KNPassport::kUserApiSid).has_value());
}

// A 401 empties the working copy's token, relogs in and asks once more.
TEST_F(CoreInfoTest, A401IsRetriedOnceWithANewToken) {
    // The session uses the user API's own sid, so the fetch can begin with a service token already
    // in hand instead of a relogin.
    auto p = loggedSession(KNPassport::kUserApiSid);
    p->setStrongSessionDelegate(delegate_);
    p->reLogin();
    ASSERT_TRUE(delegate_->waitFor(1, 10));
    ASSERT_TRUE(p->isSessionValid());
    // The tokens expire only on the simulator, so the client still sends the old one and meets the
    // 401. Clearing the log drops the first login, and the counts below cover the fetch alone.
    sim_->expireServiceTokens(kPlainUser);
    sim_->clearRequests();

    auto result = fetch(p);
    EXPECT_EQ(result->calls, 1);
    EXPECT_TRUE(result->info);
    auto calls = requests("/pass/v2/safe/user/coreInfo");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["outcome"], "service token refused");
    EXPECT_EQ(calls[1]["outcome"], "ok");
    // One relogin lies between the refused call and the accepted one.
    EXPECT_EQ(requests("/pass/serviceLogin").size(), 1u);
}
