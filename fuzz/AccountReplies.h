#pragma once

// The account kit's reading of a login reply, for the targets whose replies
// end in one: the kit's reply reader (JSON after an optional marker, or an
// error object), then a session's login-reply processing.

#include <memory>
#include <optional>
#include <string>

#include "account/KNPassport.h"
#include "account/KNPassportRequestDelegate.h"
#include "account/KNPassportURLConnectionAndDelegate.h"
#include "platform/Value.h"

namespace fuzz {

class NoPassportDelegate : public KNPassportRequestDelegate {};

// The body as the kit's reply reader reads it; none when it doesn't read.
inline std::optional<platform::Value> readAccountReply(const platform::Bytes& body) {
    auto connection = KNPassportURLConnectionAndDelegate::initWithDelegate(std::make_shared<NoPassportDelegate>());
    std::optional<platform::Error> error;
    return connection->parseJsonResponse(body, error);
}

// A session without a service to fetch a token for, which has processed the
// reply (if any) to its end without another request.
inline std::shared_ptr<KNPassport> sessionAfterLoginReply(const std::optional<platform::Value>& reply) {
    auto session = KNPassport::initWithUserId(std::string("1000001"), std::string("passport"), {});
    session->setServiceTokenUrl(std::string("https://token.iot.test/sts"));
    if (reply) session->handlePassportLoginRequest(*reply, false);
    return session;
}

}  // namespace fuzz
