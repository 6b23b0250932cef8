/*
 * Holds HTTP headers as an ordered list whose lookups ignore case, reads the media type and
 * charset out of Content-Type, and turns body bytes into UTF-8 text. Header lookups scan the list
 * from the front, so order and repeated names survive. The charset found by textEncodingName has
 * the form decodeText takes, and an absent one selects Latin-1 there. Headers and reply heads also
 * convert to Value and back; reading back skips malformed header entries but refuses a reply
 * without a status code.
 */
#include "platform/HttpMessage.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <cctype>

#include "platform/Text.h"
#include "platform/Url.h"

namespace platform {

namespace {

std::string_view trim(std::string_view s) { return trimHttpSpaces(s); }

bool isHttpTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool isHttpToken(std::string_view text) {
    // The empty check is needed because all_of answers true for an empty range.
    return !text.empty() && std::all_of(text.begin(), text.end(), isHttpTokenChar);
}

// Answers a view into the caller's text, not a copy, so that text must outlive the result. Text of
// nothing but spaces and tabs becomes empty.
std::string_view trimHttpSpaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

bool HttpHeaders::namesEqual(std::string_view a, std::string_view b) {
    return equalsIgnoringCase(a, b);
}

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::set(std::string name, std::string value) {
    // Runs before the move below, while the name is still intact. The new field goes to the end of
    // the list, even if the old one stood earlier.
    remove(name);
    add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return namesEqual(f.first, name); });
}

void HttpHeaders::appendToLastValue(std::string_view text) {
    // Without a field there is nothing to continue, and back() on an empty vector is undefined.
    // The text is then dropped.
    if (fields_.empty()) return;
    fields_.back().second += " ";
    fields_.back().second += text;
}

bool HttpHeaders::contains(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return namesEqual(f.first, name); });
}

std::optional<std::string> HttpHeaders::value(std::string_view name) const {
    for (const auto& f : fields_) {
        if (namesEqual(f.first, name)) return f.second;
    }
    return std::nullopt;
}

std::vector<std::string> HttpHeaders::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& f : fields_) {
        if (namesEqual(f.first, name)) out.push_back(f.second);
    }
    return out;
}

std::optional<std::string> HttpHeaders::combinedValue(std::string_view name) const {
    auto all = values(name);
    // Keeps an absent name (nullopt) apart from a field present with an empty value (an empty
    // string).
    if (all.empty()) return std::nullopt;
    std::string out = all.front();
    // Values "a" and "b" give "a, b". Set-Cookie dates contain commas themselves, so such a joined
    // value can't be split reliably; values() keeps the fields apart.
    for (std::size_t i = 1; i < all.size(); ++i) out += ", " + all[i];
    return out;
}

Value HttpHeaders::toValue() const {
    List list;
    list.reserve(fields_.size());
    // Pairs in a list, rather than a dictionary keyed by name, keep both the order and the
    // repeated fields.
    for (const auto& [name, value] : fields_) list.emplace_back(List{Value(name), Value(value)});
    return Value(std::move(list));
}

HttpHeaders HttpHeaders::fromValue(const Value& value) {
    HttpHeaders headers;
    if (const auto* list = value.asList()) {
        for (const auto& item : *list) {
            const auto* pair = item.asList();
            // An entry that isn't a pair of strings is skipped and the rest are still read, so
            // damaged input yields fewer fields, not an error.
            if (!pair || pair->size() != 2) continue;
            const auto* name = (*pair)[0].asString();
            const auto* text = (*pair)[1].asString();
            if (name && text) headers.add(*name, *text);
        }
    }
    return headers;
}

std::string HttpResponse::mimeType() const {
    auto type = headers.value("Content-Type");
    if (!type) return {};
    std::string_view t = *type;
    // Without a semicolon find gives npos and substr keeps the whole value. "Text/HTML; charset=x"
    // becomes "text/html".
    t = trim(t.substr(0, t.find(';')));
    return asciiLower(t);
}

std::optional<std::string> HttpResponse::textEncodingName() const {
    auto type = headers.value("Content-Type");
    if (!type) return std::nullopt;
    std::string_view rest = *type;
    // Each pass cuts the text through the next semicolon and looks at one parameter. For
    // "text/html; q=1; charset=UTF-8" the first pass sees "q=1", the second finds the charset and
    // answers "utf-8". The text gets shorter every time, so the loop ends.
    while (true) {
        auto semi = rest.find(';');
        if (semi == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semi + 1);
        std::string_view param = trim(rest.substr(0, rest.find(';')));
        auto eq = param.find('=');
        if (eq != std::string_view::npos && asciiLower(trim(param.substr(0, eq))) == "charset") {
            std::string_view v = trim(param.substr(eq + 1));
            // The length check keeps a lone quote mark from counting as both the opening and the
            // closing one.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            if (v.empty()) return std::nullopt;
            return asciiLower(v);
        }
    }
}

Value HttpResponse::toValue() const {
    Value v = Value::dictionary();
    v.set("url", url);
    v.set("statusCode", statusCode);
    v.set("headers", headers.toValue());
    return v;
}

std::optional<HttpResponse> HttpResponse::fromValue(const Value& value) {
    if (!value.isDictionary()) return std::nullopt;
    // The status code is the one required entry; a missing URL becomes empty and missing headers
    // an empty list.
    auto status = value.getInt("statusCode");
    if (!status) return std::nullopt;
    HttpResponse response;
    response.statusCode = static_cast<int>(*status);
    response.url = value.getString("url").value_or("");
    if (const auto* headers = value.find("headers")) response.headers = HttpHeaders::fromValue(*headers);
    return response;
}

std::optional<std::string> decodeText(const Bytes& bytes, const std::optional<std::string>& charset) {
    std::string name = charset ? asciiLower(*charset) : std::string("iso-8859-1");
    if (name == "utf-8" || name == "utf8") {
        std::string text(bytes.begin(), bytes.end());
        // One malformed sequence rejects the whole text; nothing is replaced or cut off.
        if (!url::isValidUtf8(text)) return std::nullopt;
        return text;
    }
    // Can't fail: Latin-1 byte values equal their Unicode code points, so the bytes need no
    // converter.
    if (name == "iso-8859-1" || name == "latin1" || name == "iso_8859-1" || name == "us-ascii") {
        std::string out;
        out.reserve(bytes.size());
        for (auto b : bytes) {
            if (b < 0x80) {
                out += static_cast<char>(b);
            } else {
                // Code points from 0x80 to 0xFF take two UTF-8 bytes: the top two bits go in the
                // first, the low six in the second. 0xE9 becomes 0xC3 0xA9.
                out += static_cast<char>(0xC0 | (b >> 6));
                out += static_cast<char>(0x80 | (b & 0x3F));
            }
        }
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    UConverter* from = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status) || !from) return std::nullopt;
    // ICU's default puts a substitute character in place of malformed input. Stopping instead
    // turns it into an error, so the caller gets nullopt rather than altered text.
    ucnv_setToUCallBack(from, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // A code point needs at most four UTF-8 bytes, so ten input bytes get a buffer of 44. Output
    // that didn't fit would be reported as a failure status below.
    std::string out(bytes.size() * 4 + 4, '\0');
    status = U_ZERO_ERROR;
    int32_t length = ucnv_toAlgorithmic(UCNV_UTF8, from, out.data(), static_cast<int32_t>(out.size()),
                                        reinterpret_cast<const char*>(bytes.data()),
                                        static_cast<int32_t>(bytes.size()), &status);
    // Closed before the status is examined, so the failure path releases the converter too.
    ucnv_close(from);
    if (U_FAILURE(status)) return std::nullopt;
    // Cuts off the unused zero bytes, leaving the length ICU reported.
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace platform
