#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/KNPassportRequestDelegate.h"
#include "platform/Error.h"

// The encrypted channel's token: the token sent as the cookie
// "passport_ca_token" and the channel security (Base64 of the channel's AES
// key, also the key of its "_caSign").
class KNPassportCAToken {
public:
    using Text = std::optional<std::string>;

    // None when either part is none.
    static std::shared_ptr<KNPassportCAToken> initWithToken(const Text& token, const Text& security);
    // From the text form "token,security"; none for fewer than two parts.
    static std::shared_ptr<KNPassportCAToken> initWithString(const Text& text);

    KNPassportCAToken(std::string token, std::string security)
        : token_(std::move(token)), security_(std::move(security)) {}

    const std::string& token() const { return token_; }
    const std::string& security() const { return security_; }
    // Both parts non-empty.
    bool isLegal() const { return !token_.empty() && !security_.empty(); }
    // "token,security": holds the secret, so it goes to the keychain only and
    // is never logged.
    std::string description() const { return token_ + "," + security_; }

private:
    std::string token_;
    std::string security_;
};

// Where the channel keeps its state: the token in the keychain item "CATOKEN",
// the next time the channel may be used in the preference "next_ca_enabled_time".
class KNPassportCATokenExternal {
public:
    static constexpr const char* kNextEnabledTimeKey = "next_ca_enabled_time";

    // A token is stored in its text form; none removes the item.
    void saveCAToken(const std::shared_ptr<KNPassportCAToken>& token);
    std::shared_ptr<KNPassportCAToken> loadCAToken() const;
    void saveNextCAEnabledTime(std::int64_t milliseconds);
    // 0 when never written.
    std::int64_t loadNextCAEnabledTime() const;
};

// The channel's token: a legal stored one, else one fetched over HTTPS from
// the channel host, then from the account host.
class KNPassportCATokenManager {
public:
    using TokenBlock =
        std::function<void(const std::shared_ptr<KNPassportCAToken>& token, const std::optional<platform::Error>& error)>;

    static constexpr std::int64_t kMaximumDisabledSeconds = 604800;
    static constexpr std::int64_t kDefaultDisabledMilliseconds = 86400000;
    static constexpr const char* kTokenPath = "/ca/getTokenCA";
    static constexpr const char* kTokenVersion = "0006";

    // The current context's manager.
    static std::shared_ptr<KNPassportCATokenManager> sharedInstance();

    const std::shared_ptr<KNPassportCATokenExternal>& passportCAExternal() const { return external_; }

    void getPassportCAToken(TokenBlock block);
    // From the channel host, and once more from the account host on a failure.
    void getCATokenOnline(TokenBlock block);
    // One fetch from that host ("host" or "host:port").
    void getCATokenOnline(const std::string& host, TokenBlock block);
    void didGetCATokenOnline(const std::shared_ptr<KNPassportCAToken>& token);
    // Stores the empty token (text ","), so the next request fetches a new one.
    void invalidateAllCAToken();
    // Records when the channel may be used again: now plus the seconds (at
    // most seven days; a negative number means one day).
    void onCADisabledForSeconds(std::int64_t seconds);
    // Whether the disable window has passed.
    bool isReady() const;

    // The HTTPS host of the token fetch on the channel, and the account host.
    static std::string channelTokenHost();
    static std::string accountHost();

private:
    std::shared_ptr<KNPassportCATokenExternal> external_ = std::make_shared<KNPassportCATokenExternal>();
};

// The delegate of one token fetch: hands the token of the reply ("data" →
// "passport_ca_token" and "casecurity"), or none, and the failure to its block.
class CATokenRequestDelegate : public KNPassportRequestDelegate {
public:
    explicit CATokenRequestDelegate(KNPassportCATokenManager::TokenBlock callback) : callback_(std::move(callback)) {}
    void requestDidLoad(const std::shared_ptr<KNPassportRequest>& request, const platform::Value& reply) override;
    void requestDidFailWithError(const std::shared_ptr<KNPassportRequest>& request,
                                 const platform::Error& error) override;

private:
    KNPassportCATokenManager::TokenBlock callback_;
};
