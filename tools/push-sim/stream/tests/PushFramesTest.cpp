// The simulator's own push-channel pieces: RC4, Base64 and the frame key.
#include <gtest/gtest.h>

#include "push-sim/stream/PushFrames.h"

namespace {

// Writes each byte as two lowercase digits, high half first, so 0xBB gives "bb". The loop variable
// is unsigned because a signed char above 0x7F would shift to a negative index.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(PushFrames, Rc4AndBase64Vectors) {
    // The classic published RC4 vectors.
    EXPECT_EQ(hex(pushsim::PushFrames::rc4("Key", "Plaintext")), "bbf316e8d940af0ad3");
    EXPECT_EQ(hex(pushsim::PushFrames::rc4("Wiki", "pedia")), "1021bf0420");
    // RFC 4648.
    EXPECT_EQ(pushsim::PushFrames::base64("foob"), "Zm9vYg==");
    EXPECT_EQ(pushsim::PushFrames::unbase64("Zm9vYg=="), "foob");
    EXPECT_EQ(pushsim::PushFrames::unbase64("Zm9vYmE="), "fooba");
    // Three characters are not a whole group of four, so the unpadded text is refused, not decoded
    // in part.
    EXPECT_FALSE(pushsim::PushFrames::unbase64("Zm9"));
    // The first argument is Base64: it decodes to "secret", then the separator and the id are
    // appended as they are.
    EXPECT_EQ(pushsim::PushFrames::frameKey("c2VjcmV0", ':', "Abcd1"), "secret:Abcd1");
}

TEST(PushFrames, ARegistrationResultReadsBackAsAFrame) {
    // A frame the server seals decodes with the same key and nothing else.
    const std::string stanza = pushsim::PushFrames::registrationResultStanza("r1", 0, "reg", "sec", "c2VjcmV0", ':',
                                                                             "push.test");
    // The leading space keeps the search from matching inside chid='; 5 is the length of the
    // searched text.
    auto idAt = stanza.find(" id='") + 5;
    const std::string id = stanza.substr(idAt, stanza.find('\'', idAt) - idAt);
    auto s = stanza.find("<s>") + 3;
    const std::string frame = stanza.substr(s, stanza.find("</s>") - s);
    auto read = pushsim::PushFrames::readClientFrame(id, frame, "c2VjcmV0", ':');
    EXPECT_TRUE(read.decoded);
    EXPECT_EQ(read.action, 1);
    // RC4 carries no integrity check, so a wrong key yields noise, not a sure error. Only a
    // decoded frame that also has action 1 counts as a failure here.
    EXPECT_FALSE(pushsim::PushFrames::readClientFrame(id, frame, "b3RoZXI=", ':').action == 1 &&
                 pushsim::PushFrames::readClientFrame(id, frame, "b3RoZXI=", ':').decoded);
}

}  // namespace
