// An IoT-cloud reply as the engine reads it. The input is two lines and a
// body: the request's session security (Base64, what the account's security
// and the request's nonce give; empty for a plain reply), the reply's status
// code, then the reply body as sent. The body is decrypted with that
// security, read as JSON and handed to
// every reply class the widget reads (base reply, device list, user
// configuration, profile); the same body is also read by the plain JSON
// serializer. Nothing may crash and every outcome is a value or an error.

#include <string>

#include "cloud/QZBaseResponse.h"
#include "cloud/QZCodingService.h"
#include "cloud/QZGetUserProfileResponse.h"
#include "cloud/QZJSONResponseSerializer.h"
#include "cloud/QZSafeDictionary.h"
#include "devices/QZDeviceListRequests.h"
#include "fuzz/FuzzSupport.h"
#include "widget/QZUserConfigFastOperationResonse.h"

namespace {

void readEveryWay(const platform::Value& value) {
    QZSafeDictionary reply = value.isDictionary() ? QZSafeDictionary(*value.asDictionary()) : QZSafeDictionary();
    (void)QZBaseResponse::responseWithJSONObject<QZBaseResponse>(reply);
    (void)QZGetDeviceListResponse::responseWithJSONObject(reply);
    (void)QZGetDeviceExtraInfoResponse::responseWithJSONObject(reply);
    (void)QZGetUserProfileResponse::responseWithJSONObject(reply);
    (void)QZUserConfigFastOperationResonse::responseWithJSONObject(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::textOf(data, size);
    std::string_view lines[2];
    for (auto& line : lines) {
        auto end = text.find('\n');
        if (end == std::string_view::npos) return 0;
        line = text.substr(0, end);
        text.remove_prefix(end + 1);
    }
    const std::string security(lines[0]);
    int status = 0;
    for (char c : lines[1].substr(0, 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    const platform::Bytes body(text.begin(), text.end());

    if (!security.empty()) {
        auto plain = QZCodingService::decryptResponseData(body, nullptr, security);
        if (plain) {
            auto value = platform::Value::fromJson(
                std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
            if (value) readEveryWay(*value);
        }
    }

    platform::HttpResponse response;
    response.statusCode = status;
    response.headers.add("Content-Type", "application/json");
    QZJSONResponseSerializer serializer;
    auto plainReply = serializer.responseObjectForResponse(response, body);
    if (plainReply) readEveryWay(*plainReply);
    return 0;
}
