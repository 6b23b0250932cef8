/*
 * Feeds byte strings to XMPPParser in chosen pieces and compares what its callbacks report: the
 * root, the finished child elements, the end of the stream and failures. parseInChunks builds a
 * new parser for each run and returns everything collected, so runs share no state. The results
 * are held against fixed text, against an unsplit run, or against the size, depth and attribute
 * limits.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ZoPushSDK/xmpp/XMPPParser.h"

namespace {

// Elements are kept as text, so two runs can be compared with == and no tree has to outlive its
// callback.
struct Collected {
    std::vector<std::string> roots;
    std::vector<std::string> elements;
    int ends = 0;
    std::vector<platform::Error> failures;
};

// The callbacks hold c by reference, so it must outlive the parser. parseInChunks declares it
// before the parser, which is therefore destroyed first.
XMPPParser::Callbacks collectInto(Collected& c) {
    XMPPParser::Callbacks cb;
    cb.didReadRoot = [&c](XMLElement::Ptr root) { c.roots.push_back(root->compactXMLString()); };
    cb.didReadElement = [&c](XMLElement::Ptr e) { c.elements.push_back(e->compactXMLString()); };
    cb.didEnd = [&c] { ++c.ends; };
    cb.didFail = [&c](const platform::Error& e) { c.failures.push_back(e); };
    return cb;
}

// The cuts are offsets from the start of bytes, in rising order and not past its end; otherwise
// the unsigned cut - at would wrap round. With 12 bytes, {3, 10} gives pieces of 3, 7 and 2, and
// an empty list gives one piece. Feeding goes on after a failure, which lets the tests see that a
// stopped parser stays quiet.
Collected parseInChunks(const std::string& bytes, const std::vector<std::size_t>& cuts,
                        XMPPParser::Limits limits = XMPPParser::Limits()) {
    Collected c;
    XMPPParser parser(collectInto(c), limits);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        parser.parseData(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, cut - at);
        at = cut;
    }
    parser.parseData(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, bytes.size() - at);
    return c;
}

// Five children sit under the root; the white space and the CDATA between them must not be
// reported. The body holds a two-byte UTF-8 character, so a cut can fall inside a character as
// well as inside an entity or a tag.
const std::string kStream =
    "<stream:stream xmlns:stream='kn' xmlns='kn' from='push.test' challenge='abc' version='105'>"
    "<bind chid='5' id='1' type='result'/> "
    "<message chid='5' id='m&amp;1' from='push.test' to='u@push.test/r'><body>H\xC3\xA9llo &lt;&#x41;&gt;</body>"
    "<x xmlns='urn:other'><y a=\"q'uote\"/></x></message>\n"
    "<iq type='get' id='7' from='push.test'><ping xmlns='urn:xmpp:ping' interval='180'/></iq>"
    "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>"
    "<presence/><![CDATA[ignored at the top]]>"
    "</stream:stream>";

}  // namespace

TEST(XMPPParser, ReportsRootOnceThenEachChildThenEnd) {
    auto c = parseInChunks(kStream, {});
    ASSERT_TRUE(c.failures.empty());
    ASSERT_EQ(c.roots.size(), 1u);
    EXPECT_EQ(c.roots[0],
              "<stream:stream xmlns:stream='kn' xmlns='kn' from='push.test' challenge='abc' version='105'/>");
    ASSERT_EQ(c.elements.size(), 5u);
    // A child is printed on its own, so the default namespace it inherits from the root is written
    // on it.
    EXPECT_EQ(c.elements[0], "<bind xmlns='kn' chid='5' id='1' type='result'/>");
    // Text comes back decoded and escaped afresh: &#x41; becomes A, and the double-quoted q'uote
    // gets single quotes and an &apos;.
    EXPECT_EQ(c.elements[1],
              "<message xmlns='kn' chid='5' id='m&amp;1' from='push.test' to='u@push.test/r'><body>H\xC3\xA9llo "
              "&lt;A&gt;</body><x xmlns='urn:other'><y a='q&apos;uote'/></x></message>");
    EXPECT_EQ(c.elements[3], "<stream:error xmlns:stream='kn'><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>");
    EXPECT_EQ(c.ends, 1);
}

TEST(XMPPParser, RandomChunkSplitsGiveTheSameElements) {
    const auto whole = parseInChunks(kStream, {});
    std::mt19937 rng(23);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::size_t> cuts;
        std::size_t at = 0;
        for (;;) {
            // Rounds 0, 3, 6 and so on step by 1 to 3 bytes, which cuts through nearly every
            // token; the others step by up to 40. The fixed seed lets a failing round be repeated.
            at += std::uniform_int_distribution<std::size_t>(1, round % 3 == 0 ? 3 : 40)(rng);
            if (at >= kStream.size()) break;
            cuts.push_back(at);
        }
        auto split = parseInChunks(kStream, cuts);
        ASSERT_TRUE(split.failures.empty()) << "round " << round;
        ASSERT_EQ(split.roots, whole.roots) << "round " << round;
        ASSERT_EQ(split.elements, whole.elements) << "round " << round;
        ASSERT_EQ(split.ends, 1);
    }
}

TEST(XMPPParser, FailuresAreReportedOnceAndStopTheParse) {
    struct Case {
        const char* name;
        std::string bytes;
        std::int64_t code;
        bool complete = true;  // followed by more input
    };
    const std::string open = "<stream:stream xmlns:stream='kn' xmlns='kn'>";
    std::string deep = open;
    // The 40 levels must exceed the default depth limit, since the loop below changes only
    // maxElementBytes.
    for (int i = 0; i < 40; ++i) deep += "<a>";
    const Case cases[] = {
        {"mismatched tags", open + "<a></b>", XMPPParser::kMalformed},
        {"undeclared entity", open + "<a>&foo;</a>", XMPPParser::kMalformed},
        {"doctype", "<!DOCTYPE s [<!ENTITY x 'y'>]>" + open, XMPPParser::kDeclarationRefused},
        {"billion laughs", "<!DOCTYPE s [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;&a;'>]><s>&b;</s>",
         XMPPParser::kDeclarationRefused},
        {"too deep", deep, XMPPParser::kTooDeep},
        {"element too large", open + "<a>" + std::string(5000, 'x') + "</a>", XMPPParser::kElementTooLarge},
        {"unfinished tag too large", open + "<a b='" + std::string(5000, 'x'), XMPPParser::kElementTooLarge, false},
    };
    for (const auto& c : cases) {
        XMPPParser::Limits limits;
        limits.maxElementBytes = 4096;
        // The added <after/> would show up as an element or a second failure if the parser went
        // on. The unfinished tag goes without it, since a "<" inside an attribute value is an XML
        // error of its own.
        auto got = parseInChunks(c.complete ? c.bytes + "<after/>" : c.bytes, {c.bytes.size() / 2}, limits);
        ASSERT_EQ(got.failures.size(), 1u) << c.name;
        EXPECT_EQ(got.failures[0].domain(), XMPPParser::kErrorDomain) << c.name;
        EXPECT_EQ(got.failures[0].code(), c.code) << c.name;
        EXPECT_TRUE(got.elements.empty()) << c.name;
    }
}

TEST(XMPPParser, ManySmallStanzasStayWithinTheLimit) {
    // The limit is per element, not per stream.
    std::string bytes = "<stream:stream xmlns:stream='kn' xmlns='kn'>";
    // A stanza is at most 47 bytes plus a space, but together they come to about 95,000, far over
    // the limit of 1,024. A byte count that ran on from one stanza to the next would fail here.
    for (int i = 0; i < 2000; ++i) bytes += "<message id='" + std::to_string(i) + "'><body>hello</body></message> ";
    XMPPParser::Limits limits;
    limits.maxElementBytes = 1024;
    std::vector<std::size_t> cuts;
    for (std::size_t at = 512; at < bytes.size(); at += 512) cuts.push_back(at);
    auto got = parseInChunks(bytes, cuts, limits);
    EXPECT_TRUE(got.failures.empty());
    EXPECT_EQ(got.elements.size(), 2000u);
}

TEST(XMPPParser, AttributesPerTagAreCappedBeforeTheLibraryReadsThem) {
    const std::string open = "<stream:stream xmlns:stream='kn' xmlns='kn'>";
    auto tag = [](std::size_t attributes) {
        std::string t = "<message";
        // The value holds a second "=", so counting the signs alone would give twice the number of
        // attributes.
        for (std::size_t i = 0; i < attributes; ++i) t += " a" + std::to_string(i) + "='v=" + std::to_string(i) + "'";
        return t + "/>";
    };
    // 100,000 attributes fit in the 1 MB element limit; the library's
    // duplicate check would cost seconds. The element before it is read.
    {
        auto got = parseInChunks(open + "<presence/>" + tag(100000) + "<after/>", {});
        ASSERT_EQ(got.failures.size(), 1u);
        EXPECT_EQ(got.failures[0].code(), XMPPParser::kTooManyAttributes);
        EXPECT_EQ(got.elements, std::vector<std::string>{"<presence xmlns='kn'/>"});
    }
    // At the limit, split anywhere (namespace declarations count, "=" inside
    // values does not), the tag is read; one more is refused.
    std::string atLimit = "<message xmlns='kn'";
    // These 63 and the xmlns make 64. The value has an equals sign, the other kind of quote and a
    // ">", so the count must follow the quotes to find where the tag ends.
    for (int i = 1; i < 64; ++i) atLimit += " a" + std::to_string(i) + "=\"x=y'>\"";
    atLimit += "/>";
    for (std::size_t cut : {std::size_t{0}, std::size_t{50}, std::size_t{300}}) {
        auto ok = parseInChunks(open + atLimit, {open.size() + cut});
        EXPECT_TRUE(ok.failures.empty()) << cut;
        EXPECT_EQ(ok.elements.size(), 1u) << cut;
    }
    // The cut falls after "<messag", inside the tag name.
    auto over = parseInChunks(open + tag(65), {open.size() + 7});
    ASSERT_EQ(over.failures.size(), 1u);
    EXPECT_EQ(over.failures[0].code(), XMPPParser::kTooManyAttributes);
    // The root is a tag like any other.
    std::string root = "<stream:stream xmlns:stream='kn'";
    // With the xmlns:stream declaration that makes 71.
    for (int i = 0; i < 70; ++i) root += " r" + std::to_string(i) + "='1'";
    auto bigRoot = parseInChunks(root + ">", {});
    ASSERT_EQ(bigRoot.failures.size(), 1u);
    EXPECT_EQ(bigRoot.failures[0].code(), XMPPParser::kTooManyAttributes);
    EXPECT_TRUE(bigRoot.roots.empty());
    // Markup that is not a tag carries no attributes.
    std::string many;
    // That is 400 equals signs for each place the text is used. The cut three bytes in splits the
    // opening "<!--" itself.
    for (int i = 0; i < 200; ++i) many += " <a b=c d=e>";
    auto text = parseInChunks(open + "<!--" + many + "--><message><![CDATA[" + many + "]]></message>"
                                  "<?pi " + many + "?><body>" + std::string(200, '=') + "</body>",
                              {open.size() + 3});
    EXPECT_TRUE(text.failures.empty());
    EXPECT_EQ(text.elements.size(), 2u);
}
