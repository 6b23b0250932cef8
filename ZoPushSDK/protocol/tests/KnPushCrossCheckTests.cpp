// Our structs against the code thrift-compiler makes from knpush.thrift: the
// same values encode to the same bytes, and each side reads the other's.

#include <gtest/gtest.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "KnPushSchema.h"
#include "ZoPushSDK/protocol/knpush.h"
#include "knpush_types.h"

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
using knpush_test::hexText;
using platform::Bytes;

namespace {

// The bytes are copied out before returning because getBuffer only hands back a pointer into
// memory that the TMemoryBuffer owns, and that buffer dies with this function.
template <class Generated>
Bytes generatedEncoding(const Generated& value) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol out(buffer);
    value.write(&out);
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    buffer->getBuffer(&data, &size);
    return Bytes(data, data + size);
}

// Wraps the input without copying it: TMemoryBuffer observes the caller's bytes by default, so
// they must stay alive until read returns. The const_cast is there because the constructor takes a
// non-const pointer, though reading doesn't change the bytes. Malformed input makes the generated
// read throw, which ends the calling test.
template <class Generated>
Generated generatedDecoding(const Bytes& bytes) {
    auto buffer = std::make_shared<TMemoryBuffer>(const_cast<std::uint8_t*>(bytes.data()),
                                                  static_cast<std::uint32_t>(bytes.size()));
    TBinaryProtocol in(buffer);
    Generated value;
    value.read(&in);
    return value;
}

// Reads with our struct's protocol-level entry points.
Bytes oursThroughProtocol(KnPushStruct& ours, const Bytes& input) {
    auto inBuffer = std::make_shared<TMemoryBuffer>(const_cast<std::uint8_t*>(input.data()),
                                                    static_cast<std::uint32_t>(input.size()));
    TBinaryProtocol in(inBuffer);
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value. After a failed read the write still runs, on whatever fields were stored.
    EXPECT_TRUE(ours.read(in).ok());
    auto outBuffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol out(outBuffer);
    EXPECT_TRUE(ours.write(out).ok());
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    outBuffer->getBuffer(&data, &size);
    return Bytes(data, data + size);
}

// The name has to be the IDL name of both template arguments, because it selects the sample bytes
// while the types select the two decoders. A fatal assertion in here leaves this function alone,
// not the whole test program.
template <class Ours, class Generated>
void crossCheck(const std::string& name) {
    SCOPED_TRACE(name);
    // The sample comes from a third writer driven by the IDL, so neither implementation under
    // comparison produces its own starting input.
    const Bytes filled = knpush_test::filledEncoding(name);

    // The same values on both sides: each decodes the filled form.
    Ours ours;
    ASSERT_TRUE(ours.decode(filled).ok());
    const Generated theirs = generatedDecoding<Generated>(filled);

    // Both encode those values to the same bytes.
    auto ourBytes = ours.encode();
    ASSERT_TRUE(ourBytes.ok());
    const Bytes theirBytes = generatedEncoding(theirs);
    // Compared as hex text so that a mismatch prints readable bytes.
    EXPECT_EQ(hexText(*ourBytes), hexText(theirBytes));

    // The generated code reads our bytes back to equal values...
    EXPECT_TRUE(generatedDecoding<Generated>(*ourBytes) == theirs);
    // ...and we read theirs back to the same encoding, also through a
    // protocol reader and writer of our own choosing.
    Ours fromTheirs;
    ASSERT_TRUE(fromTheirs.decode(theirBytes).ok());
    // Equal bytes would not show a field flagged as set without a value, as such a field stays off
    // the wire. Comparing the archive form checks the set flags as well.
    EXPECT_EQ(fromTheirs.encodeWithCoder(), ours.encodeWithCoder());
    Ours viaProtocol;
    EXPECT_EQ(hexText(oursThroughProtocol(viaProtocol, theirBytes)), hexText(theirBytes));

    // An empty struct agrees too.
    auto emptyBytes = Ours().encode();
    ASSERT_TRUE(emptyBytes.ok());
    // With no field set, both sides should give the lone stop byte 00.
    EXPECT_EQ(*emptyBytes, generatedEncoding(Generated()));
}

// The leading :: selects our global class and knpushgen:: the generated one of the same name,
// while #Name turns that name into the schema key. One argument therefore has to be valid in all
// three places.
#define KNPUSH_CROSS_CHECK(Name) \
    TEST(KnPushCrossCheck, Name) { crossCheck<::Name, knpushgen::Name>(#Name); }

// A struct added to the IDL needs its own line here, since this list is not derived from the
// schema.
KNPUSH_CROSS_CHECK(Target)
KNPUSH_CROSS_CHECK(PushMetaInfo)
KNPUSH_CROSS_CHECK(KnPushActionContainer)
KNPUSH_CROSS_CHECK(PushMessage)
KNPUSH_CROSS_CHECK(KnPushActionSendMessage)
KNPUSH_CROSS_CHECK(KnPushActionAckMessage)
KNPUSH_CROSS_CHECK(KnPushActionRegistration)
KNPUSH_CROSS_CHECK(KnPushActionRegistrationResult)
KNPUSH_CROSS_CHECK(KnPushActionUnRegistration)
KNPUSH_CROSS_CHECK(KnPushActionUnRegistrationResult)
KNPUSH_CROSS_CHECK(KnPushActionSubscription)
KNPUSH_CROSS_CHECK(KnPushActionSubscriptionResult)
KNPUSH_CROSS_CHECK(KnPushActionUnSubscription)
KNPUSH_CROSS_CHECK(KnPushActionUnSubscriptionResult)
KNPUSH_CROSS_CHECK(KnPushActionCommand)
KNPUSH_CROSS_CHECK(KnPushActionCommandResult)
KNPUSH_CROSS_CHECK(KnPushActionNotification)
KNPUSH_CROSS_CHECK(KnPushActionAckNotification)
KNPUSH_CROSS_CHECK(KnPushActionSendFeedback)
KNPUSH_CROSS_CHECK(KnPushActionSendFeedbackResult)
KNPUSH_CROSS_CHECK(KnPushActionPresence)

// Values set through the setters on both sides, as the push channel builds an
// outgoing envelope, give the same bytes.
TEST(KnPushCrossCheck, EnvelopeBuiltThroughSetters) {
    // The action is encoded first because the envelope carries it as a finished byte string, not
    // as a nested struct.
    KnPushActionRegistration registration;
    registration.setId("m1");
    registration.setAppId("app");
    registration.setToken("tok");
    registration.setPackageName("pkg");
    registration.setDeviceId("dev");
    registration.setSdkVersion("1.0");
    registration.setAppVersion("2.0");
    auto action = registration.encode();
    ASSERT_TRUE(action.ok());

    KnPushActionContainer envelope;
    // Field 4 is set before field 1 here and below on the generated side. Setter order must not
    // reach the wire, which follows field ids.
    envelope.setPushAction(*action);
    envelope.setAction(1);
    envelope.setIsRequest(true);
    envelope.setEncryptAction(false);
    envelope.setAppid("app");
    envelope.setPackageName("pkg");
    envelope.setTarget(Target::initWithChannelId(5, "user", "xmpp.example", "res", false));

    knpushgen::KnPushActionRegistration theirRegistration;
    // The __set_ methods also raise the field's __isset flag. Assigning the member directly would
    // leave an optional field out of the encoding.
    theirRegistration.__set_id("m1");
    theirRegistration.__set_appId("app");
    theirRegistration.__set_token("tok");
    theirRegistration.__set_packageName("pkg");
    theirRegistration.__set_deviceId("dev");
    theirRegistration.__set_sdkVersion("1.0");
    theirRegistration.__set_appVersion("2.0");
    const Bytes theirAction = generatedEncoding(theirRegistration);
    // Checked before the envelope is built, so a difference in the inner action is reported apart
    // from one in the wrapping.
    EXPECT_EQ(*action, theirAction);

    knpushgen::Target theirTarget;
    theirTarget.__set_channelId(5);
    theirTarget.__set_userId("user");
    theirTarget.__set_server("xmpp.example");
    theirTarget.__set_resource("res");
    // False is set explicitly because a set bool is written whatever its value, and our
    // initialiser also marks isPreview as set.
    theirTarget.__set_isPreview(false);
    knpushgen::KnPushActionContainer theirs;
    // Thrift holds a binary field in a std::string. Building it from the iterator range keeps the
    // zero bytes that a C string would stop at.
    theirs.__set_pushAction(std::string(theirAction.begin(), theirAction.end()));
    theirs.__set_action(1);
    theirs.__set_isRequest(true);
    theirs.__set_encryptAction(false);
    theirs.__set_appid("app");
    theirs.__set_packageName("pkg");
    theirs.__set_target(theirTarget);

    auto ours = envelope.encode();
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(hexText(*ours), hexText(generatedEncoding(theirs)));
}

}  // namespace
