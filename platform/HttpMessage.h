#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Value.h"

namespace platform {

class HttpBodySink;

// Header fields in the order they came, names compared without regard to
// case. A name may repeat (Set-Cookie does).
class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Field> fields);

    void add(std::string name, std::string value);
    // Replaces every field of that name with one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    // Appends text to the value of the last field (a folded header line).
    void appendToLastValue(std::string_view text);

    bool contains(std::string_view name) const;
    // The first value of that name.
    std::optional<std::string> value(std::string_view name) const;
    // Every value of that name, in order.
    std::vector<std::string> values(std::string_view name) const;
    // Every value of that name joined with ", ", as a dictionary of header
    // fields shows a repeated field.
    std::optional<std::string> combinedValue(std::string_view name) const;

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

    // A list of [name, value] pairs, and back.
    Value toValue() const;
    static HttpHeaders fromValue(const Value& value);

    static bool namesEqual(std::string_view a, std::string_view b);

private:
    std::vector<Field> fields_;
};

// One HTTP request as the clients send it.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    Bytes body;
    // Seconds without a complete reply before the request fails; measured
    // on the shared clock.
    double timeout = 60;
    // Attach the shared store's matching cookies and store the reply's.
    bool shouldHandleCookies = true;
    bool followRedirects = true;
    // When set, the final reply's body goes to the sink as it arrives (if the
    // sink takes it) instead of being kept in memory: downloads.
    std::shared_ptr<HttpBodySink> bodySink;
};

// The head of an HTTP reply.
struct HttpResponse {
    // The URL that answered (after redirects).
    std::string url;
    int statusCode = 0;
    HttpHeaders headers;

    // The media type of Content-Type, lower-cased, without parameters;
    // empty when there is none.
    std::string mimeType() const;
    // The charset parameter of Content-Type, lower-cased.
    std::optional<std::string> textEncodingName() const;

    // {"url", "statusCode", "headers"}, and back.
    Value toValue() const;
    static std::optional<HttpResponse> fromValue(const Value& value);
};

// Reads bytes as text in the named character set (UTF-8 when it names
// UTF-8, ISO Latin-1 when it names none) and answers UTF-8; none when the
// bytes are not valid in that set or the set is unknown.
std::optional<std::string> decodeText(const Bytes& bytes, const std::optional<std::string>& charset);

// Whether a text is an HTTP token (a method or a header field's name): one
// or more letters, digits and !#$%&'*+-.^_`|~.
bool isHttpToken(std::string_view text);
// A header value without the spaces and tabs around it.
std::string_view trimHttpSpaces(std::string_view text);

}  // namespace platform
