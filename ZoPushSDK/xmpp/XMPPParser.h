#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "ZoPushSDK/xmpp/XMLElement.h"
#include "platform/Error.h"

// Incremental reader of an XMPP stream over libxml2's push parser. Bytes are
// fed as they arrive, split anywhere; the parser reports the stream's root
// element once (its attributes and namespace declarations, no children), then
// each complete child of the root as an element tree, then the end of the
// stream or one failure. After a failure or the end, further bytes are ignored.
//
// What a peer can make it hold is bounded: an element (or the bytes fed while
// no element completes) larger than `maxElementBytes`, nesting deeper than
// `maxDepth`, a tag with more than `maxAttributes` attributes (namespace
// declarations included) and any document type declaration (and so any
// entity declaration) end the parse with an error instead of growing memory
// or time. Attributes are counted in the bytes before the XML library reads
// the tag, whose duplicate check costs the square of their number.
class XMPPParser {
public:
    static constexpr const char* kErrorDomain = "XMPPParserErrorDomain";
    enum ErrorCode : std::int64_t {
        kMalformed = 1,        // not well-formed XML
        kElementTooLarge = 2,  // an element beyond the size limit
        kTooDeep = 3,          // nesting beyond the depth limit
        kDeclarationRefused = 4,  // a document type or entity declaration
        kTooManyAttributes = 5,   // a tag with attributes beyond the limit
    };

    struct Limits {
        std::size_t maxElementBytes = 1024 * 1024;
        std::size_t maxDepth = 32;  // the root counts as 1
        std::size_t maxAttributes = 64;  // per tag, namespace declarations included
    };

    struct Callbacks {
        std::function<void(XMLElement::Ptr root)> didReadRoot;
        std::function<void(XMLElement::Ptr element)> didReadElement;
        std::function<void()> didEnd;
        std::function<void(const platform::Error& error)> didFail;
    };

    explicit XMPPParser(Callbacks callbacks);
    XMPPParser(Callbacks callbacks, Limits limits);
    ~XMPPParser();
    XMPPParser(const XMPPParser&) = delete;
    XMPPParser& operator=(const XMPPParser&) = delete;

    // Feeds the next bytes; callbacks run inside this call.
    void parseData(const std::uint8_t* data, std::size_t length);
    void parseData(const std::vector<std::uint8_t>& data) { parseData(data.data(), data.size()); }

    bool hasFailed() const;
    bool hasEnded() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
