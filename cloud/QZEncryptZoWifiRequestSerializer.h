#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloud/QZNonce.h"
#include "platform/Crypto.h"
#include "platform/HttpRequestSerializer.h"

// The request serializer of one router-cloud request: it adds the router id
// ("deviceID" and "deviceId"), then encrypts and signs the parameters as the
// IoT-cloud serializer does, keyed with the router service's session
// security and the request's nonce, and hands them to the plain form
// serializer (a form body for POST, the query for GET).
class QZEncryptZoWifiRequestSerializer : public platform::HttpRequestSerializer {
public:
    platform::Result<platform::HttpRequest> requestBySerializingRequest(
        const platform::HttpRequest& request, const platform::Value& parameters) const override;

    const std::shared_ptr<QZNonce>& nonce() const { return nonce_; }
    void setNonce(std::shared_ptr<QZNonce> nonce) { nonce_ = std::move(nonce); }
    const std::optional<std::string>& requestAPIUrl() const { return requestAPIUrl_; }
    void setRequestAPIUrl(std::optional<std::string> url) { requestAPIUrl_ = std::move(url); }
    // The router id as it will be sent: the part after the first "." when
    // the id has one (an id with several dots gives its second part).
    const std::optional<std::string>& zowifiId() const { return zowifiId_; }
    void setZowifiId(std::optional<std::string> id);
    // The router service's session security (raw bytes), read from the
    // account when the request was made.
    const std::optional<platform::Bytes>& rawSSecurity() const { return rawSSecurity_; }
    void setRawSSecurity(std::optional<platform::Bytes> raw) { rawSSecurity_ = std::move(raw); }

    // The id sent for a router id: its second "."-part when it has one.
    static std::string routerIdForSending(const std::string& id);

private:
    std::shared_ptr<QZNonce> nonce_;
    std::optional<std::string> requestAPIUrl_;
    std::optional<std::string> zowifiId_;
    std::optional<platform::Bytes> rawSSecurity_;
};
