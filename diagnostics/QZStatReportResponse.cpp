/*
 * Turns a statistics-upload reply into a response object, adding the policy numbers to what the
 * base class reads.
 */
#include "diagnostics/QZStatReportResponse.h"

std::shared_ptr<QZStatReportResponse> QZStatReportResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = QZBaseResponse::responseWithJSONObject<QZStatReportResponse>(reply);
    const auto interval = reply.integerOfNumberForKey(kIntervalKey);
    const auto maxCount = reply.integerOfNumberForKey(kMaxNumberKey);
    response->interval_ = interval.value_or(0);
    response->maxCount_ = maxCount.value_or(0);
    // Taken from presence, not value, so a reply with interval 0 still counts as a policy.
    response->hasPolicy_ = interval.has_value() || maxCount.has_value();
    return response;
}
