/*
 * Pins the exact text an XMPPIQ writes, how it reads an existing element back, and how XMPPJID
 * splits and prints an address. The values are built in memory, with no stream or queue. Attribute
 * order is part of the expected strings, so reordering what the builder writes breaks them.
 */
#include <gtest/gtest.h>

#include "ZoPushSDK/xmpp/XMPPIQ.h"

TEST(XMPPIQ, PushFormPutsChidFirstAndOnlyWhatIsGiven) {
    // A nullopt or a null child leaves its part out altogether; no empty attribute is written.
    auto iq = XMPPIQ::iqWithType(std::string("get"), std::string("0"), std::nullopt, std::nullopt, std::nullopt, nullptr);
    EXPECT_EQ(iq.element()->compactXMLString(), "<iq chid='0' type='get'/>");
    auto full = XMPPIQ::iqWithType(std::string("get"), std::string("0"), XMPPJID("u", "push.test", "r"),
                                   XMPPJID("", "push.test"), std::string("12"), XMLElement::make("ping", "urn:xmpp:ping"));
    EXPECT_EQ(full.element()->compactXMLString(),
              "<iq chid='0' type='get' from='u@push.test/r' to='push.test' id='12'><ping xmlns='urn:xmpp:ping'/></iq>");
    EXPECT_EQ(XMPPIQ::iqWithType(std::string("result"), XMPPJID("", "d"), std::string("1")).element()->compactXMLString(),
              "<iq type='result' to='d' id='1'/>");
}

TEST(XMPPIQ, TypesAndChildren) {
    // The upper-case type must come back as "result". "Error" stands before "query", so
    // childElement has to skip it, capital letter and all.
    auto e = XMLElement::make("iq");
    e->setAttribute("type", "RESULT");
    e->addChild(XMLElement::make("Error"));
    e->addChild(XMLElement::make("query"));
    auto iq = XMPPIQ::iqFromElement(e);
    EXPECT_EQ(iq.type(), "result");
    EXPECT_TRUE(iq.isResultIQ());
    EXPECT_FALSE(iq.requiresResponse());
    EXPECT_EQ(iq.childElement()->name(), "query");
    EXPECT_EQ(iq.childErrorElement()->name(), "Error");
    EXPECT_EQ(iq.element().get(), e.get());  // a view, not a copy
    EXPECT_FALSE(XMPPIQ::iq().type());
    EXPECT_TRUE(XMPPIQ::iqWithType(std::string("set")).requiresResponse());
}

TEST(XMPPJID, ParsesAndPrints) {
    auto j = XMPPJID::jidWithString("u@d/r/x");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->user(), "u");
    EXPECT_EQ(j->domain(), "d");
    // The first slash ends the domain, so later ones stay in the resource.
    EXPECT_EQ(j->resource(), "r/x");
    EXPECT_EQ(j->bare(), "u@d");
    EXPECT_EQ(j->full(), "u@d/r/x");
    EXPECT_EQ(XMPPJID::jidWithString("d")->full(), "d");
    // A separator with nothing on one side is refused, and so is an empty string.
    for (const char* bad : {"", "@d", "u@", "d/"}) EXPECT_FALSE(XMPPJID::jidWithString(bad)) << bad;
}
