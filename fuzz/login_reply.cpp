// The account service's replies: the login page's reply (JSON after an
// optional marker, or an error object) through the kit's reply reader and the
// session's login-reply processing, and the service-token step's reply head
// (cookies and Date) through the session's reply handling. The input is the
// head's lines (as sent, up to an empty line) and then the body. The session
// has no service to fetch a token from, so nothing goes on the network.

#include <string>

#include "account/KNPassport.h"
#include "account/KNPassportRequest.h"
#include "fuzz/AccountReplies.h"
#include "fuzz/FuzzSupport.h"
#include "platform/HttpMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::textOf(data, size);
    platform::HttpResponse response;
    response.statusCode = 200;
    response.url = "https://token.iot.test/sts?d=1";
    if (!fuzz::readHead(text, response.headers)) return 0;
    const platform::Bytes body(text.begin(), text.end());

    auto session = fuzz::sessionAfterLoginReply(fuzz::readAccountReply(body));
    auto request = KNPassportRequest::requestWithParams(platform::Value::dictionary(), std::string("GET"), {}, session,
                                                        std::string("https://token.iot.test/sts?d=1"));
    session->requestDidReceiveResponse(request, response);
    (void)session->description();
    return 0;
}
