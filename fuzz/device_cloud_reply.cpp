// A reply of the IoT cloud or of the router cloud to the device requests, as
// the core reads it, handed to every reply class of those requests: RPC,
// scenes, sharing, the third API, device bind and subscription, device
// information, the Bluetooth identity's apply and bind, and the push
// registration. The router cloud's replies come through the router reply
// serializer (status check, the session security made with the request's
// nonce, RC4-drop, JSON); the same body is also read by the plain JSON
// serializer. Nothing may crash and every outcome is a value or an error.
//
// The input: a first byte, the reply's status code and a newline, then the
// body. With a first byte of 0 the body is the plain JSON and the target
// codes it as the router cloud does, so mutations reach the reply classes;
// with any other first byte the body is read as sent.

#include <memory>
#include <string>

#include "bluetooth/QZDeviceBluetoothKorVanDidRequests.h"
#include "cloud/KNRC4DropCoder.h"
#include "cloud/QZCodingService.h"
#include "cloud/QZDecryptZoWifiResponseSerializer.h"
#include "cloud/QZJSONResponseSerializer.h"
#include "cloud/QZNonce.h"
#include "cloud/QZSafeDictionary.h"
#include "cloud/QZThirdAPIMessages.h"
#include "devices/QZDeviceBindManager.h"
#include "devices/QZDeviceInfoRequests.h"
#include "devices/QZDeviceRPCRequest.h"
#include "devices/QZDeviceShare.h"
#include "devices/QZDeviceSubscribeManager.h"
#include "devices/QZSceneRequests.h"
#include "fuzz/FuzzSupport.h"
#include "push/QZZoPushRequests.h"

namespace {

void readEveryWay(const platform::Value& value) {
    const QZSafeDictionary reply = value.isDictionary() ? QZSafeDictionary(*value.asDictionary()) : QZSafeDictionary();
    (void)QZDeviceRPCResponse::responseWithJSONObject(reply);
    (void)QZGetDeviceSceneNewResponse::responseWithJSONObject(reply);
    (void)QZGetDeviceSceneNewGroupResponse::responseWithJSONObject(reply);
    (void)QZEditDeviceSceneNewResponse::responseWithJSONObject(reply);
    (void)QZDeleteDeviceSceneNewResponse::responseWithJSONObject(reply);
    (void)QZGetDeviceSceneResponse::responseWithJSONObject(reply);
    (void)QZSetDeviceSceneResponse::responseWithJSONObject(reply);
    (void)QZShareResponse::responseWithJSONObject(reply);
    (void)QZGetDeviceShareWXLinkResponse::responseWithJSONObject(reply);
    (void)QZDeviceShareCancelResponse::responseWithJSONObject(reply);
    (void)QZGetShareUserListResponse::responseWithJSONObject(reply);
    (void)QZDeviceShareListResponse::responseWithJSONObject(reply);
    (void)QZThirdAPIFirstResponse::responseWithJSONObject(reply);
    (void)QZThirdAPIResultResponse::responseWithJSONObject(reply);
    (void)QZDeviceBindResponse::responseWithJSONObject(reply);
    (void)QZDeviceSubscribeResponse::responseWithJSONObject(reply);
    (void)QZDeviceInfoUpdateResponse::responseWithJSONObject(reply);
    (void)QZDeviceVerResponse::responseWithJSONObject(reply);
    (void)QZReportGpsResponse::responseWithJSONObject(reply);
    (void)QZDeviceBluetoothKorVanDidApplyResponse::responseWithJSONObject(reply);
    (void)QZDeviceBluetoothKorVanDidBindResponse::responseWithJSONObject(reply);
    (void)QZZoPushRegResponse::responseWithJSONObject(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool plain = data[0] == 0;
    std::string_view text = fuzz::textOf(data + 1, size - 1);
    const auto end = text.find('\n');
    if (end == std::string_view::npos || end > 3) return 0;
    int status = 0;
    for (char c : text.substr(0, end)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    text.remove_prefix(end + 1);

    // A fixed router security and nonce: the reply is coded under what they give.
    static const std::string kRawSSecurity = "router-session-security";
    static const platform::Bytes rawSSecurity(kRawSSecurity.begin(), kRawSSecurity.end());
    static const auto nonce = std::make_shared<QZNonce>(1700000000.0);
    const std::string security = QZCodingService::sessionSecurityWithNonce(nonce->rawNonce(), rawSSecurity);
    std::string body(text);
    if (plain) {
        auto coder = KNRC4DropCoder::withKey(security);
        fuzz::check(coder.has_value(), "the router security gives a coder");
        body = coder->encrypt(text);
    }
    const platform::Bytes bytes(body.begin(), body.end());

    platform::HttpResponse response;
    response.statusCode = status;
    response.headers.add("Content-Type", "application/json");
    QZDecryptZoWifiResponseSerializer router;
    router.setNonce(nonce);
    router.setRawSSecurity(rawSSecurity);
    if (auto value = router.responseObjectForResponse(response, bytes)) readEveryWay(*value);

    QZJSONResponseSerializer json;
    if (auto value = json.responseObjectForResponse(response, bytes)) readEveryWay(*value);
    if (plain) {
        const platform::Bytes asSent(text.begin(), text.end());
        if (auto value = json.responseObjectForResponse(response, asSent)) readEveryWay(*value);
    }
    return 0;
}
