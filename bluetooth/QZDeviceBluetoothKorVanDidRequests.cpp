/*
 * Builds the JSON bodies of the two cloud calls that bind a device and reads their replies. Both
 * readers take code and message first and then "result", which is an object holding the DID in the
 * apply reply and a plain value in the bind reply.
 */
#include "bluetooth/QZDeviceBluetoothKorVanDidRequests.h"

#include "platform/Encoding.h"

platform::Value QZDeviceBluetoothKorVanDidApplyRequest::jsonObject() const {
    platform::Value json{platform::Dictionary{}};
    if (mac_) json.set("mac", platform::Value(*mac_));
    if (model_) json.set("model", platform::Value(*model_));
    // Bytes travel as hex text: 0x0A 0xFF becomes "0aff".
    if (deviceLoginToken_) json.set("token", platform::Value(platform::hexEncode(*deviceLoginToken_)));
    if (oldDID_) json.set("did", platform::Value(*oldDID_));
    return json;
}

std::shared_ptr<QZDeviceBluetoothKorVanDidApplyResponse> QZDeviceBluetoothKorVanDidApplyResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZDeviceBluetoothKorVanDidApplyResponse>();
    response->readCodeAndMessage(reply);
    // Without a "result" object did_ stays unset while code and message are still filled in, so
    // callers must check did().
    if (auto result = reply.dictionaryForKey(kResultKey)) response->did_ = result->stringForKey("did");
    return response;
}

platform::Value QZDeviceBluetoothKorVanDidBindRequest::jsonObject() const {
    platform::Value json{platform::Dictionary{}};
    if (did_) json.set("did", platform::Value(*did_));
    if (deviceLoginToken_) json.set("token", platform::Value(platform::hexEncode(*deviceLoginToken_)));
    if (beaconkey_) {
        platform::Value prop{platform::Dictionary{}};
        prop.set("type", platform::Value(std::string("prop")));
        prop.set("key", platform::Value(std::string("bind_key")));
        prop.set("value", platform::Value(platform::hexEncode(*beaconkey_)));
        // A list with one entry. Without a beacon key "props" is left out altogether, not sent
        // empty.
        json.set("props", platform::Value(platform::List{std::move(prop)}));
    }
    return json;
}

std::shared_ptr<QZDeviceBluetoothKorVanDidBindResponse> QZDeviceBluetoothKorVanDidBindResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZDeviceBluetoothKorVanDidBindResponse>();
    response->readCodeAndMessage(reply);
    // Read typed: a true or a non-zero number; a text (even "1") is no
    // number here.
    const platform::Value* result = reply.objectForKey(kResultKey);
    const auto number = result ? result->asDoubleOrBool() : std::nullopt;
    // A missing result counts as false; true, 1 and -1 count as bound, 0 does not.
    response->bindSuccess_ = number && *number != 0;
    return response;
}
