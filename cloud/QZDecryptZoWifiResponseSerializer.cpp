/*
 * Decodes a router-cloud reply in a fixed order: validate it, require the security and the nonce,
 * derive the session security from both, decrypt, read the JSON; the first step that fails ends it
 * with an error.
 */
#include "cloud/QZDecryptZoWifiResponseSerializer.h"

#include "cloud/QZCodingService.h"

using platform::Value;

platform::Result<Value> QZDecryptZoWifiResponseSerializer::responseObjectForResponse(
    const platform::HttpResponse& response, const platform::Bytes& data) const {
    if (auto valid = validateResponse(response, data); !valid) return valid.error();
    // An empty key counts as none, and there is no fallback to the current account as in
    // QZDecryptResponseSerializer.
    if (!rawSSecurity_ || rawSSecurity_->empty()) {
        return QZCodingService::codingError(QZCodingService::kErrorNoSessionSecurity,
                                            "The account has no router session security.");
    }
    if (!nonce_) return QZCodingService::codingError(QZCodingService::kErrorCodingFailed, "The reply has no nonce.");
    const std::string security = QZCodingService::sessionSecurityWithNonce(nonce_->rawNonce(), *rawSSecurity_);
    auto plain = QZCodingService::decryptResponseData(data, nonce_.get(), security);
    if (!plain) {
        return QZCodingService::codingError(QZCodingService::kErrorCodingFailed, "The reply could not be decrypted.");
    }
    return Value::fromJson(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}
