#include "devices/QZDeviceRPCRequest.h"

#include "cloud/QZNetworkEngine.h"
#include "platform/Url.h"

std::optional<std::string> QZDeviceRPCRequest::api() const {
    // The did is one path segment: "/", "?", "#", "%" and every other
    // character a segment may not hold as it is are escaped, and a did of
    // dots alone has its dots escaped too, so that no did reaches another
    // path of the cloud.
    std::string did = deviceId_.value_or("(null)");
    std::string segment;
    if (did.find_first_not_of('.') == std::string::npos) {
        for (std::size_t i = 0; i < did.size(); ++i) segment += "%2E";
    } else {
        static const auto keep = platform::url::pathAllowedCharacters().removing("/");
        segment = platform::url::percentEncode(did, keep);
    }
    return std::string(kApiFormat) + segment;
}

platform::Value QZDeviceRPCRequest::payload() const {
    if (!payload_.isDictionary() || payload_.contains(kIdKey)) return payload_;
    platform::Value copy = payload_;
    copy.set(kIdKey, QZNetworkEngine::sharedInstance()->getRPCNonce());
    return copy;
}

platform::Value QZDeviceRPCRequest::jsonObject() const { return payload(); }

QZBaseRequest::ResponseFactory QZDeviceRPCRequest::responseClass() const {
    return [](const QZSafeDictionary& reply) -> std::shared_ptr<QZBaseResponse> {
        return QZDeviceRPCResponse::responseWithJSONObject(reply);
    };
}

std::shared_ptr<QZDeviceRPCResponse> QZDeviceRPCResponse::responseWithJSONObject(const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZDeviceRPCResponse>();
    response->readCodeAndMessage(reply);
    if (const auto* list = reply.arrayForKey(kResultKey)) response->resultList_ = *list;
    response->resultDict_ = reply.dictionaryForKey(kResultKey);
    return response;
}
