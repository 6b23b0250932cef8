/*
 * Checks two small records that need neither server nor store: one splits a colon-separated text
 * into version, iv and data, the other holds the sid, qs, sign and callback of a login.
 */
#include <gtest/gtest.h>

#include "account/RYAESStringDef.h"
#include "account/RYLoginRuntimeMetaData.h"

TEST(RYAESStringDef, ParsesExactlyThreeNonEmptyParts) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"1:aXY=:ZGF0YQ==", true}, {"2:aXY=:ZGF0YQ==", true},  // the version is checked by the decryptor
        {"1:aXY=", false},         {"1:aXY=:ZGF0YQ==:x", false}, {"1::ZGF0YQ==", false},
        {":aXY=:ZGF0YQ==", false}, {"1:aXY=:", false},          {"", false},
        {"::", false},
    };
    for (const auto& c : cases) {
        auto def = RYAESStringDef::initWithAESString(c.text);
        EXPECT_EQ(def.has_value(), c.ok) << c.text;
        if (def) {
            // Joining the parts again must give the very text that was parsed.
            EXPECT_EQ(def->description(), c.text);
        }
    }
    auto def = RYAESStringDef::initWithAESString("1:aXY=:ZGF0YQ==");
    ASSERT_TRUE(def);
    EXPECT_EQ(def->asd_version(), "1");
    EXPECT_EQ(def->asd_iv(), "aXY=");
    EXPECT_EQ(def->asd_data(), "ZGF0YQ==");
    // Building from separate parts obeys the same rule: an empty iv is refused.
    EXPECT_FALSE(RYAESStringDef::initWithVersion("1", "", "x"));
}

TEST(RYLoginRuntimeMetaData, ResetFallsBackToPassportAndUpdateSetsAllFour) {
    RYLoginRuntimeMetaData meta;
    meta.updateWithSid("svc", "q", "s", "cb");
    for (const auto& sid : {std::optional<std::string>(), std::optional<std::string>("")}) {
        // Filled again on each pass, so the none values below can only come from the reset.
        meta.updateWithSid("svc", "q", "s", "cb");
        meta.resetWithSid(sid, "https://cb");
        EXPECT_EQ(meta.sid(), "passport");
        EXPECT_EQ(meta.qs(), std::nullopt);
        EXPECT_EQ(meta.sign(), std::nullopt);
        EXPECT_EQ(meta.callback(), "https://cb");
    }
    meta.resetWithSid("korvanio", std::nullopt);
    EXPECT_EQ(meta.sid(), "korvanio");
    EXPECT_EQ(meta.callback(), std::nullopt);

    meta.updateWithSid("a", "q1", "s1", "c1");
    meta.updateWithSid("a", std::nullopt, "s2", "c2");
    EXPECT_EQ(meta.qs(), std::nullopt);  // none clears an earlier qs
    EXPECT_EQ(meta.sign(), "s2");
}
