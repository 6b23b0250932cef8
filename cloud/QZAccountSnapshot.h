#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Crypto.h"

class QZAccount;

// What one cloud request knows of its account, read once when the request is
// handed to the engine: the URL's country, the cookies, the User-Agent's user
// id, the facts the request's nonce is made from, and the session security
// that signs the request and decodes its reply. An account switch or relogin
// after that point changes nothing for the request.
struct QZAccountSnapshot {
    std::optional<std::string> countryCode;
    std::optional<std::string> userId;
    std::optional<std::string> serviceToken;
    // The session security decoded from Base64; none when the account has
    // none or it is not valid Base64.
    std::optional<platform::Bytes> rawSSecurity;
    // Server time minus phone time (seconds) when the request was made: the
    // nonce's clock.
    double timeDiffWithServer = 0;

    // The snapshot of an account (none: an empty snapshot).
    static std::shared_ptr<const QZAccountSnapshot> of(const std::shared_ptr<QZAccount>& account,
                                                       double timeDiffWithServer);
};
