// The message structs' wire form, flags, archive and text form.

#include <gtest/gtest.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "KnPushSchema.h"
#include "ZoPushSDK/protocol/knpush.h"

using knpush_test::hexBytes;
using knpush_test::hexText;
using platform::Bytes;

namespace {

// A failed encode yields an empty buffer after the EXPECT has reported it. That can't pass for a
// real encoding, since even a struct with no field set takes one byte.
Bytes encoded(const KnPushStruct& value) {
    auto bytes = value.encode();
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : Bytes{};
}

// ---------------------------------------------------------------------------
// Fixed byte vectors.

TEST(KnPushStructVectors, EveryStructWithNoFieldSetIsTheStopByte) {
    for (const auto& name : knpush_test::structNames()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(hexText(encoded(*knpush_test::makeStruct(name))), "00");
    }
}

// A field is a type byte, a two-byte big-endian id and the value; 00 ends the struct. In "0A 0001
// 0000000000000005 00", 0A is i64, the id is 1 and the value 5. Strings (0B) put a four-byte
// length before their bytes.
TEST(KnPushStructVectors, FixedEncodings) {
    Target target;
    target.setChannelId(5);

    KnPushActionSubscription subscription;
    subscription.setTopic("t");
    KnPushActionUnSubscription unsubscription;
    unsubscription.setTopic("t");

    KnPushActionCommand command;
    command.setCmdName("set-alias");
    // On the wire the list is 0F 0006, element type 0B, count 00000001, and then the one element
    // as length 00000001 and the byte 61.
    command.setCmdArgs(KnPushStringList{"a"});
    command.setCategory("c");

    KnPushActionNotification sleepPing;
    // False is still written, as 02 0006 00: the set flag decides whether a bool goes out, not its
    // value.
    sleepPing.setRequireAck(false);

    KnPushActionPresence online;
    online.setIsOnline(true);
    KnPushActionPresence offline;
    offline.setIsOnline(false);

    KnPushActionSendFeedback feedback;
    // An empty map is a value too. It is written with both its types and a count of zero, unlike a
    // map that was never set.
    feedback.setFeedbacks(KnPushStringMap{});

    // An acknowledgement of a push that came without its message: the id is
    // flagged set but has no value, messageTs is 0.
    KnPushActionAckMessage ack;
    ack.setId(std::nullopt);
    ack.setMessageTs(0);

    // The cases hold references, so the structs have to be named locals that outlive the table.
    struct Case {
        const char* what;
        const KnPushStruct& value;
        const char* hex;
    } cases[] = {
        {"target channelId 5", target, "0A 0001 0000000000000005 00"},
        {"subscription topic t", subscription, "0B 0005 00000001 74 00"},
        {"unsubscription topic t", unsubscription, "0B 0005 00000001 74 00"},
        {"command", command,
         "0B 0005 00000009 7365742D616C696173 0F 0006 0B 00000001 00000001 61 0B 0009 00000001 63 00"},
        {"notification requireAck NO", sleepPing, "02 0006 00 00"},
        {"presence isOnline YES", online, "02 0008 01 00"},
        {"presence isOnline NO", offline, "02 0008 00 00"},
        {"feedback with an empty map", feedback, "0D 0005 0B 0B 00000000 00"},
        {"ack without its message", ack, "0A 0005 0000000000000000 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected text passes through hexBytes and back to drop the grouping spaces, so both
        // sides have the same form.
        EXPECT_EQ(hexText(encoded(c.value)), hexText(hexBytes(c.hex)));
    }
    // The sum is 16 bytes for cmdName (3 header, 4 length, 9 text), 13 for cmdArgs, 8 for category
    // and 1 for the stop byte.
    EXPECT_EQ(encoded(command).size(), 38u);
}

TEST(KnPushStructVectors, UnsetPrimitiveLeavesTheWireButStillPrints) {
    KnPushActionPresence presence;
    presence.setIsOnline(true);
    // Unsetting a primitive clears its flag but leaves the stored value, which is why description
    // still shows 1 below. Object fields differ: unsetting one drops its value as well.
    presence.unsetIsOnline();
    EXPECT_FALSE(presence.isOnlineIsSet());
    EXPECT_EQ(hexText(encoded(presence)), "00");
    // The commas on both sides pin the whole entry, so a longer number such as 10 would not match.
    EXPECT_NE(presence.description().find(",isOnline:1,"), std::string::npos);
}

TEST(KnPushStructVectors, OutgoingEnvelopeCarriesFieldsOneToFourAndSevenInOrder) {
    KnPushActionSubscription action;
    action.setTopic("t");
    KnPushActionContainer envelope;
    // The setters in the channel's order; the wire keeps id order.
    envelope.setPushAction(encoded(action));
    envelope.setAction(3);
    envelope.setIsRequest(true);
    envelope.setEncryptAction(false);
    envelope.setAppid("app");
    envelope.setPackageName("pkg");
    envelope.setTarget(Target::initWithChannelId(5, "u", "d", "r", false));
    // Field 4 holds the encoded subscription as opaque bytes: 3 for the header, 4 for the length,
    // 1 for "t" and 1 for its own stop byte make the 00000009. At the end the first 00 closes the
    // nested target and the second closes the envelope.
    EXPECT_EQ(hexText(encoded(envelope)),
              hexText(hexBytes("08 0001 00000003"
                               "02 0002 00"
                               "02 0003 01"
                               "0B 0004 00000009 0B000500000001 74 00"
                               "0B 0005 00000003 617070"
                               "0B 0006 00000003 706B67"
                               "0C 0007"
                               "  0A 0001 0000000000000005"
                               "  0B 0002 00000001 75"
                               "  0B 0003 00000001 64"
                               "  0B 0004 00000001 72"
                               "  02 0005 00"
                               "  00"
                               "00")));
}

// ---------------------------------------------------------------------------
// Flags and round trips.

TEST(KnPushStructRoundTrip, EveryStructFilledComesBackFieldForField) {
    // These counts tie the hand-written class table to the IDL. A struct added to one and not the
    // other fails here, before the loop looks names up in both.
    ASSERT_EQ(knpush_test::structNames().size(), 21u);
    ASSERT_EQ(knpush_test::schema().size(), 21u);
    for (const auto& name : knpush_test::structNames()) {
        SCOPED_TRACE(name);
        const Bytes filled = knpush_test::filledEncoding(name);
        auto first = knpush_test::makeStruct(name);
        ASSERT_TRUE(first->decode(filled).ok());
        // Our encoding is the same bytes, field for field.
        EXPECT_EQ(hexText(encoded(*first)), hexText(filled));
        // Every field the input carried is set (the archive lists the set
        // fields), and a second decode agrees.
        const auto fields = first->encodeWithCoder();
        // A field the decoder skipped would be missing from the archive form and lower this count,
        // whichever field it was.
        EXPECT_EQ(fields.size(), knpush_test::schema().at(name).fields.size());
        auto second = knpush_test::makeStruct(name);
        ASSERT_TRUE(second->decode(encoded(*first)).ok());
        // Also compares set flags and values after a trip through our own encoder, which the byte
        // check alone does not cover.
        EXPECT_EQ(second->encodeWithCoder(), fields);
        EXPECT_EQ(second->text(), first->text());
    }
}

TEST(KnPushStructRoundTrip, ObjectFieldSetWithoutValueIsLeftOutAndComesBackUnset) {
    // The initialiser flags all five fields as set, even those given no value. Fields 2 and 4 are
    // therefore set yet absent from the bytes, which go from id 1 to 3 to 5.
    auto target = Target::initWithChannelId(7, std::nullopt, "srv", std::nullopt, false);
    EXPECT_TRUE(target->userIdIsSet());
    EXPECT_FALSE(target->userId().has_value());
    EXPECT_EQ(hexText(encoded(*target)),
              hexText(hexBytes("0A 0001 0000000000000007 0B 0003 00000003 737276 02 0005 00 00")));
    EXPECT_EQ(target->description(), "Target(channelId:7,userId:\"(null)\",server:\"srv\",resource:\"(null)\",isPreview:0)");

    Target back;
    ASSERT_TRUE(back.decode(encoded(*target)).ok());
    // The wire can't tell "set without a value" from "not set", so the flag is lost on this trip.
    // The keyed archive does keep it.
    EXPECT_FALSE(back.userIdIsSet());
    EXPECT_FALSE(back.resourceIsSet());
    EXPECT_TRUE(back.serverIsSet());
    EXPECT_EQ(back.server(), "srv");
    EXPECT_EQ(back.channelId(), 7);
    // isPreview was false but was written, so its flag comes back.
    EXPECT_TRUE(back.isPreviewIsSet());

    KnPushActionSendMessage push;
    // A null nested struct follows the same rule as a missing string: the flag is raised, nothing
    // is written and the stop byte alone remains.
    push.setMessage(nullptr);
    EXPECT_TRUE(push.messageIsSet());
    EXPECT_EQ(hexText(encoded(push)), "00");
}

TEST(KnPushStructRoundTrip, UnsetObjectFieldDropsItsValue) {
    KnPushActionRegistrationResult result;
    result.setRegId("r1");
    // After this the flag and the value are both gone, so a later read can't return the old id.
    result.unsetRegId();
    EXPECT_FALSE(result.regIdIsSet());
    EXPECT_FALSE(result.regId().has_value());
    EXPECT_EQ(hexText(encoded(result)), "00");
}

TEST(KnPushStructRoundTrip, ReadingIntoAFilledStructChangesOnlyTheFieldsThatCome) {
    Target target;
    target.setUserId("old");
    target.setServer("kept");
    // The input carries just field 2 with the text "new". Decoding doesn't reset the struct first,
    // so server keeps its value, and callers that want a clean result have to start from a fresh
    // object.
    ASSERT_TRUE(target.decode(hexBytes("0B 0002 00000003 6E6577 00")).ok());
    EXPECT_EQ(target.userId(), "new");
    EXPECT_EQ(target.server(), "kept");
    EXPECT_FALSE(target.channelIdIsSet());
}

TEST(KnPushStructRoundTrip, FieldThatComesTwiceKeepsTheLaterValue) {
    Target target;
    // Field 2 arrives as "a" and then as "b"; a repeat is not an error.
    ASSERT_TRUE(target.decode(hexBytes("0B 0002 00000001 61 0B 0002 00000001 62 00")).ok());
    EXPECT_EQ(target.userId(), "b");

    // A nested struct that arrives twice is replaced as a whole, not merged.
    PushMessage message;
    // The first copy of field 1 holds only channelId 5 and the second only userId "u". Merging
    // them would leave channelId set, so its absence proves the replacement.
    ASSERT_TRUE(message
                    .decode(hexBytes("0C 0001 0A 0001 0000000000000005 00"
                                     "0C 0001 0B 0002 00000001 75 00"
                                     "00"))
                    .ok());
    ASSERT_TRUE(message.to());
    EXPECT_FALSE(message.to()->channelIdIsSet());
    EXPECT_EQ(message.to()->userId(), "u");
}

TEST(KnPushStructRoundTrip, MapKeyTwiceHoldsTheLaterValueAndEmptyMapIsSet) {
    KnPushActionSendFeedback feedback;
    // The declared count is 2, but both entries use key 6B ("k") with the values "1" and "2". One
    // entry remains, so the map's size may be smaller than the count on the wire.
    ASSERT_TRUE(feedback
                    .decode(hexBytes("0D 0005 0B 0B 00000002"
                                     "00000001 6B 00000001 31"
                                     "00000001 6B 00000001 32"
                                     "00"))
                    .ok());
    ASSERT_TRUE(feedback.feedbacks());
    EXPECT_EQ(*feedback.feedbacks(), (KnPushStringMap{{"k", "2"}}));

    KnPushActionSendFeedback empty;
    ASSERT_TRUE(empty.decode(hexBytes("0D 0005 0B 0B 00000000 00")).ok());
    // An empty map that arrived is both set and present, so a caller can tell it from a missing
    // one.
    EXPECT_TRUE(empty.feedbacksIsSet());
    ASSERT_TRUE(empty.feedbacks());
    EXPECT_TRUE(empty.feedbacks()->empty());
}

TEST(KnPushStructRoundTrip, BinaryFieldKeepsBytesThatAreNotText) {
    // The bytes include a zero, and C3 28 is not valid UTF-8 because 28 can't continue the
    // sequence C3 begins. Handling the field as text could cut or alter it.
    const Bytes raw = {0xFF, 0x00, 0xC3, 0x28, 0x80, 0xFE};
    KnPushActionContainer envelope;
    envelope.setPushAction(raw);
    KnPushActionContainer back;
    ASSERT_TRUE(back.decode(encoded(envelope)).ok());
    ASSERT_TRUE(back.pushAction());
    EXPECT_EQ(*back.pushAction(), raw);
    // A field that never arrived reads as false, so only the flag tells it from a false that was
    // sent.
    EXPECT_FALSE(back.encryptActionIsSet());
    EXPECT_FALSE(back.encryptAction());
}

// ---------------------------------------------------------------------------
// Skipping.

TEST(KnPushStructSkip, UnknownLeftOutAndMistypedFieldsAreSkipped) {
    // Skipping must consume exactly the skipped value's bytes, or the next field header is read
    // from the wrong place. Most cases put a known field after the skipped one, and its survival
    // shows the position was right. In the first case id 0x63 carries a length of 2 and two bytes,
    // after which field 2 is read normally.
    struct Case {
        const char* what;
        const char* name;
        const char* hex;
        const char* expectedReencoding;
    } cases[] = {
        {"unknown id between known fields", "Target",
         "0A 0001 0000000000000001 0B 0063 00000002 7A7A 0B 0002 00000001 75 00",
         "0A 0001 0000000000000001 0B 0002 00000001 75 00"},
        {"unknown struct, map and list ids", "Target",
         "0C 0009 0B 0001 00000001 78 00 0D 000A 0B 0B 00000001 00000001 6B 00000001 76"
         " 0F 000B 08 00000002 00000001 00000002 02 0005 01 00",
         "02 0005 01 00"},
        {"command field 8 is left out", "KnPushActionCommand",
         "0B 0008 00000001 78 0B 0009 00000001 63 00", "0B 0009 00000001 63 00"},
        {"command result field 11 is left out", "KnPushActionCommandResult",
         "0B 000B 00000001 78 0B 000C 00000001 63 00", "0B 000C 00000001 63 00"},
        {"subscription result request as a string", "KnPushActionSubscriptionResult",
         "0B 0005 00000001 78 0A 0006 0000000000000000 0B 0008 00000001 74 00",
         "0A 0006 0000000000000000 0B 0008 00000001 74 00"},
        {"i64 field sent as i32", "Target", "08 0001 00000005 0B 0003 00000001 73 00",
         "0B 0003 00000001 73 00"},
        {"nested struct skips fields it does not know", "KnPushActionSendFeedbackResult",
         "0C 0005 0B 0007 00000003 706B67 0B 0006 00000001 63 00 0A 0006 0000000000000002 00",
         "0C 0005 0B 0006 00000001 63 00 0A 0006 0000000000000002 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto value = knpush_test::makeStruct(c.name);
        // A skipped field is not a failure, whether its id is unknown or its wire type differs.
        // For an i64 field sent as i32, the type on the wire sets how many bytes to pass over:
        // four, not eight.
        ASSERT_TRUE(value->decode(hexBytes(c.hex)).ok());
        // Skipped fields are dropped, not kept for later, so decoding and encoding again shortens
        // such input.
        EXPECT_EQ(hexText(encoded(*value)), hexText(hexBytes(c.expectedReencoding)));
    }
}

// ---------------------------------------------------------------------------
// Malformed input: an error, never a crash, nothing allocated for a size the
// input cannot hold (the sanitizer build runs these).

TEST(KnPushStructMalformed, ErrorsForMalformedInput) {
    // Sizes are signed 32-bit, so FFFFFFFF is -1 and gives the negative size error. A positive
    // size too large for the input gives the size limit error instead, as with 0x01000000 elements
    // claimed by a 9-byte input. Type bytes that Thrift does not define, such as 20 or 42, count
    // as bad data, also inside a value being skipped.
    struct Case {
        const char* what;
        const char* name;
        const char* hex;
        std::int64_t code;
    } cases[] = {
        {"empty input", "Target", "", KnPushStruct::kErrorTruncated},
        {"truncated i64", "Target", "0A 0001 000000", KnPushStruct::kErrorTruncated},
        {"missing stop", "Target", "0A 0001 0000000000000005", KnPushStruct::kErrorTruncated},
        {"negative string size", "Target", "0B 0002 FFFFFFFF 00", KnPushStruct::kErrorNegativeSize},
        {"string size 0x7FFFFFFF", "Target", "0B 0002 7FFFFFFF 00", KnPushStruct::kErrorSizeLimit},
        {"list of 0x01000000 in 9 bytes", "KnPushActionCommand", "0F 0006 0B 01000000 00",
         KnPushStruct::kErrorSizeLimit},
        {"map of 0x7FFFFFFF", "KnPushActionSendFeedback", "0D 0005 0B 0B 7FFFFFFF 00",
         KnPushStruct::kErrorSizeLimit},
        {"negative list size", "KnPushActionCommand", "0F 0006 0B FFFFFFFF 00",
         KnPushStruct::kErrorNegativeSize},
        {"skipped list of 0x01000000", "Target", "0F 0063 0B 01000000 00", KnPushStruct::kErrorSizeLimit},
        {"bad wire type", "Target", "20 0001 00 00", KnPushStruct::kErrorBadData},
        {"bad type inside a skipped map", "Target", "0D 0063 20 20 00000001 00 00", KnPushStruct::kErrorBadData},
        {"no such type in a known map", "KnPushActionSendFeedback", "0D 0005 42 0B 00000000 00",
         KnPushStruct::kErrorBadData},
        {"negative type byte", "Target", "FF 0001 00", KnPushStruct::kErrorBadData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto value = knpush_test::makeStruct(c.name);
        auto status = value->decode(hexBytes(c.hex));
        ASSERT_FALSE(status.ok());
        // The code is checked together with the domain, since a number alone doesn't say whose
        // error it is.
        EXPECT_EQ(status.error().domain(), KnPushStruct::kErrorDomain);
        EXPECT_EQ(status.error().code(), c.code);
    }
}

// An action field that came empty is a span with no pointer; reading it
// must be the same truncation error, never arithmetic on a null pointer
// (clang's undefined-behaviour checks stop there).
TEST(KnPushStructMalformed, EmptySpanWithoutPointerIsTruncated) {
    // A default ByteView takes the same path as an empty buffer, and even an empty struct needs
    // its stop byte, so zero bytes can't be valid.
    KnPushActionSendMessage message;
    auto status = message.decode(platform::ByteView());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code(), KnPushStruct::kErrorTruncated);
}

TEST(KnPushStructMalformed, DeepNestingIsRefused) {
    // Unknown struct fields nested 200 deep, and known nested structs whose
    // unknown children go on nesting.
    Bytes deep;
    // Each round adds the header of a struct field with unknown id 0x63, opening one more level
    // inside the last.
    for (int i = 0; i < 200; ++i) {
        deep.insert(deep.end(), {0x0C, 0x00, 0x63});
    }
    // One stop byte for each of the 200 nested structs and one for Target itself. The input is
    // otherwise complete, so depth is the only reason to refuse it and truncation can't hide the
    // result.
    deep.insert(deep.end(), 201, 0x00);
    Target target;
    auto status = target.decode(deep);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code(), KnPushStruct::kErrorDepthLimit);

    // A list of lists of lists...: each level one element.
    Bytes lists = {0x0F, 0x00, 0x63};
    // Each round is an element type of list and a count of 1, five bytes a level. Lists have to
    // count towards the depth limit too, since skipping them nests without any struct in between.
    for (int i = 0; i < 200; ++i) lists.insert(lists.end(), {0x0F, 0x00, 0x00, 0x00, 0x01});
    // The innermost list holds strings and has a count of zero; the last 00 is the stop byte of
    // the struct. This input is complete as well.
    lists.insert(lists.end(), {0x0B, 0x00, 0x00, 0x00, 0x00, 0x00});
    status = target.decode(lists);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code(), KnPushStruct::kErrorDepthLimit);
}

TEST(KnPushStructMalformed, EveryTruncationFailsAndKeepsWhatWasRead) {
    const Bytes filled = knpush_test::filledEncoding("KnPushActionContainer");
    for (std::size_t size = 0; size + 1 < filled.size(); ++size) {
        // A new envelope for each prefix is essential: decoding keeps earlier fields, so a reused
        // one would still report action as set from a previous pass.
        KnPushActionContainer envelope;
        auto status = envelope.decode(platform::ByteView(filled.data(), size));
        ASSERT_FALSE(status.ok()) << size;
        EXPECT_EQ(status.error().code(), KnPushStruct::kErrorTruncated) << size;
        // Field 1 (an i32, 7 bytes with its header) was stored when it fit.
        EXPECT_EQ(envelope.actionIsSet(), size >= 7) << size;
    }
}

TEST(KnPushStructMalformed, ProtocolEntryPointsReportFailuresInsteadOfThrowing) {
    using apache::thrift::protocol::TBinaryProtocol;
    using apache::thrift::transport::TMemoryBuffer;
    // The header announces an i64, but just one of its eight bytes follows.
    Bytes truncated = hexBytes("0A 0001 00");
    auto input = std::make_shared<TMemoryBuffer>(truncated.data(), static_cast<std::uint32_t>(truncated.size()));
    TBinaryProtocol reader(input);
    Target target;
    // On a short buffer the Thrift transport throws, and read has to turn that into a status with
    // the same code that decode gives.
    auto status = target.read(reader);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code(), KnPushStruct::kErrorTruncated);

    // A buffer that only observes two fixed bytes cannot grow to take a struct.
    std::uint8_t fixed[2] = {};
    // With OBSERVE the buffer does not own its memory, so it can't reallocate and throws when
    // space runs out. The struct needs far more than two bytes for the userId text.
    auto output = std::make_shared<TMemoryBuffer>(fixed, 2, TMemoryBuffer::OBSERVE);
    TBinaryProtocol writer(output);
    target.setUserId("too long for the buffer");
    status = target.write(writer);
    ASSERT_FALSE(status.ok());
    // Only the domain is checked here, which leaves open the code a failed write gives.
    EXPECT_EQ(status.error().domain(), KnPushStruct::kErrorDomain);
}

TEST(KnPushStructMalformed, OversizedInputIsRefusedBeforeReading) {
    // One byte over the limit, and all zeros on purpose: the first 00 would be read as a stop byte
    // and decode as an empty struct. Getting an error therefore shows that the length is checked
    // before any field is read.
    Bytes huge(KnPushStruct::kMaxDecodeBytes + 1, 0);
    Target target;
    auto status = target.decode(huge);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code(), KnPushStruct::kErrorSizeLimit);
}

// ---------------------------------------------------------------------------
// Text form.

TEST(KnPushStructText, TextForms) {
    auto meta = std::make_shared<PushMetaInfo>();
    // The quotes in the text show that description puts values in as they are, without escaping
    // them. The output is meant for reading and can't be parsed back reliably.
    meta->setDescription("Hello \"you\"");
    meta->setTitle("t");
    KnPushActionContainer envelope;
    envelope.setAction(5);
    // Byte fields print as lower-case hex in angle brackets, here <0aff>, so any content stays
    // printable.
    envelope.setPushAction(Bytes{0x0A, 0xFF});
    envelope.setMetaInfo(meta);

    KnPushActionContainer noMeta;
    // An empty metadata object prints as (null), just like a missing one, so this text can't tell
    // the two apart.
    noMeta.setMetaInfo(std::make_shared<PushMetaInfo>());

    KnPushActionRegistrationResult result;
    result.setRegId("rid");
    // The secret and the token below print as <set>, while regId prints in full. The token sits in
    // a nested request, which shows that masking also holds when a struct is printed as part of
    // another.
    result.setRegSecret("s3cret");
    auto request = std::make_shared<KnPushActionRegistration>();
    request->setToken("tok3n");
    result.setRequest(request);

    KnPushActionPresence presence;
    // Maps print as quoted pairs in braces. isOnline is not set in this struct and still prints as
    // 0, because the text form shows stored values and not flags.
    presence.setParams(KnPushStringMap{{"a", "1"}, {"b", "2"}});
    presence.setFrom("me");

    KnPushActionCommand command;
    command.setCmdArgs(KnPushStringList{"x", "y"});

    struct Case {
        const char* what;
        // Held by value, as description is called on temporaries such as Target(). Because this
        // side is a std::string, the comparison below is by content and not by pointer.
        std::string text;
        const char* expected;
    } cases[] = {
        {"empty target", Target().description(),
         "Target(channelId:0,userId:\"(null)\",server:\"(null)\",resource:\"(null)\",isPreview:0)"},
        {"envelope with metadata", envelope.description(),
         "KnPushActionContainer(action:5,encryptAction:0,isRequest:0,pushAction:\"<0aff>\",appid:\"(null)\","
         "packageName:\"(null)\",target:(null),metaInfo:Hello \"you\")"},
        {"metadata without description", noMeta.description(),
         "KnPushActionContainer(action:0,encryptAction:0,isRequest:0,pushAction:\"(null)\",appid:\"(null)\","
         "packageName:\"(null)\",target:(null),metaInfo:(null))"},
        {"secrets masked", result.description(),
         "KnPushActionRegistrationResult(debug:\"(null)\",target:(null),id:\"(null)\",appId:\"(null)\","
         "request:KnPushActionRegistration(debug:\"(null)\",target:(null),id:\"(null)\",appId:\"(null)\","
         "appVersion:\"(null)\",packageName:\"(null)\",token:\"<set>\",deviceId:\"(null)\",aliasName:\"(null)\","
         "sdkVersion:\"(null)\"),errorCode:0,reason:\"(null)\",regId:\"rid\",regSecret:\"<set>\","
         "packageName:\"(null)\")"},
        {"presence", presence.description(),
         "KnPushActionPresence(debug:\"(null)\",target:(null),id:\"(null)\",appId:\"(null)\","
         "appVersion:\"(null)\",sdkVersion:\"(null)\",params:{\"a\":\"1\",\"b\":\"2\"},isOnline:0,from:\"me\")"},
        {"list", command.description(),
         "KnPushActionCommand(debug:\"(null)\",target:(null),id:\"(null)\",appId:\"(null)\",cmdName:\"(null)\","
         "cmdArgs:[\"x\",\"y\"],packageName:\"(null)\",category:\"(null)\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.text, c.expected);
    }
    // PushMetaInfo's description is its field.
    EXPECT_EQ(meta->description(), "Hello \"you\"");
    EXPECT_EQ(meta->text(), "Hello \"you\"");
    // With no description there is still a text, so code that prints any struct through text()
    // gets something to show.
    EXPECT_EQ(PushMetaInfo().text(), "(null)");
}

// ---------------------------------------------------------------------------
// Keyed archiving.

TEST(KnPushStructArchive, ArchivesSetFieldsUnderTheirNames) {
    // Setting appid to no value is deliberate: the archive must tell it from isRequest, which is
    // never set.
    KnPushActionContainer envelope;
    envelope.setAction(1);
    envelope.setAppid(std::nullopt);
    envelope.setPushAction(Bytes{1, 2});
    envelope.setTarget(Target::initWithChannelId(5, "u", std::nullopt, "r", true));

    const auto fields = envelope.encodeWithCoder();
    // The four entries are action, appid, pushAction and target. The null appid counts, since
    // entries follow the set flags.
    EXPECT_EQ(fields.size(), 4u);
    ASSERT_TRUE(fields.find("appid"));
    EXPECT_TRUE(fields.find("appid")->isNull());
    EXPECT_EQ(fields.getInt("action"), 1);
    EXPECT_FALSE(fields.contains("isRequest"));

    // Through an archive's bytes and back.
    auto data = platform::KeyedArchiver::archivedDataWithRootObject(platform::KeyedArchiver::encodeObject(envelope));
    ASSERT_TRUE(data.ok());
    auto root = platform::KeyedUnarchiver::unarchiveObjectWithData(*data);
    ASSERT_TRUE(root);
    // The class is named by the caller here, so the result can be used as an envelope without a
    // cast.
    auto back = platform::KeyedUnarchiver::decodeObjectOfClass<KnPushActionContainer>(*root);
    ASSERT_TRUE(back);
    // The null entry brings the flag back without a value, which the binary form can't do. Below,
    // the nested target's server shows the same, so nested structs must be archived by this rule
    // as well.
    EXPECT_TRUE(back->appidIsSet());
    EXPECT_FALSE(back->appid().has_value());
    EXPECT_FALSE(back->isRequestIsSet());
    ASSERT_TRUE(back->target());
    EXPECT_TRUE(back->target()->serverIsSet());
    EXPECT_FALSE(back->target()->server().has_value());
    // The wire form has to match too, which covers the values not checked one by one, pushAction
    // among them.
    EXPECT_EQ(hexText(encoded(*back)), hexText(encoded(envelope)));
}

TEST(KnPushStructArchive, EveryStructFilledSurvivesTheArchive) {
    for (const auto& name : knpush_test::structNames()) {
        SCOPED_TRACE(name);
        auto value = knpush_test::makeStruct(name);
        ASSERT_TRUE(value->decode(knpush_test::filledEncoding(name)).ok());
        // No class is named in this call, so the object comes back as whatever the archive
        // describes. That requires the unarchiver to be able to find and create each of the struct
        // classes.
        auto back = platform::KeyedUnarchiver::decodeObject(platform::KeyedArchiver::encodeObject(*value));
        // The cast gives null if the object is missing or of another kind, and the assertion after
        // it stops the test before the pointer is used. The pointer does not own the object; back
        // does.
        auto* restored = dynamic_cast<KnPushStruct*>(back.get());
        ASSERT_TRUE(restored);
        EXPECT_EQ(hexText(encoded(*restored)), hexText(encoded(*value)));
    }
}

// Nothing can be checked afterwards because the call changes no state. The test passes if the
// header compiles and the call returns.
TEST(KnPushStructConstants, InitializeDoesNothing) { knpushConstants::initialize(); }

}  // namespace
