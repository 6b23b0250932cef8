/*
 * Logs a session in against a simulated service by password, captcha, one-time code and phone
 * ticket, and checks both the messages its delegate receives and the requests the simulator
 * recorded. Messages pile up in one delegate, so a test with several steps waits for 1, then 2,
 * then 3 of them and looks at the newest. A test that wants to count from one again puts a new
 * delegate in place before it makes the next session.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/KNPassport.h"
#include "account/KNPassportError.h"
#include "account/tests/AccountSimFixture.h"
#include "cloud-sim/Crypto.h"

using namespace account_test;

namespace {

// An event without an error gives -1, so a login arriving where a failure was expected fails the
// comparison instead of reading an absent error.
std::int64_t codeOf(const RecordingSessionDelegate::Event& event) { return event.error ? event.error->code() : -1; }

}  // namespace

class PasswordLoginTest : public AccountSimTest {};

// The login page answers 70016 with its state, the credentials log in, the
// service-token step hands out the token: one passportDidLogin and nothing else.
TEST_F(PasswordLoginTest, PasswordLoginEndsLoggedInWithOneMessage) {
    // The null password marks the row whose text is computed below: the upper-case MD5 of the same
    // password, passed with the hashed flag. "form" is what the simulator notes about how the
    // password arrived.
    struct Row {
        bool hashed;
        const char* password;
        const char* form;
    } rows[] = {{false, kPassword, "plain"}, {true, nullptr, "hash"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.form);
        // Delegate and request log both start afresh, so the counts of one below cover this row
        // alone.
        delegate_ = std::make_shared<RecordingSessionDelegate>(queue_);
        sim_->clearRequests();
        auto p = session(kPlainUser);
        // Left-over tokens make the row harder: were they not cleared first, the login page would
        // see a pass token and the old service token could pass for a new one.
        p->setPassToken(std::string("stale-pass"));
        p->setServiceToken(std::string("stale-service"));
        const std::string password = row.password ? row.password : cloudsim::md5HexUpper(kPassword);
        p->loginWithPassword(password, row.hashed);
        auto events = outcome();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, "login");
        EXPECT_TRUE(events[0].onExpectedQueue);
        EXPECT_TRUE(p->isSessionValid());
        EXPECT_EQ(p->passToken(), std::string("V1:pass-") + kPlainUser);
        EXPECT_NE(p->serviceToken(), std::string("stale-service"));
        EXPECT_EQ(p->serviceToken(), sim_->serviceToken(kPlainUser, kCloudSid));

        auto page = requests("/pass/serviceLogin");
        ASSERT_EQ(page.size(), 1u);
        EXPECT_EQ(page[0]["outcome"], "login required: no pass token");  // the old session was cleared first
        auto credentials = requests("/pass/serviceLoginAuth2");
        ASSERT_EQ(credentials.size(), 1u);
        EXPECT_EQ(credentials[0]["method"], "POST");
        EXPECT_EQ(credentials[0]["passwordForm"], row.form);
        EXPECT_EQ(credentials[0]["query"]["_json"], "true");
        EXPECT_FALSE(credentials[0]["query"].contains("serviceParam"));
        // The password travels in one field only: the plain row must not send "hash", and the
        // hashed row must not send "pwd".
        EXPECT_FALSE(credentials[0]["query"].contains(row.hashed ? "pwd" : "hash"));
        EXPECT_EQ(sim_->requests("token", "/sts*").size(), 1u);
    }
}

TEST_F(PasswordLoginTest, RefusalsAndBadArguments) {
    // An empty password is refused before anything is sent.
    auto p = session(kPlainUser);
    // Even this local refusal is reported through the delegate like any other failure, so a caller
    // has one place to listen.
    p->loginWithPassword(std::string(), false);
    auto events = outcome();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(codeOf(events[0]), KNPassportErrorBadArgument);
    EXPECT_TRUE(sim_->requests().empty());

    // A wrong password: the server's code with its reply as user info, the
    // page state taken over for the next try.
    delegate_ = std::make_shared<RecordingSessionDelegate>(queue_);
    p = session(kPlainUser);
    p->loginWithPassword(std::string("wrong"), false);
    events = outcome();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "failed");
    EXPECT_EQ(codeOf(events[0]), 70002);
    EXPECT_TRUE(events[0].error->userInfo().getString("description").has_value());
    // The state from the login page stays in the session although the login failed.
    EXPECT_TRUE(p->loginRuntimeMetaData().qs().has_value());
    EXPECT_FALSE(p->isSessionValid());
}

TEST_F(PasswordLoginTest, CheckSafePhoneGoesAsServiceParam) {
    auto p = session(kPlainUser);
    p->setNeedVerifyPhone(true);
    p->loginWithPassword(std::string(kPassword), false);
    ASSERT_EQ(outcome().size(), 1u);
    auto credentials = requests("/pass/serviceLoginAuth2");
    ASSERT_EQ(credentials.size(), 1u);
    // Compared as exact text, so spacing and the unquoted true matter. Without the flag the field
    // is left out altogether, as the first test checks.
    EXPECT_EQ(credentials[0]["serviceParam"], "{\"checkSafePhone\":true}");
}

// 87001 fetches the captcha image and hands it over as bytes; the answer, sent
// as "captCode" on the next try, logs in. A failed image fetch still reports
// 87001 with the captcha path.
TEST_F(PasswordLoginTest, CaptchaWithAndWithoutTheImage) {
    auto p = session(kCaptchaUser);
    p->loginWithPassword(std::string(kPassword), false);
    auto events = outcome();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(codeOf(events[0]), KNPassportErrorServerNeedCaptcha);
    // This refers into events, and image below points into the same error. Neither may be used
    // once events is assigned again for the next part.
    const auto& info = events[0].error->userInfo();
    EXPECT_EQ(info.getString("captchaUrl"), std::string("/pass/getCode?icodeType=login"));
    const platform::Bytes* image = info.getData(KNPassportErrorCaptchaImageKey);
    ASSERT_NE(image, nullptr);
    // A PNG signature alone is 8 bytes, so more than that means image data followed it.
    EXPECT_GT(image->size(), 8u);
    EXPECT_EQ(info.getString(KNPassportErrorCaptchaImageFormatKey), std::string("png"));
    EXPECT_EQ(sim_->requests("account", "/pass/getCode").size(), 1u);

    // The image fetch fails.
    delegate_ = std::make_shared<RecordingSessionDelegate>(queue_);
    // The fault covers the image path only. The login itself still gets its 87001, and just the
    // picture is lost.
    cloudsim::Fault fault;
    fault.service = "account";
    fault.path = "/pass/getCode";
    fault.status = 503;
    sim_->addFault(fault);
    p = session(kCaptchaUser);
    p->loginWithPassword(std::string(kPassword), false);
    events = outcome();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(codeOf(events[0]), KNPassportErrorServerNeedCaptcha);
    EXPECT_EQ(events[0].error->userInfo().getString("captchaUrl"), std::string("/pass/getCode?icodeType=login"));
    EXPECT_EQ(events[0].error->userInfo().find(KNPassportErrorCaptchaImageKey), nullptr);
    sim_->clearFaults();

    // The answer logs in.
    delegate_ = std::make_shared<RecordingSessionDelegate>(queue_);
    // A new session with no memory of the earlier tries: the answer passed as third argument is
    // enough.
    p = session(kCaptchaUser);
    p->loginWithPassword(std::string(kPassword), false, std::string(kCaptchaAnswer));
    events = outcome();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "login");
    EXPECT_TRUE(p->isSessionValid());
}

TEST_F(PasswordLoginTest, CaptchaPathOffTheAccountServiceIsNotFetched) {
    auto p = session(kCaptchaUser);
    platform::Value info = platform::Value::dictionary();
    info.set("captchaUrl", "@elsewhere.test/steal");
    auto error = p->errorWithCaptchaImage(KNPassportMakeError(KNPassportErrorServerNeedCaptcha, info));
    EXPECT_EQ(error.code(), KNPassportErrorServerNeedCaptcha);
    EXPECT_EQ(error.userInfo().find(KNPassportErrorCaptchaImageKey), nullptr);
    EXPECT_TRUE(sim_->requests().empty());
}

TEST(CaptchaImageFormat, ToldFromMagicBytes) {
    struct Row {
        platform::Bytes data;
        std::optional<std::string> format;
    } rows[] = {
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0}, "png"},
        {{0xFF, 0xD8, 0xFF, 0xE0}, "jpeg"},
        {{'G', 'I', 'F', '8', '9', 'a'}, "gif"},
        {{0x89, 'P', 'N', 'G'}, std::nullopt},  // cut short
        {{'<', 'h', 't', 'm', 'l', '>'}, std::nullopt},
        {{}, std::nullopt},
    };
    // The leading bytes decide, so an HTML page sent in place of a picture gives none. Short and
    // empty data must give none too, without reading past their end: four of the eight PNG
    // signature bytes are not enough.
    for (const auto& row : rows) EXPECT_EQ(KNPassport::imageFormatOfData(row.data), row.format);
}

// The two-step login: the credentials answer that a code is due, a wrong code
// is refused, the right one logs in with the first step's state.
TEST_F(PasswordLoginTest, TwoStepLogin) {
    auto p = session(kTwoStepUser);
    p->loginWithPassword(std::string(kPassword), false);
    auto events = outcome();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(codeOf(events[0]), 81003);

    // The same session has to be used for all steps, since it holds the state that the first step
    // brought back.
    p->checkOTPCode(std::string("000000"), false);
    events = outcome(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(codeOf(events[1]), 70022);

    p->checkOTPCode(std::string(kOtpCode), true);
    events = outcome(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].kind, "login");
    EXPECT_TRUE(p->isSessionValid());
    auto steps = requests("/pass/loginStep2");
    ASSERT_EQ(steps.size(), 2u);
    // Index 1 is the second try, the one made with the trust flag. The simulator notes the code
    // only as "(set)", so its value cannot be compared here.
    EXPECT_EQ(steps[1]["query"]["trust"], "true");
    EXPECT_EQ(steps[1]["query"]["code"], "(set)");
}

TEST_F(PasswordLoginTest, OneTimeCodeWithoutFirstStepOrCodeIsABadArgument) {
    auto p = session(kTwoStepUser);
    p->checkOTPCode(std::string(kOtpCode), false);  // no first step
    auto events = outcome();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(codeOf(events[0]), KNPassportErrorBadArgument);

    // Puts the first step's state in by hand, which leaves the empty code as the only reason for
    // the second refusal.
    p->updateLoginRuntimeMetaData(std::string(kCloudSid), std::string("qs"), std::string("sign"),
                                  std::string("https://cb"));
    p->checkOTPCode(std::string(), false);  // no code
    events = outcome(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(codeOf(events[1]), KNPassportErrorBadArgument);
    EXPECT_TRUE(sim_->requests().empty());
}

// The phone ticket is sent, then verified: the verify reply's location is
// followed and its check logs in; a wrong ticket ends with 10003.
TEST_F(PasswordLoginTest, PhoneTicketSentAndVerified) {
    auto p = session(kPhoneUser);
    p->sendPhoneTicket();
    auto events = outcome();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "ticket");

    p->verifyPhoneTicket(std::string("0000"), false);
    events = outcome(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(codeOf(events[1]), KNPassportErrorMalformedReply);

    // The wrong ticket did not use up the session: the right one can follow without a new ticket
    // being sent.
    p->verifyPhoneTicket(std::string(kPhoneTicket), true);
    events = outcome(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].kind, "login");
    EXPECT_TRUE(p->isSessionValid());
    auto checks = requests("/auth/check");
    // One check for two verifications: the wrong ticket never got as far as a location to follow.
    // The session adds "_json" to the followed address itself.
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0]["query"]["_json"], "true");
}
