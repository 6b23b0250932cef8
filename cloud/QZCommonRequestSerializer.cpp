/*
 * Stamps a copy of the request's parameters with the current time and a key computed over them,
 * then leaves the encoding to the base serializer.
 */
#include "cloud/QZCommonRequestSerializer.h"

#include <cmath>
#include <limits>

#include "cloud/QZCodingService.h"
#include "cloud/QZSafeDictionary.h"
#include "platform/Clock.h"

using platform::Value;

platform::Result<platform::HttpRequest> QZCommonRequestSerializer::requestBySerializingRequest(
    const platform::HttpRequest& request, const Value& parameters) const {
    platform::Dictionary p;
    // Parameters that are not a dictionary count as none.
    if (const auto* d = parameters.asDictionary()) p = *d;
    // The phone's own time, without the server time difference.
    std::int64_t millis = QZSafeDictionary::integerFromDouble(platform::now() * 1000.0);
    p.insert_or_assign(kTimeKey, Value(std::to_string(millis)));
    // The key covers the time, so the time must be added first.
    p.insert_or_assign(kRequestKeyKey, Value(QZCodingService::generateSKeyForParams(p)));
    return HttpRequestSerializer::requestBySerializingRequest(request, Value(std::move(p)));
}
