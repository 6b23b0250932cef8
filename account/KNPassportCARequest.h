#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/KNPassportURLConnectionAndDelegate.h"
#include "platform/Error.h"
#include "platform/HttpMessage.h"
#include "platform/CookieStore.h"
#include "platform/Url.h"

class KNPassportCAToken;
class KNPassportRequest;

// An account request sent over the encrypted channel: plain HTTP to the
// channel host, every non-public parameter and cookie value in the random-IV
// form under the channel token's security, "_nonce" and "_caSign" added, the
// reply decrypted before the wrapped request's delegate hears it.
class KNPassportCARequest : public std::enable_shared_from_this<KNPassportCARequest> {
public:
    using Text = std::optional<std::string>;

    static constexpr const char* kTokenCookie = "passport_ca_token";
    static constexpr const char* kNonceKey = "_nonce";
    static constexpr const char* kSignKey = "_caSign";
    static constexpr const char* kTagHeader = "caTag";
    static constexpr const char* kTagValue = "noSafe";
    static constexpr const char* kHttpsRefused = "https request should not use PassportCA";

    static std::shared_ptr<KNPassportCARequest> initWithWithKNPassportRequest(
        std::shared_ptr<KNPassportRequest> request);

    // Gets a token (stored, else fetched) and sends. The wrapped request's
    // delegate hears exactly one outcome.
    void connect();
    // Sends once more with a new token, now reporting a 401 as an error.
    void reconnectDueTo401();

    // Every name that does not begin with "_".
    static bool shouldEncryptThisParam(const Text& name);
    // A present name that does not begin with "__" and is not the channel
    // token, "deviceId" or "sdkVersion".
    static bool shouldEncryptThisCookie(const Text& name);

    bool shouldHandleCA401() const { return shouldHandleCA401_.load(); }
    void setShouldHandleCA401(bool v) { shouldHandleCA401_.store(v); }
    const std::shared_ptr<KNPassportRequest>& originalRequest() const { return originalRequest_; }

    explicit KNPassportCARequest(std::shared_ptr<KNPassportRequest> request) : originalRequest_(std::move(request)) {}

private:
    void sendWithToken(const std::shared_ptr<KNPassportCAToken>& token, const std::optional<platform::Error>& error);
    // Reports the failure to the wrapped request's delegate without sending.
    void failWithoutSending(platform::Error error);

    std::atomic<bool> shouldHandleCA401_{true};
    const std::shared_ptr<KNPassportRequest> originalRequest_;
};

// The connection of one channel request: acts on the channel's 401s, turns
// other statuses of 400 or more into errors, and decrypts the body and the
// cookies of the reply before the ordinary reply handling.
class KNPassportCAConnectionHolder : public KNPassportURLConnectionAndDelegate {
public:
    using Text = std::optional<std::string>;

    static constexpr const char* kAuthenticateHeader = "WWW-Authenticate";
    static constexpr const char* kDisabledValue = "passportCA-Disabled";
    static constexpr const char* kNewTokenValue = "passportCA";
    static constexpr const char* kDisableSecondsHeader = "CA-DISABLE-SECONDS";

    static std::shared_ptr<KNPassportCAConnectionHolder> initWithCARequest(
        const std::shared_ptr<KNPassportCARequest>& caRequest, Text security, bool shouldHandle401);

    bool shouldHandleCA401() const { return shouldHandleCA401_; }
    const Text& security() const { return security_; }
    std::shared_ptr<KNPassportCARequest> caRequest() const { return caRequest_.lock(); }

    void handleCA401(const platform::HttpResponse& response);

    // The readers of a channel reply, as the connection uses them: the body
    // opened with the channel security `key` (empty when it doesn't open),
    // and the reply's cookies for `url`, each sealed value opened and then
    // marked for HTTPS only (a value that doesn't open is kept as sent).
    static platform::Bytes openReplyBody(const platform::Bytes& sealed, const std::string& key);
    static std::vector<platform::HttpCookie> openReplyCookies(const platform::HttpResponse& reply,
                                                              const platform::Url& url, const std::string& key);

protected:
    KNPassportCAConnectionHolder(std::shared_ptr<KNPassportRequestDelegate> delegate,
                                 const std::shared_ptr<KNPassportCARequest>& caRequest, Text security,
                                 bool shouldHandle401);
    void connectionDidReceiveResponse(const platform::HttpResponse& response) override;
    void connectionDidReceiveData(const platform::Bytes& data) override;
    void connectionDidFinishLoading() override;
    void connectionDidFailWithError(const platform::Error& error) override;
    // The channel is plain HTTP: it sends only the cookies it sealed itself,
    // never the shared store's, and stores the reply's cookies on its own.
    bool usesSharedCookies() const override { return false; }

private:
    // The reply's cookies into the shared store, each sealed one opened.
    void storeReplyCookies();
    std::mutex replyMutex_;
    std::optional<platform::HttpResponse> reply_;

    // Ends the connection once: the failure (if any) to the delegate, then the
    // connection and the channel request let go.
    void end(const std::optional<platform::Error>& error);

    const bool shouldHandleCA401_;
    const Text security_;
    const std::weak_ptr<KNPassportCARequest> caRequest_;
    std::atomic<bool> ended_{false};
};
