#include "cloud/QZDecryptResponseSerializer.h"

#include "cloud/QZCodingService.h"
#include "platform/Process.h"

using platform::Value;

platform::Result<Value> QZDecryptResponseSerializer::responseObjectForResponse(
    const platform::HttpResponse& response, const platform::Bytes& data) const {
    return decode(response, data, nullptr);
}

platform::Result<Value> QZDecryptResponseSerializer::responseObjectTakingData(const platform::HttpResponse& response,
                                                                          platform::Bytes&& data) const {
    return decode(response, data, &data);
}

platform::Result<Value> QZDecryptResponseSerializer::decode(const platform::HttpResponse& response,
                                                            const platform::Bytes& data,
                                                            platform::Bytes* release) const {
    auto valid = validateResponse(response, data);
    if (!valid && isStatusOrContentTypeRejection(valid.error())) return valid.error();

    // The security of the request's account, keyed with the request's nonce.
    auto rawSSecurity = account_ ? account_->rawSSecurity : QZCodingService::currentRawSSecurity();
    if (!rawSSecurity) {
        return QZCodingService::codingError(QZCodingService::kErrorNoSessionSecurity,
                                            "The account has no usable session security.");
    }
    if (!nonce_) {
        return QZCodingService::codingError(QZCodingService::kErrorCodingFailed,
                                            "The reply has no nonce.");
    }
    std::string security =
        QZCodingService::sessionSecurityWithNonce(nonce_->rawNonce(), *rawSSecurity);
    // A body that is ours is decoded where it is: a long list's reply is
    // held once as its coded text, its bytes and its text, not three times.
    std::optional<platform::Bytes> copied;
    if (!release) copied = QZCodingService::decryptResponseData(data, nonce_.get(), security);
    const bool decrypted = release ? QZCodingService::decryptResponseDataInPlace(*release, nonce_.get(), security)
                                   : copied.has_value();
    if (!decrypted) {
        return QZCodingService::codingError(QZCodingService::kErrorCodingFailed,
                                            "The reply could not be decrypted.");
    }
    // The bytes are shorter than the text they came as: the pages past them
    // go back at once, not with the block after the reading.
    if (release) platform::process::releaseSpareCapacity(*release);
    const platform::Bytes* plain = release ? release : &*copied;
    const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    return listTap_ ? platform::valueFromJsonTapping(text, *listTap_) : Value::fromJson(text);
}
