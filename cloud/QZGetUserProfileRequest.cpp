/*
 * Supplies the profile request's parameters, with the id left out when none is set, and the
 * factory that turns its reply into a QZGetUserProfileResponse.
 */
#include "cloud/QZGetUserProfileRequest.h"

#include "cloud/QZGetUserProfileResponse.h"

platform::Value QZGetUserProfileRequest::jsonObject() const {
    platform::Value params = platform::Value::dictionary();
    if (userId_) params.set(kIdKey, *userId_);
    return params;
}

QZBaseRequest::ResponseFactory QZGetUserProfileRequest::responseClass() const {
    return [](const QZSafeDictionary& reply) -> std::shared_ptr<QZBaseResponse> {
        return QZGetUserProfileResponse::responseWithJSONObject(reply);
    };
}
