/*
 * Builds the JSON bodies of the bind and unbind requests, omitting ids that are not set, and reads
 * the result number from the bind reply.
 */
#include "push/QZZoPushRequests.h"

platform::Value QZZoPushRegRequest::jsonObject() const {
    platform::Value json = platform::Value::dictionary();
    if (deviceId) json.set("deviceid", *deviceId);
    if (pushId) json.set("pushid", *pushId);
    return json;
}

platform::Value QZZoPushUnregRequest::jsonObject() const {
    platform::Value json = platform::Value::dictionary();
    if (deviceId) json.set("deviceid", *deviceId);
    return json;
}

std::shared_ptr<QZZoPushRegResponse> QZZoPushRegResponse::responseWithJSONObject(const QZSafeDictionary& reply) {
    auto response = QZBaseResponse::responseWithJSONObject<QZZoPushRegResponse>(reply);
    // Without a usable number the result is 0, which the push manager treats as a failed bind.
    response->result_ = reply.integerOfNumberForKey(kResultKey).value_or(0);
    return response;
}
