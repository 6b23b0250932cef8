/*
 * Checks how replies from a local device become messages, notifications, result codes and cached
 * stamps, using replies built by hand and, in one case, a simulated device. The manager tests pass
 * replies straight to onRpcFinished and read what an Observer collected from the notification
 * center. The IvokRpcTest cases tie a hello request to a response, hand it to
 * handleRequestCallback, and then read the codes stored by the finish block and the stamps left in
 * the shared cache. The cache and rpc tests run on a ManualTime clock, so the age of a stamp is
 * exact.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Ivok/IVOKMsg.h"
#include "Ivok/IvokRpc.h"
#include "Ivok/QZLocalDeviceRpcManager.h"
#include "Ivok/QZRpcTimestampCache.h"
#include "Ivok/QZUdpDeviceRequest.h"
#include "Ivok/QZUdpResponseBase.h"
#include "lan-device-sim/LanDevice.h"
#include "platform/Error.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "testing/ManualTime.h"

using platform::Value;

namespace {

// Turns the main run loop until the condition holds. The 5.0 limit makes a callback that never
// comes fail the test instead of hanging it, so callers must check the result.
bool runMainUntil(const std::function<bool()>& done) {
    return platform::RunLoop::main()->runUntil(done, 5.0);
}

// Records the result notifications of one manager.
class Observer {
public:
    explicit Observer(const std::string& name) {
        // The block captures this and writes to the vectors below, which is why the destructor has
        // to unregister before they are destroyed.
        token_ = platform::NotificationCenter::defaultCenter().addObserver(
            this, name, nullptr, nullptr, [this](const platform::Notification& note) {
                senders.push_back(note.sender);
                responses.push_back(note.object<QZUdpResponseBase>(QZLocalDeviceRpcManager::kResponseKey));
            });
    }
    ~Observer() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

    std::vector<const void*> senders;
    std::vector<std::shared_ptr<QZUdpResponseBase>> responses;

private:
    std::shared_ptr<platform::ObservationToken> token_;
};

// A cloud RPC request as device objects build it: a did and a payload.
class FakeRpcRequest : public QZBaseRequest {
public:
    FakeRpcRequest(std::string did, Value payload) : did_(std::move(did)), payload_(std::move(payload)) {}
    std::optional<std::string> api() const override { return "/home/rpc/" + did_; }
    Value jsonObject() const override { return payload_; }
    const std::string& deviceId() const { return did_; }

private:
    std::string did_;
    Value payload_;
};

// Builds a reply with code 0. Without a text the IVOKMsg exists but has no message set, which is a
// different case from a message that does not parse.
std::shared_ptr<QZUdpResponseBase> replyWithMessage(std::optional<std::string> text) {
    auto msg = std::make_shared<IVOKMsg>();
    if (text) msg->setMessage(platform::Bytes(text->begin(), text->end()));
    msg->setSenderIp("127.0.0.1");
    auto response = std::make_shared<QZUdpResponseBase>(0);
    response->setIvokMsg(msg);
    return response;
}

}  // namespace

TEST(QZLocalDeviceRpcManager, UiNamesCarryIdentifyAndAddress) {
    // Both managers get the same identify text, so only the address part can make their
    // notification names differ.
    auto a = QZLocalDeviceRpcManager::initWithManagerIdentify("ombrik.localdevicerpcmanager.qzdevice");
    auto b = QZLocalDeviceRpcManager::initWithManagerIdentify("ombrik.localdevicerpcmanager.qzdevice");
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(a.get()));
    EXPECT_EQ(a->notificationNameForUIUpdate(),
              std::string("ombrik.localdevicerpcmanager.qzdevice_UI_") + address);
    // The form printed by %p is up to the C library; this line also requires the 0x prefix after
    // "_UI_".
    EXPECT_EQ(a->notificationNameForUIUpdate().rfind("_UI_0x", std::string::npos) != std::string::npos, true);
    EXPECT_NE(a->notificationNameForUIUpdate(), b->notificationNameForUIUpdate());
}

TEST(QZLocalDeviceRpcManager, ReplyMessageBecomesSafeMessage) {
    auto manager = QZLocalDeviceRpcManager::initWithManagerIdentify("m");
    Observer observer(manager->notificationNameForUIUpdate());

    auto ok = replyWithMessage(R"({"id": 7, "result": ["ok"]})");
    manager->onRpcFinished(ok, 0);
    ASSERT_TRUE(ok->safeMessage());
    // The two keys are "id" and "result"; the JSON number 7 is read back as the double 7.0.
    EXPECT_EQ(ok->safeMessage()->count(), 2u);
    EXPECT_EQ(ok->safeMessage()->numberForKey("id"), 7.0);
    ASSERT_NE(ok->safeMessage()->arrayForKey("result"), nullptr);

    // Valid JSON that is not an object, like text that is not JSON at all, must give an empty
    // dictionary rather than none. Readers can then tell an unusable message from a missing one,
    // which leaves safeMessage unset.
    auto notObject = replyWithMessage(R"([1, 2])");
    manager->onRpcFinished(notObject, 0);
    ASSERT_TRUE(notObject->safeMessage());
    EXPECT_TRUE(notObject->safeMessage()->empty());

    auto notJson = replyWithMessage("{oops");
    manager->onRpcFinished(notJson, 0);
    ASSERT_TRUE(notJson->safeMessage());
    EXPECT_TRUE(notJson->safeMessage()->empty());

    auto noMessage = replyWithMessage(std::nullopt);
    manager->onRpcFinished(noMessage, 0);
    EXPECT_FALSE(noMessage->safeMessage());

    // A failure posts a new response that carries only its code.
    manager->onRpcFinished(replyWithMessage(R"({"id":1})"), -1);

    // One notification is expected for each of the five onRpcFinished calls, in call order. No run
    // loop turns in between, so they must have been delivered by now.
    ASSERT_EQ(observer.responses.size(), 5u);
    // A finished call posts the very response object it was given, with safeMessage filled in;
    // these compare pointers, not contents.
    EXPECT_EQ(observer.responses[0], ok);
    EXPECT_EQ(observer.responses[3], noMessage);
    EXPECT_EQ(observer.responses[4]->code(), -1);
    EXPECT_FALSE(observer.responses[4]->ivokMsg());
    EXPECT_FALSE(observer.responses[4]->safeMessage());
}

TEST(QZLocalDeviceRpcManager, DeviceIdTextReadsAsLeadingInteger) {
    struct Case {
        const char* text;
        std::int64_t value;
    };
    // Leading spaces and one sign are accepted, and reading stops at the first character that is
    // not a digit: "  -42x" gives -42. Text without leading digits gives 0, so "lumi.158d0001"
    // does too, although it contains digits later on. Values beyond 64 bits stick at the nearest
    // limit instead of wrapping.
    const Case cases[] = {
        {"12345", 12345},
        {"  -42x", -42},
        {"+7", 7},
        {"abc", 0},
        {"", 0},
        {"9223372036854775807", INT64_MAX},
        {"99999999999999999999", INT64_MAX},
        {"-99999999999999999999", INT64_MIN},
        {"lumi.158d0001", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QZLocalDeviceRpcManager::integerValueOfText(c.text), c.value) << c.text;
    }
}

TEST(QZRpcTimestampCache, StampsAgeOnTheClockAndExpireAfterSixtySeconds) {
    // The clock starts at a fraction of a second, yet the stamps read back must be whole numbers.
    ombrik::test::ManualTime time(1'700'000'000.25);
    QZRpcTimestampCache cache;
    // -1 means that no usable stamp is known for the device id.
    EXPECT_EQ(cache.getTs(5), -1);
    cache.updateTs(5, 1000);
    EXPECT_EQ(cache.getTs(5), 1000);
    EXPECT_EQ(cache.getTs(6), -1);
    time.advance(30);
    EXPECT_EQ(cache.getTs(5), 1030);
    time.advance(30);
    // The limit is inclusive: at an age of exactly 60 seconds 1000 still reads as 1060, and one
    // second later the entry counts as expired.
    EXPECT_EQ(cache.getTs(5), 1060);
    time.advance(1);
    EXPECT_EQ(cache.getTs(5), -1);
    // A new stamp revives an expired entry, and 0 is a valid stamp that must not be mistaken for
    // the -1 of a missing one.
    cache.updateTs(5, 0);
    EXPECT_EQ(cache.getTs(5), 0);
}

namespace {

// Drives the client's result step with replies as a device would send them.
class IvokRpcTest : public ::testing::Test {
protected:
    std::shared_ptr<QZUdpDeviceRequest> helloRequest(std::int64_t tag, std::optional<std::string> tokenBackup) {
        auto request = std::make_shared<QZUdpDeviceRequest>();
        request->setTag(tag);
        request->setHostBackup("127.0.0.1");
        request->setDeviceIdBackup(77);
        request->setTokenBackup(tokenBackup);
        request->setMessageBodyBackup(R"({"id":1})");
        // The block keeps a pointer to the fixture, so a request must not finish after its test
        // has ended. Each finished call adds one code, which lets the tests also notice a call
        // that ends twice.
        request->setFinishBlock([this](const std::shared_ptr<QZUdpResponseBase>& r, std::int64_t code) {
            codes.push_back(code);
        });
        return request;
    }
    std::shared_ptr<QZUdpResponseBase> helloReply(const std::shared_ptr<QZUdpDeviceRequest>& request,
                                                  const std::string& token, std::int32_t stamp) {
        // A hello reply carries the device id 77, matching the request's backup id, a stamp and
        // the token as text bytes, but no message body.
        auto msg = std::make_shared<IVOKMsg>(77, stamp, platform::Bytes(token.begin(), token.end()), std::nullopt);
        auto response = std::make_shared<QZUdpResponseBase>(0);
        response->setIvokMsg(msg);
        // handleRequestCallback receives only the response, so the tag, the backups and the finish
        // block can be reached only through this link.
        response->setRequest(request);
        return response;
    }

    // Members are built in this order, so the manual clock exists before the cache and the rpc and
    // outlives both. The cache is shared with the rpc, so a test can see what a reply taught it.
    ombrik::test::ManualTime time;
    std::shared_ptr<QZRpcTimestampCache> cache = std::make_shared<QZRpcTimestampCache>();
    std::shared_ptr<IvokRpc> rpc = std::make_shared<IvokRpc>(cache);
    std::vector<std::int64_t> codes;
};

}  // namespace

TEST_F(IvokRpcTest, HelloReplyWithAnotherTokenEndsTheCallWithoutCommand) {
    auto request = helloRequest(IvokRpc::kTagHelloThenCommand, "00112233445566778899AABBCCDDEEFF");
    rpc->handleRequestCallback(helloReply(request, "FFEEDDCCBBAA99887766554433221100", 500));
    EXPECT_EQ(codes, (std::vector<std::int64_t>{-1}));
    // A refused reply must not leave its stamp 500 behind for device 77.
    EXPECT_EQ(cache->getTs(77), -1);
}

TEST_F(IvokRpcTest, AcceptedHelloLearnsTheStampAndSendsTheCommand) {
    lansim::DeviceConfig config;
    config.address = "127.0.19.30";
    // The id and token must agree with those in helloRequest for the simulated device to answer
    // the command.
    config.did = 77;
    config.token = "00112233445566778899aabbccddeeff";
    lansim::LanDevice device(config);
    ASSERT_TRUE(device.start());
    // The caller's token in another case, and a hidden token, are accepted.
    std::uint32_t stamp = 500;
    for (const char* replyToken : {"00112233445566778899AABBCCDDEEFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}) {
        // Codes of the previous round would end the wait below at once.
        codes.clear();
        auto request = helloRequest(IvokRpc::kTagHelloThenCommand, "00112233445566778899aabbccddeeff");
        // Replaces the helper's default host so that the command reaches the simulated device.
        request->setHostBackup("127.0.19.30");
        rpc->handleRequestCallback(helloReply(request, replyToken, static_cast<std::int32_t>(stamp)));
        // The clock stands still, so the cached stamp has not aged and equals the reply's exactly.
        EXPECT_EQ(cache->getTs(77), stamp) << replyToken;
        // The command goes out with the reply's stamp and is answered.
        ASSERT_TRUE(runMainUntil([&] { return !codes.empty(); }));
        EXPECT_EQ(codes, (std::vector<std::int64_t>{0}));
        ASSERT_FALSE(device.received().empty());
        EXPECT_EQ(device.received().back().stamp, stamp);
        EXPECT_TRUE(device.received().back().command);
        // The second round uses 501, so a stamp kept from the first round would be noticed.
        ++stamp;
    }
}

TEST_F(IvokRpcTest, UnreadableHelloReplyFailsTheCall) {
    for (std::int64_t tag : {IvokRpc::kTagHelloThenCommand, IvokRpc::kTagHelloThenTokenlessCommand, IvokRpc::kTagGetToken}) {
        codes.clear();
        auto request = helloRequest(tag, "00112233445566778899aabbccddeeff");
        auto response = std::make_shared<QZUdpResponseBase>(0);
        // A default IVOKMsg stands for a datagram that arrived but could not be read. The exchange
        // itself has code 0, so the failure has to come from examining the message, whichever of
        // the three tags the request has.
        response->setIvokMsg(std::make_shared<IVOKMsg>());
        response->setRequest(request);
        rpc->handleRequestCallback(response);
        EXPECT_EQ(codes, (std::vector<std::int64_t>{QZUdpResponseBase::kCodeUnreadableReply})) << tag;
    }
}

TEST_F(IvokRpcTest, TokenRequestSucceedsOnlyWhenTheDeviceRevealsItsToken) {
    auto revealed = helloRequest(IvokRpc::kTagGetToken, std::nullopt);
    // No token is known beforehand here, so the outcome depends on the reply alone: a real token
    // gives 0, one made only of f digits counts as hidden and gives -1.
    rpc->handleRequestCallback(helloReply(revealed, "00112233445566778899AABBCCDDEEFF", 1));
    auto hidden = helloRequest(IvokRpc::kTagGetToken, std::nullopt);
    rpc->handleRequestCallback(helloReply(hidden, "ffffffffffffffffffffffffffffffff", 1));
    EXPECT_EQ(codes, (std::vector<std::int64_t>{0, -1}));
}

TEST_F(IvokRpcTest, FailedExchangeEndsTheCallWithItsCode) {
    auto request = helloRequest(IvokRpc::kTagHelloThenCommand, "t");
    // The response has no IVOKMsg, so the failure code must be handled before anything reads the
    // message; -3 reaches the caller unchanged.
    auto response = std::make_shared<QZUdpResponseBase>(-3);
    response->setRequest(request);
    rpc->handleRequestCallback(response);
    EXPECT_EQ(codes, (std::vector<std::int64_t>{-3}));
}

TEST(IVOKMsg, DescriptionNeverShowsTheToken) {
    std::string token = "00112233445566778899AABBCCDDEEFF";
    IVOKMsg msg(42, 9, platform::Bytes(token.begin(), token.end()), std::nullopt);
    // The token stays readable through its own accessor, while the description may show the device
    // id 42 but not the token.
    EXPECT_EQ(msg.tokenText(), token);
    EXPECT_EQ(msg.description().find(token), std::string::npos);
    EXPECT_NE(msg.description().find("42"), std::string::npos);
}
