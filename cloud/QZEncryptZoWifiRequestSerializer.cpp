/*
 * Codes a router-cloud request with security that must be set on the serializer beforehand; there
 * is no fallback to a current account. The router id is shortened when it is set, added to the
 * parameters when the request is serialized, and then encrypted and signed along with them.
 */
#include "cloud/QZEncryptZoWifiRequestSerializer.h"

#include "cloud/QZCodingService.h"

using platform::Value;

// Examples: "abc" stays "abc", "a.b" and "a.b.c" both give "b", and "a." gives an empty text. The
// result holds no dot unless it is empty of them already, so shortening it again changes nothing.
std::string QZEncryptZoWifiRequestSerializer::routerIdForSending(const std::string& id) {
    const auto dot = id.find('.');
    if (dot == std::string::npos) return id;
    const auto next = id.find('.', dot + 1);
    return id.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
}

void QZEncryptZoWifiRequestSerializer::setZowifiId(std::optional<std::string> id) {
    zowifiId_ = id ? std::optional<std::string>(routerIdForSending(*id)) : std::nullopt;
}

platform::Result<platform::HttpRequest> QZEncryptZoWifiRequestSerializer::requestBySerializingRequest(
    const platform::HttpRequest& request, const Value& parameters) const {
    // Without the router service's security (its token was never fetched)
    // the request is not sent: coding with an empty key would sign with
    // nothing secret.
    if (!rawSSecurity_ || rawSSecurity_->empty()) {
        return QZCodingService::codingError(QZCodingService::kErrorNoSessionSecurity,
                                            "The account has no router session security.");
    }
    if (!nonce_) {
        return QZCodingService::codingError(QZCodingService::kErrorCodingFailed, "The request has no nonce.");
    }
    // Parameters that are not a dictionary are replaced by an empty one, not refused, so the
    // router id can still be added.
    Value params = parameters.isDictionary() ? parameters : Value::dictionary();
    // The ids must go in before encryptParam, or they would be missing from the encrypted and
    // signed set.
    if (zowifiId_) {
        params.set("deviceID", Value(*zowifiId_));
        params.set("deviceId", Value(*zowifiId_));
    }
    const std::string security = QZCodingService::sessionSecurityWithNonce(nonce_->rawNonce(), *rawSSecurity_);
    auto encrypted = QZCodingService::encryptParam(params, requestAPIUrl_.value_or(std::string()), request.method,
                                                   *nonce_, security);
    if (!encrypted) {
        return QZCodingService::codingError(QZCodingService::kErrorCodingFailed,
                                            "The request parameters could not be encrypted and signed.");
    }
    return HttpRequestSerializer::requestBySerializingRequest(request, Value(std::move(*encrypted)));
}
