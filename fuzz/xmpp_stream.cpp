// The push connection's XML stream, as the server sends it, read by the
// stream's incremental reader. Whatever the bytes, the reader must end in
// elements, an end or one failure, never a crash; the same bytes cut at other
// places must give the same outcome; and every element it reports, written
// back as text inside a stream, must read back to the same text.

#include <string>
#include <vector>

#include "ZoPushSDK/xmpp/XMPPParser.h"
#include "fuzz/FuzzSupport.h"

namespace {

struct Outcome {
    std::vector<std::string> roots;
    std::vector<std::string> elements;
    int ends = 0;
    int failures = 0;
};

Outcome read(const std::uint8_t* data, std::size_t size, std::size_t step) {
    Outcome out;
    XMPPParser::Callbacks callbacks;
    callbacks.didReadRoot = [&](XMLElement::Ptr root) { out.roots.push_back(root->compactXMLString()); };
    callbacks.didReadElement = [&](XMLElement::Ptr e) { out.elements.push_back(e->compactXMLString()); };
    callbacks.didEnd = [&] { ++out.ends; };
    callbacks.didFail = [&](const platform::Error&) { ++out.failures; };
    XMPPParser::Limits limits;
    limits.maxElementBytes = 64 * 1024;
    limits.maxDepth = 16;
    XMPPParser parser(std::move(callbacks), limits);
    for (std::size_t at = 0; at < size; at += step) parser.parseData(data + at, std::min(step, size - at));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk size of the second reading.
    const std::size_t step = 1 + data[0] % 61;
    ++data;
    --size;
    const Outcome whole = read(data, size, size == 0 ? 1 : size);
    fuzz::check(whole.roots.size() <= 1, "the root is reported at most once");
    fuzz::check(whole.failures <= 1 && whole.ends <= 1 && whole.failures + whole.ends <= 1,
                "a stream ends or fails once");

    const Outcome split = read(data, size, step);
    // A failure may be found sooner or later depending on the cuts (a size
    // limit is checked per chunk), but what was read before it must agree.
    if (!whole.failures && !split.failures) {
        fuzz::check(split.roots == whole.roots, "cuts don't change the root");
        fuzz::check(split.elements == whole.elements, "cuts don't change the elements");
        fuzz::check(split.ends == whole.ends, "cuts don't change the end");
    }

    for (const auto& element : whole.elements) {
        // A root that declares nothing, so an element keeps exactly the
        // namespaces it was written with (an undeclared prefix stays one).
        const std::string again = "<root>" + element;
        const Outcome reread =
            read(reinterpret_cast<const std::uint8_t*>(again.data()), again.size(), again.size());
        fuzz::check(reread.failures == 0 && reread.elements.size() == 1, "a written element reads back");
        fuzz::check(reread.elements.size() == 1 && reread.elements[0] == element, "a written element reads back the same");
    }
    return 0;
}
