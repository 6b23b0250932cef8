#pragma once

#include <memory>
#include <optional>

#include "cloud/QZAccountSnapshot.h"
#include "cloud/QZNonce.h"
#include "platform/HttpResponseSerializer.h"
#include "platform/JsonListTap.h"

// The reply serializer of one IoT-cloud request: it checks the status (200 to
// 299), decrypts the body with the session security of the request's nonce
// and the current account, and reads the JSON. A dictionary comes back as a
// dictionary value, which QZSafeDictionary reads safely; anything else as it
// is.
class QZDecryptResponseSerializer : public platform::HttpResponseSerializer {
public:
    platform::Result<platform::Value> responseObjectForResponse(
        const platform::HttpResponse& response, const platform::Bytes& data) const override;
    // The same; the body goes once it is deciphered, before its text is read.
    platform::Result<platform::Value> responseObjectTakingData(const platform::HttpResponse& response,
                                                               platform::Bytes&& data) const override;

    const std::shared_ptr<QZNonce>& nonce() const { return nonce_; }
    void setNonce(std::shared_ptr<QZNonce> nonce) { nonce_ = std::move(nonce); }
    // The account the request was made for; without one, the current
    // account's security at the time of coding.
    const std::shared_ptr<const QZAccountSnapshot>& account() const { return account_; }
    void setAccount(std::shared_ptr<const QZAccountSnapshot> account) { account_ = std::move(account); }
    // The request's reader of a long list in the reply (see
    // QZBaseRequest::replyListTap); none reads the whole reply as a value.
    void setListTap(std::optional<platform::JsonListTap> tap) { listTap_ = std::move(tap); }

private:
    // Lets `release` (the body, when given) go between deciphering and reading.
    platform::Result<platform::Value> decode(const platform::HttpResponse& response, const platform::Bytes& data,
                                             platform::Bytes* release) const;

    std::shared_ptr<QZNonce> nonce_;
    std::shared_ptr<const QZAccountSnapshot> account_;
    std::optional<platform::JsonListTap> listTap_;
};
