/*
 * Refuses or codes one request in a fixed order: session security, nonce, parameter type, then
 * encryption, so a failed check returns a coding error before any form encoding. The raw security
 * and the nonce together give the key handed to encryptParam.
 */
#include "cloud/QZEncryptRequestSerializer.h"

#include "cloud/QZCodingService.h"

using platform::Error;
using platform::Value;

platform::Result<platform::HttpRequest> QZEncryptRequestSerializer::requestBySerializingRequest(
    const platform::HttpRequest& request, const Value& parameters) const {
    // A set account_ decides alone: if its rawSSecurity is absent the request is refused, not
    // coded with the current account's security.
    auto rawSSecurity = account_ ? account_->rawSSecurity : QZCodingService::currentRawSSecurity();
    if (!rawSSecurity) {
        return QZCodingService::codingError(QZCodingService::kErrorNoSessionSecurity,
                                            "The account has no usable session security.");
    }
    if (!nonce_) {
        return QZCodingService::codingError(QZCodingService::kErrorCodingFailed,
                                            "The request has no nonce.");
    }
    // Null counts as a request without parameters and goes on to encryptParam; a list or a plain
    // value is refused.
    if (!parameters.asDictionary() && !parameters.isNull()) {
        return QZCodingService::codingError(QZCodingService::kErrorCodingFailed,
                                            "The request parameters are not a dictionary.");
    }
    std::string security =
        QZCodingService::sessionSecurityWithNonce(nonce_->rawNonce(), *rawSSecurity);
    auto encrypted = QZCodingService::encryptParam(parameters, requestAPIUrl_.value_or(std::string()),
                                                   request.method, *nonce_, security);
    if (!encrypted) {
        return QZCodingService::codingError(QZCodingService::kErrorCodingFailed,
                                            "The request parameters could not be encrypted and signed.");
    }
    // Only the encrypted set reaches the base serializer; the plain parameters are not passed on.
    return HttpRequestSerializer::requestBySerializingRequest(request, Value(std::move(*encrypted)));
}
