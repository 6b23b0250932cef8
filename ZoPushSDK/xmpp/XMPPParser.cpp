/*
 * Turns bytes that may be cut anywhere into a root element, then whole child trees, then one end
 * or one failure. parseData() takes the input in slices, runs each past AttributeCounter and then
 * pushes it into libxml2, whose SAX callbacks build the tree in Impl. Two counts bound the memory:
 * elementBytes for what the tree holds, fedBytes minus boundary for what the library may still
 * hold back. Impl::fail() is the one way into the failed state. User callbacks run in the middle
 * of xmlParseChunk(), so they must not destroy the parser.
 */
#include "ZoPushSDK/xmpp/XMPPParser.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Follows the markup of the bytes on their way to the XML library just far
// enough to count the attributes of each tag ("=" outside quoted values),
// skipping comments, character data, processing instructions and end tags.
class AttributeCounter {
public:
    // The offset in `data` at which a tag's count goes beyond `max`, or npos.
    std::size_t scan(const char* data, std::size_t length, std::size_t max) {
        // State, count and quote are members, so a tag cut between two calls goes on being counted
        // where it stopped. With max 1 and a tag that has attributes b and c, the first "=" makes
        // count_ 1, the second makes it 2, and the offset of that second "=" is returned.
        const char* p = data;
        const char* const end = data + length;
        while (p < end) {
            switch (state_) {
                case State::Text:
                case State::Skip: {
                    const void* at = std::memchr(p, state_ == State::Text ? '<' : '>', static_cast<std::size_t>(end - p));
                    if (!at) return std::string::npos;
                    p = static_cast<const char*>(at) + 1;
                    state_ = state_ == State::Text ? State::Open : State::Text;
                    break;
                }
                // Decides on the first character after the opening bracket, which may be the first
                // byte of the next call. The first character of a tag name is left unread for
                // State::Tag, while the markers "/", "!" and "?" are consumed.
                case State::Open:
                    if (*p == '/') {
                        state_ = State::Skip;
                        ++p;
                    } else if (*p == '!') {
                        state_ = State::Bang;
                        ++p;
                    } else if (*p == '?') {
                        state_ = State::Instruction;
                        run_ = 0;
                        ++p;
                    } else {
                        state_ = State::Tag;
                        count_ = 0;
                    }
                    break;
                case State::Tag:
                    for (; p < end; ++p) {
                        const char c = *p;
                        if (c == '=') {
                            // Exactly max attributes pass. p isn't moved on before the return, so
                            // the offset is that of the "=" itself and the caller can still feed
                            // what comes before it.
                            if (++count_ > max) return static_cast<std::size_t>(p - data);
                        } else if (c == '"' || c == '\'') {
                            // The kind of quote is kept because the other kind, an "=" or a
                            // closing bracket inside the value is plain text and must neither
                            // count nor end the tag.
                            quote_ = c;
                            state_ = State::Value;
                            ++p;
                            break;
                        } else if (c == '>') {
                            state_ = State::Text;
                            ++p;
                            break;
                        }
                    }
                    break;
                case State::Value: {
                    const void* at = std::memchr(p, quote_, static_cast<std::size_t>(end - p));
                    if (!at) return std::string::npos;
                    p = static_cast<const char*>(at) + 1;
                    state_ = State::Tag;
                    break;
                }
                case State::Bang:
                    // "<!--" opens a comment, "<![" character data; anything
                    // else is a declaration, which the reader refuses anyway.
                    if (*p == '-') state_ = State::CommentOpen;
                    else if (*p == '[') state_ = State::CharacterData;
                    else state_ = State::Skip;
                    // Cleared before a state that counts a run is entered: closing characters left
                    // from an earlier comment would otherwise let the first closing bracket end
                    // this one.
                    run_ = 0;
                    ++p;
                    break;
                case State::CommentOpen:
                    state_ = *p == '-' ? State::Comment : State::Skip;
                    ++p;
                    break;
                case State::Comment:
                case State::CharacterData:
                case State::Instruction: {
                    // Each ends with a run of its closing character then ">":
                    // "-->", "]]>", "?>".
                    const char closing = state_ == State::Comment ? '-' : state_ == State::CharacterData ? ']' : '?';
                    // A longer run closes as well: three hyphens make run_ 3, which still meets
                    // the 2 needed. run_ is a member, so the run may be split between two calls.
                    const std::size_t needed = state_ == State::Instruction ? 1 : 2;
                    for (; p < end; ++p) {
                        if (*p == closing) {
                            ++run_;
                        } else if (*p == '>' && run_ >= needed) {
                            state_ = State::Text;
                            ++p;
                            break;
                        } else {
                            run_ = 0;
                        }
                    }
                    break;
                }
            }
        }
        return std::string::npos;
    }

private:
    enum class State { Text, Open, Tag, Value, Skip, Bang, CommentOpen, Comment, CharacterData, Instruction };
    State state_ = State::Text;
    char quote_ = 0;
    std::size_t count_ = 0;
    std::size_t run_ = 0;
};

}  // namespace

struct XMPPParser::Impl {
    Callbacks callbacks;
    Limits limits;
    xmlParserCtxtPtr ctxt = nullptr;
    // Open elements including the root: 1 between stanzas, 2 inside a direct child of the root.
    std::size_t depth = 0;
    XMLElement::Ptr current;            // the child of the root being built
    std::vector<XMLElement*> open;      // it and its open descendants (owned through `current`)
    std::size_t elementBytes = 0;       // size of what the open child holds so far
    std::size_t fedBytes = 0;           // bytes fed so far
    std::size_t boundary = 0;           // stream offset of the last element boundary
    AttributeCounter attributeCounter;
    bool failed = false;
    bool ended = false;

    void fail(std::int64_t code, std::string message) {
        // Only the first failure is reported, and none after the end. The flag is set before the
        // parser is stopped, so a callback that still comes from libxml2 sees it. open is cleared
        // before current, since its raw pointers lead into the tree that current owns.
        if (failed || ended) return;
        failed = true;
        if (ctxt) xmlStopParser(ctxt);
        open.clear();
        current.reset();
        if (callbacks.didFail) {
            platform::Value info = platform::Value::dictionary();
            info.set(platform::Error::kLocalizedDescriptionKey, platform::Value(std::move(message)));
            callbacks.didFail(platform::Error(kErrorDomain, code, std::move(info)));
        }
    }

    void failTooManyAttributes() {
        fail(kTooManyAttributes, "A stream element has more attributes than the limit.");
    }

    bool account(std::size_t n) {
        // n is added before the check, so an element of exactly maxElementBytes is accepted and
        // one byte more fails. After false the caller has to return at once: open and current are
        // already cleared.
        elementBytes += n;
        if (elementBytes > limits.maxElementBytes) {
            fail(kElementTooLarge, "A stream element is larger than the limit.");
            return false;
        }
        return true;
    }

    void markBoundary() {
        // xmlByteConsumed() gives -1 when it can't tell. fedBytes stands in then; it already
        // includes the slice being parsed, so everything fed so far counts as done with.
        long consumed = ctxt ? xmlByteConsumed(ctxt) : -1;
        boundary = consumed >= 0 ? static_cast<std::size_t>(consumed) : fedBytes;
    }

    static std::string_view view(const xmlChar* text) {
        return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
    }

    static void onStart(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* URI,
                        int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                        const xmlChar** attributes) {
        // The depth and attribute checks come before anything is built. The root is handed out and
        // not kept, a child of the root starts a new tree in current, and anything deeper is
        // attached to open.back().
        auto* self = static_cast<Impl*>(ctx);
        if (self->failed) return;
        ++self->depth;
        if (self->depth > self->limits.maxDepth) {
            self->fail(kTooDeep, "Stream elements are nested deeper than the limit.");
            return;
        }
        std::string qualifiedName;
        std::string_view name = view(localname);
        // Names are kept in prefixed form: prefix stream and local name error give stream:error,
        // the form XMPPStream compares against.
        if (prefix) {
            qualifiedName.append(view(prefix)).append(1, ':').append(name);
            name = qualifiedName;
        }
        if (static_cast<std::size_t>(nbNamespaces) + static_cast<std::size_t>(nbAttributes) > self->limits.maxAttributes) {
            self->failTooManyAttributes();
            return;
        }
        auto element = XMLElement::make(name, view(URI));
        // Counts names, namespace and values but not the markup: an element a without a namespace
        // and with b="cd" adds 1 + 1 + 2 = 4.
        std::size_t size = name.size() + element->namespaceURI().size();
        element->reserveAttributes(static_cast<std::size_t>(nbNamespaces + nbAttributes));
        // One buffer serves the prefixed names. A view into it holds only until the next assign(),
        // so each attribute is appended before the next name is built.
        std::string scratch;
        for (int i = 0; i < nbNamespaces; ++i) {
            const xmlChar* p = namespaces[2 * i];
            std::string_view declName = "xmlns";
            if (p) {
                scratch.assign("xmlns:").append(view(p));
                declName = scratch;
            }
            std::string_view value = view(namespaces[2 * i + 1]);
            size += declName.size() + value.size();
            element->appendAttribute(declName, value);
        }
        for (int i = 0; i < nbAttributes; ++i) {
            // libxml2 passes five pointers per attribute: local name, prefix, URI, start and end
            // of the value. The value isn't null-terminated, so its length has to come from the
            // last two.
            const xmlChar** a = attributes + 5 * i;
            std::string_view attrName = view(a[0]);
            if (a[1]) {
                scratch.assign(view(a[1])).append(1, ':').append(attrName);
                attrName = scratch;
            }
            std::string_view value(reinterpret_cast<const char*>(a[3]), static_cast<std::size_t>(a[4] - a[3]));
            size += attrName.size() + value.size();
            // The library refuses a repeated attribute, so no search is needed.
            element->appendAttribute(attrName, value);
        }
        if (self->depth == 1) {
            self->markBoundary();
            if (self->callbacks.didReadRoot) self->callbacks.didReadRoot(std::move(element));
            return;
        }
        // Starting again at zero makes the limit apply to one child of the root with its whole
        // subtree, not to the stream.
        if (self->depth == 2) self->elementBytes = 0;
        if (!self->account(size)) return;
        // Taken before the move empties element: ownership goes to current or to the parent, and
        // open keeps just the pointer.
        XMLElement* raw = element.get();
        if (self->depth == 2) self->current = std::move(element);
        else if (!self->open.empty()) self->open.back()->addChild(std::move(element));
        self->open.push_back(raw);
    }

    static void onEnd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
        auto* self = static_cast<Impl*>(ctx);
        if (self->failed) return;
        if (self->depth == 0) return;
        --self->depth;
        if (self->depth == 0) {
            self->ended = true;
            if (self->callbacks.didEnd) self->callbacks.didEnd();
            return;
        }
        if (self->open.empty()) return;
        self->open.pop_back();
        if (self->depth == 1) {
            self->markBoundary();
            // Moved out first, so the parser no longer refers to the finished tree when user code
            // runs.
            auto element = std::move(self->current);
            if (self->callbacks.didReadElement) self->callbacks.didReadElement(std::move(element));
        }
    }

    static void onCharacters(void* ctx, const xmlChar* ch, int len) {
        auto* self = static_cast<Impl*>(ctx);
        if (self->failed) return;
        if (self->depth <= 1 || self->open.empty()) {
            // Whitespace between stanzas (the keep-alive) is a boundary too.
            self->markBoundary();
            return;
        }
        // Text may come in several pieces, and CDATA comes through here too, so each piece is
        // counted and then added to what the element already has.
        if (!self->account(static_cast<std::size_t>(len))) return;
        self->open.back()->appendText(std::string_view(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len)));
    }

    static void onInternalSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
        static_cast<Impl*>(ctx)->fail(kDeclarationRefused, "The stream carries a document type declaration.");
    }

    static void onEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
        static_cast<Impl*>(ctx)->fail(kDeclarationRefused, "The stream declares an entity.");
    }

    // Gives null for another name such as nbsp; libxml2 then finds an undeclared entity and the
    // stream fails as malformed.
    static xmlEntityPtr onGetEntity(void*, const xmlChar* name) {
        // Only the five predefined entities exist on this stream.
        return xmlGetPredefinedEntity(name);
    }

    static void onStructuredError(void*, xmlErrorPtr) {
        // Well-formedness is read from the context after each chunk; the
        // library's message may quote the peer's bytes, so it is not kept.
    }
};

XMPPParser::XMPPParser(Callbacks callbacks) : XMPPParser(std::move(callbacks), Limits()) {}

XMPPParser::XMPPParser(Callbacks callbacks, Limits limits) : impl_(std::make_unique<Impl>()) {
    impl_->callbacks = std::move(callbacks);
    impl_->limits = limits;
    impl_->open.reserve(std::min<std::size_t>(limits.maxDepth, 64));
    xmlSAXHandler sax{};
    // With this mark libxml2 uses the namespace-aware handlers. It copies the struct into its
    // context, so a local one is enough. impl_.get() comes back as ctx in the handlers, which is
    // why Impl has to stay at one heap address.
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = &Impl::onStart;
    sax.endElementNs = &Impl::onEnd;
    sax.characters = &Impl::onCharacters;
    sax.cdataBlock = &Impl::onCharacters;
    sax.internalSubset = &Impl::onInternalSubset;
    sax.entityDecl = &Impl::onEntityDecl;
    sax.getEntity = &Impl::onGetEntity;
    sax.serror = &Impl::onStructuredError;
    // A null context isn't reported here. The first parseData() call that brings bytes does it, so
    // this failure reaches didFail like the others.
    impl_->ctxt = xmlCreatePushParserCtxt(&sax, impl_.get(), nullptr, 0, nullptr);
    if (impl_->ctxt) {
        // No network, no substituted external content; predefined entities in
        // attribute values read as their characters.
        xmlCtxtUseOptions(impl_->ctxt, XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
    }
}

XMPPParser::~XMPPParser() {
    if (impl_->ctxt) xmlFreeParserCtxt(impl_->ctxt);
}

void XMPPParser::parseData(const std::uint8_t* data, std::size_t length) {
    Impl& d = *impl_;
    if (d.failed || d.ended || length == 0) return;
    if (!d.ctxt) {
        d.fail(kMalformed, "The XML parser could not be made.");
        return;
    }
    // Fed in slices so a single large call can't outrun the limits.
    constexpr std::size_t kSlice = 64 * 1024;
    // A call with 150000 bytes is fed as 65536, 65536 and 18928. A failure or the end stops the
    // loop and the remaining bytes are dropped.
    for (std::size_t at = 0; at < length && !d.failed && !d.ended; at += kSlice) {
        std::size_t n = std::min(kSlice, length - at);
        // What comes before a tag with too many attributes is still read;
        // the tag itself never reaches the library.
        const std::size_t over =
            d.attributeCounter.scan(reinterpret_cast<const char*>(data + at), n, d.limits.maxAttributes);
        // over counts from the start of this slice and is 0 when the slice begins with the "=" in
        // question; nothing is fed then.
        if (over != std::string::npos) n = over;
        d.fedBytes += n;
        if (n > 0) xmlParseChunk(d.ctxt, reinterpret_cast<const char*>(data + at), static_cast<int>(n), 0);
        // Elements completed before the error have already been handed out. Stray bytes after the
        // root's end tag also break well-formedness, but ended is set by then and fail() ignores
        // them.
        if (!d.failed && !d.ctxt->wellFormed) {
            const xmlError* e = xmlCtxtGetLastError(d.ctxt);
            std::string message = "The stream is not well-formed XML";
            if (e) message += " (error " + std::to_string(e->code) + " at line " + std::to_string(e->line) + ")";
            message += ".";
            d.fail(kMalformed, std::move(message));
        }
        if (over != std::string::npos) {
            if (!d.failed && !d.ended) d.failTooManyAttributes();
            break;
        }
    }
    // What the library holds of an element not yet complete counts too.
    if (!d.failed && !d.ended && d.fedBytes > d.boundary && d.fedBytes - d.boundary > d.limits.maxElementBytes)
        d.fail(kElementTooLarge, "A stream element is larger than the limit.");
}

bool XMPPParser::hasFailed() const { return impl_->failed; }
bool XMPPParser::hasEnded() const { return impl_->ended; }
