#include "cloud/QZGetUserProfileResponse.h"

std::shared_ptr<QZGetUserProfileResponse> QZGetUserProfileResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = QZBaseResponse::responseWithJSONObject<QZGetUserProfileResponse>(reply);
    // A reply without a "result" dictionary still gives a record, with no
    // field set.
    auto result = reply.objectForKey(kResultKey, QZSafeDictionary::Kind::Dictionary);
    response->accountBasic_ = QZDataAccountBasic::dataWithJSONObject(result.value_or(platform::Value()));
    return response;
}
