// A reply as the HTTP client takes it: head lines into fields (as libcurl
// hands them over), then the body through the plain and the JSON reply
// serializers. The input is the head (status line first, up to an empty
// line) and the body.

#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/CurlExchange.h"
#include "platform/HttpResponseSerializer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::textOf(data, size);
    platform::HttpResponse response;
    response.url = "https://api.iot.test/app/x";
    bool first = true;
    while (true) {
        auto end = text.find('\n');
        if (end == std::string_view::npos) return 0;
        std::string_view line = text.substr(0, end + 1);
        text.remove_prefix(end + 1);
        if (first && line.substr(0, 9).size() == 9 && line.substr(0, 5) == "HTTP/") {
            int status = 0;
            for (char c : line.substr(9, 3)) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : status;
            response.statusCode = status;
        }
        first = false;
        if (line == "\n" || line == "\r\n") break;
        platform::CurlExchange::applyHeaderLine(response.headers, line);
    }
    (void)response.mimeType();
    (void)response.textEncodingName();
    (void)response.headers.combinedValue("Set-Cookie");
    auto asValue = platform::HttpResponse::fromValue(response.toValue());
    fuzz::check(asValue && asValue->headers.fields() == response.headers.fields(), "reply head round trip");

    const platform::Bytes body(text.begin(), text.end());
    platform::HttpResponseSerializer plain;
    (void)plain.responseObjectForResponse(response, body);
    platform::JsonResponseSerializer json;
    auto decoded = json.responseObjectForResponse(response, body);
    if (!decoded) {
        (void)platform::HttpResponseSerializer::failingResponse(decoded.error());
        (void)platform::HttpResponseSerializer::failingResponseData(decoded.error());
    }
    return 0;
}
