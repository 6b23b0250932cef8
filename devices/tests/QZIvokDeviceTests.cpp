/*
 * Exercises the device transport from two sides: how it cuts text into pieces for a chunked
 * upload, and what callers see when a local exchange cannot succeed. The piece tests are pure
 * computations on strings. The others run under the context held by the fixture, build a device
 * from a discovery record and send through it, either straight to its transport or as an RPC
 * request. Handlers write into locals of the test, so a test whose answer arrives later turns the
 * main loop until one of them has run.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Ivok/IvokDevice.h"
#include "core/QZCoreContext.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDevice.h"
#include "devices/QZDeviceBindManager.h"
#include "devices/QZDeviceRPCRequest.h"
#include "devices/QZIvokDevice.h"
#include "platform/Context.h"
#include "platform/RunLoop.h"
#include "platform/Url.h"
#include "testing/Sandbox.h"

namespace {

using platform::Value;

// Returns just the piece lengths, which is enough because the checks inside fix the offsets: each
// piece must begin where the previous one ended. Ten bytes with k = 4 give offsets 0, 4 and 8, and
// `next` ends at 10.
std::vector<std::size_t> lengthsOf(const std::string& text, std::uint64_t k) {
    std::vector<std::size_t> out;
    std::size_t next = 0;
    for (const auto& piece : QZIvokDevice::piecesOfText(text, k)) {
        EXPECT_EQ(piece.offset, next);
        next = piece.offset + piece.length;
        out.push_back(piece.length);
    }
    // Catches a lost tail, which the offset check alone would let through.
    EXPECT_EQ(next, text.size());
    return out;
}

// The text is ten ASCII bytes, so each character is one byte and the cuts depend on the size
// alone.
TEST(QZIvokDevicePieces, ChunkSizes) {
    const std::string ten = R"({"a":"bc"})";
    ASSERT_EQ(ten.size(), 10u);
    // A size of 0 does not divide the text: it yields one piece, as does any size of 10 or more.
    // The case for 1 uses parentheses to mean ten ones; braces would make a vector holding 10 and
    // 1.
    const std::pair<std::uint64_t, std::vector<std::size_t>> cases[] = {
        {4, {4, 4, 2}}, {3, {3, 3, 3, 1}}, {10, {10}}, {20, {10}}, {0, {10}}, {1, std::vector<std::size_t>(10, 1)},
        {5, {5, 5}},
    };
    for (const auto& [k, lengths] : cases) EXPECT_EQ(lengthsOf(ten, k), lengths) << k;
}

TEST(QZIvokDevicePieces, CutsFallOnCharacterBoundaries) {
    // "a" 1 byte, "é" 2 bytes, "€" 3 bytes, "😀" 4 bytes.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // A piece ends before the character that would overflow it. With k = 4, the first two
    // characters take 3 bytes and the next needs 3 more, so the cut falls at 3 and not at 4.
    const std::pair<std::uint64_t, std::vector<std::size_t>> cases[] = {
        {2, {1, 2, 3, 4}},  // a character longer than a piece is kept whole
        {3, {3, 3, 4}},
        {4, {3, 3, 4}},
        {6, {6, 4}},
        {100, {10}},
    };
    for (const auto& [k, lengths] : cases) {
        EXPECT_EQ(lengthsOf(text, k), lengths) << k;
        // Right lengths are not the whole promise: each piece must also be valid UTF-8 by itself.
        for (const auto& piece : QZIvokDevice::piecesOfText(text, k)) {
            EXPECT_TRUE(platform::url::isValidUtf8(text.substr(piece.offset, piece.length))) << k;
        }
    }
}

class QZIvokDeviceLocalTest : public ombrik::test::SandboxTest {
protected:
    // Runs the main loop until `done` or 10 s of real time.
    static bool runUntil(const std::function<bool()>& done) { return platform::RunLoop::main()->runUntil(done, 10.0); }

    // The context connects the local network's side that transports send through.
    QZCoreContext context_;
    // Must stay declared after `context_`: members are destroyed in reverse order, so the scope
    // ends while the context it refers to still exists.
    QZCoreContext::Scope scope_{context_};
};

// Neither handler runs, for the initial location 0 or for 3, so a caller must not wait for an
// answer from a transport in these states.
TEST_F(QZIvokDeviceLocalTest, NewTransportSendsNothing) {
    auto transport = QZIvokDevice::create();
    EXPECT_EQ(transport->location(), 0);
    bool called = false;
    transport->sendPayload(Value::fromJson(R"({"id": 1, "method": "toggle"})").value(),
                           [&](const QZSafeDictionary&) { called = true; }, [&](const platform::Error&) { called = true; });
    transport->setLocation(3);
    transport->sendPayload(Value::fromJson(R"({"id": 1, "method": "toggle"})").value(),
                           [&](const QZSafeDictionary&) { called = true; }, [&](const platform::Error&) { called = true; });
    // Lets work already queued on the main loop run first, so that a handler called late would
    // still be noticed by the checks below.
    platform::RunLoop::main()->runUntilIdle();
    EXPECT_FALSE(called);
    EXPECT_FALSE(transport->isOnline());
}

TEST_F(QZIvokDeviceLocalTest, FoundDeviceIsReachedOverTheLocalNetwork) {
    auto device = QZDevFactory::deviceFromIvokDevice(IvokDevice{"4711", "Lamp", "a.lamp.v1", "127.0.0.61"});
    EXPECT_EQ(device->did(), "4711");
    EXPECT_EQ(device->model(), "a.lamp.v1");
    EXPECT_EQ(device->localip(), "127.0.0.61");
    EXPECT_EQ(device->token(), "");
    EXPECT_TRUE(device->isOnline());
    EXPECT_FALSE(device->adminFlag());
    EXPECT_FALSE(device->shareFlag());
    EXPECT_TRUE(device->resetFlag());
    EXPECT_EQ(device->pid(), 0);
    EXPECT_EQ(device->showMode(), 1);
    EXPECT_EQ(device->location(), QZDevice::kLocationLocal);
    EXPECT_NE(device->name(), "Lamp");  // only TVs take the found name
    // The transport keeps its own copy of the id, model and address, so these are checked again on
    // it and not just on the device.
    auto transport = std::dynamic_pointer_cast<QZIvokDevice>(device->iotDevice());
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->did(), "4711");
    EXPECT_EQ(transport->model(), "a.lamp.v1");
    EXPECT_EQ(transport->localIP(), "127.0.0.61");
    EXPECT_EQ(transport->location(), QZDevice::kLocationLocal);
}

// A device found on the LAN has no token until the cloud list gives it one:
// its command is not sent (-1). The transport reports it and stays local;
// the device object reports it and moves to the cloud.
TEST_F(QZIvokDeviceLocalTest, FailedLocalCommand) {
    auto device = QZDevFactory::deviceFromIvokDevice(IvokDevice{"4711", "Lamp", "a.lamp.v1", "127.0.0.61"});
    auto transport = std::dynamic_pointer_cast<QZIvokDevice>(device->iotDevice());

    std::optional<platform::Error> transportError;
    bool transportSucceeded = false;
    // Goes to the transport without the request handling of sendRPC, which is why the location is
    // still local afterwards.
    device->sendPayload(Value::fromJson(R"({"id": 1, "method": "toggle"})").value(),
                        [&](const QZSafeDictionary&) { transportSucceeded = true; },
                        [&](const platform::Error& e) { transportError = e; });
    ASSERT_TRUE(runUntil([&] { return transportError || transportSucceeded; }));
    ASSERT_TRUE(transportError);
    EXPECT_EQ(transportError->domain(), "OmbrikNetworkErrorLocal");
    EXPECT_EQ(transportError->code(), -1);
    EXPECT_EQ(transport->location(), QZDevice::kLocationLocal);

    // Has to come second: the failed RPC moves the device to the cloud, after which the local path
    // would no longer be the one under test.
    std::optional<platform::Error> rpcError;
    auto request = std::make_shared<QZDeviceRPCRequest>();
    request->setDeviceId(device->did());
    request->setPayload(Value::fromJson(R"({"method": "toggle"})").value());
    device->sendRPC(request, nullptr, [&](const platform::Error& e) { rpcError = e; });
    // Checked before the loop is turned, so the request must be stamped by the time sendRPC
    // returns.
    EXPECT_GT(request->requestTime(), 0);
    ASSERT_TRUE(runUntil([&] { return rpcError.has_value(); }));
    EXPECT_EQ(rpcError->domain(), "OmbrikNetworkErrorLocal");
    EXPECT_EQ(rpcError->code(), transportError->code());
    EXPECT_EQ(device->location(), QZDevice::kLocationCloud);
}

// A context with no local network side connected: every local exchange
// fails as one that no device answered, and nothing waits for a reply.
TEST_F(QZIvokDeviceLocalTest, WithoutALocalSideLocalExchangesFailAsUnanswered) {
    // Created before the device, so that construction and all the exchanges below happen under
    // this context.
    platform::CurrentContext bare;
    auto device =
        QZDevFactory::deviceFromIvokDevice(IvokDevice{"4713", "Lamp", "a.lamp.v1", "127.0.0.63"});
    auto transport = std::dynamic_pointer_cast<QZIvokDevice>(device->iotDevice());
    ASSERT_TRUE(transport);

    std::optional<platform::Error> transportError;
    device->sendPayload(Value::fromJson(R"({"id": 1, "method": "toggle"})").value(), nullptr,
                        [&](const platform::Error& e) { transportError = e; });
    // Checked without running the loop: the failure has to be delivered before sendPayload
    // returns. The code is -3 here, unlike the -1 for a command that was not sent for want of a
    // token.
    ASSERT_TRUE(transportError);
    EXPECT_EQ(transportError->domain(), QZIvokDevice::kLocalErrorDomain);
    EXPECT_EQ(transportError->code(), -3);
    EXPECT_EQ(transport->location(), QZDevice::kLocationLocal);

    std::optional<platform::Error> rpcError;
    auto request = std::make_shared<QZDeviceRPCRequest>();
    request->setDeviceId(device->did());
    // This request carries no payload, yet it ends with the same domain and code, and the device
    // still falls back to the cloud.
    device->sendRPC(request, nullptr, [&](const platform::Error& e) { rpcError = e; });
    ASSERT_TRUE(rpcError);
    EXPECT_EQ(rpcError->domain(), QZIvokDevice::kLocalErrorDomain);
    EXPECT_EQ(rpcError->code(), -3);
    EXPECT_EQ(device->location(), QZDevice::kLocationCloud);
    EXPECT_FALSE(device->hasLocalDeviceRPCManager());

    std::optional<std::int64_t> bound;
    auto binder = device->deviceBindManager();
    binder->bindWithProcess(nullptr, [&](std::int64_t code) { bound = code; });
    // Comparing the optional itself covers two things: an empty one is unequal to any code, so the
    // check also fails if the handler was not called before bindWithProcess returned.
    EXPECT_EQ(bound, QZDeviceBindManager::kCodeTokenFailed);
}

TEST_F(QZIvokDeviceLocalTest, DeviceReleasedWhileItsLocalCommandRuns) {
    auto device = QZDevFactory::deviceFromIvokDevice(IvokDevice{"4712", "Lamp", "a.lamp.v1", "127.0.0.62"});
    std::optional<platform::Error> error;
    auto request = std::make_shared<QZDeviceRPCRequest>();
    request->setDeviceId(device->did());
    request->setPayload(Value::fromJson(R"({"method": "toggle"})").value());
    device->sendRPC(request, nullptr, [&](const platform::Error& e) { error = e; });
    // Drops the test's only reference to the device while the command is still pending. `request`
    // and `error` stay alive in the test, and the handler writes to the latter.
    device.reset();
    // The failure still arrives; nothing touches the released device.
    ASSERT_TRUE(runUntil([&] { return error.has_value(); }));
    EXPECT_EQ(error->domain(), "OmbrikNetworkErrorLocal");
}

// The location is local, so the missing "params" is what stops the upload. It is dropped silently:
// neither handler runs and no callback stays stored on the transport.
TEST_F(QZIvokDeviceLocalTest, ChunkedUploadWithoutParamsStartsNothing) {
    auto transport = QZIvokDevice::create();
    transport->setLocation(QZDevice::kLocationLocal);
    bool called = false;
    transport->sendPayload(Value::fromJson(R"({"method": "upload"})").value(), 4, std::string("t"),
                           [&](const QZSafeDictionary&) { called = true; }, [&](const platform::Error&) { called = true; });
    platform::RunLoop::main()->runUntilIdle();
    EXPECT_FALSE(called);
    EXPECT_FALSE(transport->callback());
}

}  // namespace
