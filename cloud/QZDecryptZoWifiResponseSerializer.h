#pragma once

#include <memory>
#include <optional>

#include "cloud/QZNonce.h"
#include "platform/Crypto.h"
#include "platform/HttpResponseSerializer.h"

// The reply serializer of one router-cloud request: status check (200 to
// 299), decryption with the router service's security and the request's
// nonce, JSON. A JSON object comes back as a dictionary value (read through
// QZSafeDictionary); any other JSON value as it is.
class QZDecryptZoWifiResponseSerializer : public platform::HttpResponseSerializer {
public:
    platform::Result<platform::Value> responseObjectForResponse(const platform::HttpResponse& response,
                                                                const platform::Bytes& data) const override;

    const std::shared_ptr<QZNonce>& nonce() const { return nonce_; }
    void setNonce(std::shared_ptr<QZNonce> nonce) { nonce_ = std::move(nonce); }
    const std::optional<platform::Bytes>& rawSSecurity() const { return rawSSecurity_; }
    void setRawSSecurity(std::optional<platform::Bytes> raw) { rawSSecurity_ = std::move(raw); }

private:
    std::shared_ptr<QZNonce> nonce_;
    std::optional<platform::Bytes> rawSSecurity_;
};
