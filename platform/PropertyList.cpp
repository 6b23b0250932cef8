/*
 * Translates Values to and from the JSON document of the property-list format, and reads and
 * writes that document as a file. encode turns the tree into plain JSON kinds, with one-key tags
 * for the rest, and puts it under a header; decode checks the header first and then undoes the
 * tags. The two recursions mirror each other, so a tag added to one needs its counterpart in the
 * other. A problem found while decoding travels up the recursion as a short message and becomes an
 * error in decode.
 */
#include "platform/PropertyList.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/Encoding.h"
#include "platform/Files.h"

namespace platform {

namespace {

Error formatError(std::string_view what) {
    return files::makeError(files::kReadCorruptFileError, what, "");
}

// JSON has no spelling for NaN and the infinities, so they become a tagged text, minus infinity
// being {"$real": "-inf"}.
Value encodeDouble(double d) {
    if (std::isfinite(d)) return Value(d);
    Value w;
    w.set("$real", std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf"));
    return w;
}

// Recurses over the tree with `depth` counting the levels of JSON, the root being 1. False means
// too deep somewhere below; the whole result is then to be dropped.
bool encodeValue(const Value& v, Value& out, int depth) {
    if (depth > PropertyList::kMaxDepth) return false;
    switch (v.type()) {
        case Value::Type::Null:
        case Value::Type::Bool:
        case Value::Type::Int:
        case Value::Type::String:
            out = v;
            return true;
        case Value::Type::UInt: {
            // An unsigned value stays unsigned, whatever its size.
            out = Value();
            // Written as a plain number, 7 would come back signed; {"$uint": "7"} keeps its kind.
            out.set("$uint", std::to_string(*v.asUInt()));
            return true;
        }
        case Value::Type::Double:
            out = encodeDouble(*v.asDouble());
            return true;
        case Value::Type::Data:
            out = Value();
            out.set("$data", base64Encode(ByteView(*v.asData())));
            return true;
        case Value::Type::Date:
            out = Value();
            // Goes through encodeDouble so that an infinite date survives too, as {"$date":
            // {"$real": "inf"}}.
            out.set("$date", encodeDouble(v.asDate()->secondsSince1970));
            return true;
        case Value::Type::List: {
            List list;
            list.reserve(v.size());
            for (const auto& e : *v.asList()) {
                Value enc;
                if (!encodeValue(e, enc, depth + 1)) return false;
                list.push_back(std::move(enc));
            }
            out = Value(std::move(list));
            return true;
        }
        case Value::Type::Dictionary: {
            Dictionary dict;
            bool needsWrapper = false;
            for (const auto& [k, e] : *v.asDictionary()) {
                // One such key is enough to wrap the whole dictionary: {"$data": 1} is stored as
                // {"$dict": {"$data": 1}}, which can't be mistaken for bytes.
                if (!k.empty() && k[0] == '$') needsWrapper = true;
                Value enc;
                // Counts two levels because the wrapper, if needed, adds one of its own, and
                // whether it is needed is known only after the last key. So dictionaries nested in
                // one another sit at depths 1, 3, 5 and on to 479: 240 of them fit if the
                // innermost is empty.
                if (!encodeValue(e, enc, depth + 2)) return false;
                dict.emplace(k, std::move(enc));
            }
            if (needsWrapper) {
                out = Value();
                out.set("$dict", Value(std::move(dict)));
            } else {
                out = Value(std::move(dict));
            }
            return true;
        }
    }
    return false;
}

// Takes a plain number or a one-key "$real" object; another key beside the tag, or another text in
// it, is refused.
bool decodeDouble(const Value& v, double& out) {
    if (v.isNumber()) {
        out = *v.asDouble();
        return true;
    }
    if (auto* real = v.find("$real"); real && v.size() == 1 && real->asString()) {
        const std::string& s = *real->asString();
        if (s == "nan") out = std::numeric_limits<double>::quiet_NaN();
        else if (s == "inf") out = std::numeric_limits<double>::infinity();
        else if (s == "-inf") out = -std::numeric_limits<double>::infinity();
        else return false;
        return true;
    }
    return false;
}

// Decodes `v` into `out`; answers what is wrong, or nullptr.
const char* decodeValue(const Value& v, Value& out);

// Decodes the values but takes the keys as they stand, which is what lets keys beginning with "$"
// through inside a "$dict". The first problem ends the work and leaves `out` untouched.
const char* decodeEntries(const Dictionary& in, Value& out) {
    Dictionary dict;
    for (const auto& [k, e] : in) {
        Value dec;
        if (const char* problem = decodeValue(e, dec)) return problem;
        dict.emplace(k, std::move(dec));
    }
    out = Value(std::move(dict));
    return nullptr;
}

const char* decodeValue(const Value& v, Value& out) {
    if (auto* list = v.asList()) {
        List decoded;
        decoded.reserve(list->size());
        for (const auto& e : *list) {
            Value dec;
            if (const char* problem = decodeValue(e, dec)) return problem;
            decoded.push_back(std::move(dec));
        }
        out = Value(std::move(decoded));
        return nullptr;
    }
    const Dictionary* d = v.asDictionary();
    if (!d) {
        // Plain JSON kinds (a UInt only comes from a number too large for a
        // signed one, which is still exact).
        out = v;
        return nullptr;
    }
    bool hasDollar = false;
    for (const auto& [k, e] : *d) {
        if (!k.empty() && k[0] == '$') hasDollar = true;
    }
    if (!hasDollar) return decodeEntries(*d, out);
    // A tag stands alone, so {"$date": 5, "a": 1} is refused: encodeValue would have wrapped a
    // real dictionary with such a key.
    if (d->size() != 1) return "A dictionary in the file is malformed";
    const auto& [tag, inner] = *d->begin();
    if (tag == "$dict") {
        if (!inner.isDictionary()) return "A dictionary in the file is malformed";
        return decodeEntries(*inner.asDictionary(), out);
    }
    if (tag == "$uint") {
        const std::string* s = inner.asString();
        std::uint64_t u = 0;
        if (!s || s->empty()) return "An unsigned number in the file is malformed";
        auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), u);
        // The whole text must be one number in range: "12x" stops before its end, "-1" is no
        // unsigned number, and 18446744073709551616 is one too large for 64 bits.
        if (ec != std::errc() || end != s->data() + s->size()) return "An unsigned number in the file is malformed";
        out = Value(static_cast<unsigned long long>(u));
        return nullptr;
    }
    if (tag == "$data") {
        const std::string* s = inner.asString();
        std::optional<Bytes> bytes;
        if (s) {
            auto decoded = base64Decode(*s);
            if (decoded.ok()) bytes = std::move(decoded.value());
        }
        if (!bytes) return "Bytes in the file are malformed";
        out = Value(std::move(*bytes));
        return nullptr;
    }
    if (tag == "$date") {
        double seconds = 0;
        if (!decodeDouble(inner, seconds)) return "A date in the file is malformed";
        out = Value(Date{seconds});
        return nullptr;
    }
    if (tag == "$real") {
        double d = 0;
        // Passes the whole object, not `inner`, because decodeDouble looks for the tag itself.
        if (!decodeDouble(v, d)) return "A number in the file is malformed";
        out = Value(d);
        return nullptr;
    }
    return "The file holds an unknown kind of value";
}

}  // namespace

Result<std::string> PropertyList::encode(const Value& root, std::string_view kind) {
    Value encoded;
    // The limit applies to the value alone; the header object around it is not counted.
    if (!encodeValue(root, encoded, 1)) {
        return files::makeError(files::kWriteUnknownError, "The value is nested too deeply to be stored", "");
    }
    Value document;
    document.set("format", std::string(kind));
    document.set("version", Value(kVersion));
    document.set("root", std::move(encoded));
    return document.toJson();
}

Result<Value> PropertyList::decode(std::string_view text, std::string_view kind) {
    auto parsed = Value::fromJson(text);
    if (!parsed) return formatError("The file is not a readable property list");
    const Value& document = *parsed;
    auto format = document.getString("format");
    if (!format || *format != kind) return formatError("The file is of another format");
    auto version = document.getInt("version");
    if (!version || *version != kVersion) return formatError("The file is of another version");
    const Value* root = document.find("root");
    // With format and version already found, a size of 3 means that root is the only other key, so
    // a document with extra keys is refused. The root may be of any kind; a caller that needs a
    // dictionary has to check for it.
    if (!root || document.size() != 3) return formatError("The file is malformed");
    Value decoded;
    if (const char* problem = decodeValue(*root, decoded)) return formatError(problem);
    return decoded;
}

Status PropertyList::writeFile(const Value& root, const std::string& path, std::string_view kind) {
    // The text is complete before the file is touched, so a value nested too deeply leaves the old
    // file as it was.
    auto text = encode(root, kind);
    if (!text) return text.error();
    return files::writeFileAtomically(path, *text, files::kPrivateFileMode);
}

Result<Value> PropertyList::readFile(const std::string& path, std::string_view kind, std::size_t maxBytes) {
    auto contents = files::readFile(path, maxBytes);
    if (!contents) return contents.error();
    auto value = decode(contents->bytes, kind);
    if (!value) {
        // decode knows only the text, so its error names no file; the message is kept and the path
        // added here.
        return files::makeError(files::kReadCorruptFileError, value.error().localizedDescription(), path);
    }
    return value;
}

}  // namespace platform
