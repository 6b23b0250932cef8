#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloud/QZAccountSnapshot.h"
#include "cloud/QZNonce.h"
#include "platform/HttpRequestSerializer.h"

// The request serializer of one IoT-cloud request: it keys the coding with
// the current account's session security and the request's nonce, encrypts
// and signs the parameters ("data", "rc4_hash__", "signature", "_nonce") and
// form-encodes them. A request it cannot code is refused with an error and
// never goes out: without a usable session security, and when encryption or
// signing fails.
//
// It asks for the reply as it is or gzip-compressed only: the reply is
// encrypted Base64 text, which other codings shrink little for much more
// work on both sides.
class QZEncryptRequestSerializer : public platform::HttpRequestSerializer {
public:
    static constexpr const char* kAcceptEncoding = "gzip";

    QZEncryptRequestSerializer() { setValueForHttpHeaderField(kAcceptEncoding, "Accept-Encoding"); }

    platform::Result<platform::HttpRequest> requestBySerializingRequest(
        const platform::HttpRequest& request, const platform::Value& parameters) const override;

    const std::shared_ptr<QZNonce>& nonce() const { return nonce_; }
    void setNonce(std::shared_ptr<QZNonce> nonce) { nonce_ = std::move(nonce); }
    // The account the request was made for; without one, the current
    // account's security at the time of coding.
    const std::shared_ptr<const QZAccountSnapshot>& account() const { return account_; }
    void setAccount(std::shared_ptr<const QZAccountSnapshot> account) { account_ = std::move(account); }
    // The request's API path, signed as its URL.
    const std::optional<std::string>& requestAPIUrl() const { return requestAPIUrl_; }
    void setRequestAPIUrl(std::optional<std::string> url) { requestAPIUrl_ = std::move(url); }

private:
    std::shared_ptr<QZNonce> nonce_;
    std::shared_ptr<const QZAccountSnapshot> account_;
    std::optional<std::string> requestAPIUrl_;
};
