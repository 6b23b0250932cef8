/*
 * Checks both ends of a statistics exchange: the JSON body and form built for a request, and the
 * numbers read back from a reply. The request tests run in a sandbox with a fixed bundle version
 * and faked device facts, so the identity values in the body can be compared with literals. The
 * table tests use no fixture, since they work only from the text in their rows.
 */
#include <gtest/gtest.h>

#include "cloud/QZKeychainManager.h"
#include "cloud/QZSafeDictionary.h"
#include "diagnostics/QZStatReportRequest.h"
#include "diagnostics/QZStatReportResponse.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDK.h"
#include "platform/DeviceFacts.h"
#include "testing/Sandbox.h"

using platform::Value;

namespace {

class QZStatReportRequestTest : public ombrik::test::SandboxTest {
protected:
    // The facts have to be in place before a test body constructs its request, because the
    // expected "1207", "iOS-9.3" and "iPhone8,1" come from here.
    void SetUp() override {
        sandbox().setInfo("CFBundleVersion", "1207");
        facts_->vendorIdentifierValue = "5B0E2C4A-1111-4222-8333-944445555666";
        facts_->systemVersionValue = "9.3";
        facts_->machineValue = "iPhone8,1";
        platform::DeviceFacts::setShared(facts_);
    }
    // Drops the shared pointer so that this fixture's fake does not stay installed for whichever
    // test runs next.
    void TearDown() override { platform::DeviceFacts::setShared(nullptr); }

    std::shared_ptr<platform::FakeDeviceFacts> facts_ = std::make_shared<platform::FakeDeviceFacts>();
};

}  // namespace

TEST_F(QZStatReportRequestTest, NewRequestCarriesTheIdentityAndNoRecords) {
    QZStatReportRequest request;
    EXPECT_EQ(request.api(), "/stat/stat_info");
    EXPECT_EQ(request.mac(), "no:mac:for:ios");

    const Value body = request.jsonObject();
    ASSERT_TRUE(body.isDictionary());
    // The seven strings checked below plus the "rd" list make up the eight keys, so adding a field
    // to the body fails here until the test covers it.
    EXPECT_EQ(body.size(), 8u);
    // The phone's unique id: the one kept in the keychain, first taken from
    // the vendor identifier.
    const auto uuid = QZKeychainManager::sharedInstance()->getUUID();
    // Must be an assertion that stops the test, as the next line dereferences the optional.
    ASSERT_TRUE(uuid && !uuid->empty());
    EXPECT_EQ(body.getString("cid"), *uuid);
    EXPECT_EQ(body.getString("msid"), ZoStatSDK::getDeviceID());
    EXPECT_EQ(body.getString("av"), "1207");
    EXPECT_EQ(body.getString("ov"), "iOS-9.3");
    EXPECT_EQ(body.getString("md"), "iPhone8,1");
    EXPECT_EQ(body.getString("am"), ombrik::test::Sandbox::kBundleIdentifier);
    EXPECT_EQ(body.getString("ch"), "AppStore");
    ASSERT_NE(body.getList("rd"), nullptr);
    EXPECT_TRUE(body.getList("rd")->empty());
    // The request has a mac() value, but it stays out of the body.
    EXPECT_FALSE(body.contains("mac"));

    // The form carries the body's JSON text with the access key added.
    const auto params = request.params();
    ASSERT_TRUE(params);
    ASSERT_EQ(params->size(), 1u);
    // Parsing the text back lets fields be compared by key, without depending on the order in
    // which they were written.
    const auto data = Value::fromJson(*params->at("data").asString());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->getString("accessKey"), QZBaseRequest::accessKey());
    EXPECT_EQ(data->getString("ov"), "iOS-9.3");
}

TEST_F(QZStatReportRequestTest, RecordsAndAbsentIdentityValues) {
    QZStatReportRequest request;
    Value records = Value::list();
    Value record = Value::dictionary();
    record.set("type", "time");
    records.push_back(record);
    request.setRecords(records);
    request.setAppVersion(std::nullopt);
    request.setDeviceModel(std::nullopt);

    const Value body = request.jsonObject();
    // An absent value removes its key rather than sending null or an empty string: eight keys less
    // "av" and "md" leaves six.
    EXPECT_EQ(body.size(), 6u);
    EXPECT_FALSE(body.contains("av"));
    EXPECT_FALSE(body.contains("md"));
    EXPECT_EQ(*body.find("rd"), records);
}

TEST(QZStatReportRequestRules, SystemVersionText) {
    const struct {
        const char* name;
        const char* version;
        const char* text;
    } cases[] = {{"iOS", "9.3", "iOS-9.3"}, {"iOS", "10.0.2", "iOS-10.0.2"}, {"Linux", "", "Linux-"}};
    // The hyphen is kept even when the version is empty, giving "Linux-".
    for (const auto& c : cases) {
        EXPECT_EQ(QZStatReportRequest::systemVersionText(c.name, c.version), c.text);
    }
}

TEST(QZStatReportResponseRules, ReplyNumbersAndPolicyPresence) {
    // Numbers may arrive as numeric text, and fractions are cut, not rounded: 5.9 gives 5 and
    // "7.5" gives 7. A negative interval passes through unchanged. One readable number is enough
    // for a policy, while a list or dictionary in its place counts as absent and reads as 0.
    const struct {
        const char* reply;
        std::int64_t code, interval, maxCount;
        bool hasPolicy;
    } cases[] = {
        {R"({"code":0,"interval":"5","max_number":20})", 0, 5, 20, true},
        {R"({"code":0,"interval":5.9,"max_number":"7.5"})", 0, 5, 7, true},
        {R"({"code":0,"max_number":100})", 0, 0, 100, true},
        {R"({"code":0,"interval":-3})", 0, -3, 0, true},
        {R"({"code":-1,"message":"busy"})", -1, 0, 0, false},
        {R"({"code":"3","interval":[1],"max_number":{"n":2}})", 3, 0, 0, false},
        {R"({})", 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto parsed = Value::fromJson(c.reply);
        ASSERT_TRUE(parsed);
        QZSafeDictionary reply(*parsed->asDictionary());
        auto response = QZStatReportResponse::responseWithJSONObject(reply);
        EXPECT_EQ(response->code(), c.code);
        EXPECT_EQ(response->interval(), c.interval);
        EXPECT_EQ(response->maxCount(), c.maxCount);
        EXPECT_EQ(response->hasPolicy(), c.hasPolicy);
    }
    // The table has no column for the message, so the refused reply is read once more for its
    // text.
    auto parsed = Value::fromJson(R"({"code":-1,"message":"busy"})");
    auto response = QZStatReportResponse::responseWithJSONObject(QZSafeDictionary(*parsed->asDictionary()));
    EXPECT_EQ(response->message(), "busy");
}
