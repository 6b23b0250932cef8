#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

class KNPassport;
class RYSessionDelegate;

// The application's account: one account-kit session plus profile fields,
// the account's server country code and a state that the network engine
// tests before every cloud request (0 invalid, 1 relogin running, 2 valid).
//
// The engine and the reply serializers read the account on their own queues,
// so its fields sit behind a lock.
class QZAccount : public platform::KeyedCoding, public std::enable_shared_from_this<QZAccount> {
public:
    using Text = std::optional<std::string>;

    enum State : std::uint64_t { StateInvalid = 0, StateRelogin = 1, StateValid = 2 };

    // profileUpdated NO, the session (state 2 when it is valid, else 0), the
    // session's user id, and the country code "cn".
    static std::shared_ptr<QZAccount> initWithPassport(std::shared_ptr<KNPassport> passport);
    // An account read back from its keyed form: state 0 whatever its
    // session's local settings hold; a missing country code reads as "cn".
    static std::shared_ptr<QZAccount> initWithCoder(const platform::Value& fields);

    QZAccount();

    bool profileUpdated() const;
    void setProfileUpdated(bool v);
    Text userId() const;
    void setUserId(Text v);
    Text nickName() const;
    void setNickName(Text v);
    Text imageUrl() const;
    void setImageUrl(Text v);
    std::shared_ptr<KNPassport> passport() const;
    // State 2 when the new session is valid, else 0; then keeps the session.
    void setPassport(std::shared_ptr<KNPassport> passport);
    Text zoWifiServiceToken() const;
    void setZoWifiServiceToken(Text v);
    Text zoWifiSSecurity() const;
    void setZoWifiSSecurity(Text v);
    std::uint64_t state() const;
    void setState(std::uint64_t v);
    Text countryCode() const;
    void setCountryCode(Text v);

    // Makes the delegate the session's (weak) session delegate.
    void setPassportDelegate(std::weak_ptr<RYSessionDelegate> delegate);
    // State 0, then the session logs out.
    void Logout();
    // State 1, then the session's silent relogin; the outcome reaches the
    // session delegate.
    void reLogin();
    bool isAccountValid() const;

    // The user's core info through the session: the success block (when
    // given) gets its secure phone and its phones; a failure hands the
    // account kit's error to the failure block unchanged. An account without
    // a session fails at once with the session manager's error 1.
    using SecurePhoneSuccess = std::function<void(const platform::Value& securePhone, const platform::Value& phones)>;
    void startFetchSecurePhoneNumber(SecurePhoneSuccess success, std::function<void(const platform::Error&)> failure);

    // The session security decoded from Base64 (strict): empty bytes when the
    // session has none, none for text that is not Base64.
    std::optional<platform::Bytes> rawSSecurityData() const;
    std::optional<platform::Bytes> zowifiRawSSecurityData() const;

    Text serviceToken() const;
    Text passToken() const;
    Text deviceId() const;

    // "cn" in any case, or no country code at all.
    bool isLoginChina() const;
    // Not China and a non-empty country code.
    bool isLoginForeign() const;

    bool savePassport();
    // A new session for the user id and the service id "korvanio", filled from
    // its local settings. The state does not change.
    void loadPassport();

    // Keyed coding: "userId", "nickName", "imageUrl", "profileUpdated" and,
    // when set, "countryCode". Encoding also saves the session's local
    // settings; the tokens are never part of the keyed form.
    std::string archiveClassName() const override { return kArchiveClassName; }
    platform::Value encodeWithCoder() const override;
    // Makes the class known to the keyed-archive loader (once).
    static void registerArchiveClass();

    // User id, country code, state and the session's description (which
    // masks every secret).
    std::string description() const;

    static constexpr const char* kArchiveClassName = "QZAccount";
    static constexpr const char* kServiceId = "korvanio";
    static constexpr const char* kChinaCountryCode = "cn";

private:
    mutable std::mutex mutex_;
    bool profileUpdated_ = false;
    Text userId_;
    Text nickName_;
    Text imageUrl_;
    std::shared_ptr<KNPassport> passport_;
    Text zoWifiServiceToken_;
    Text zoWifiSSecurity_;
    std::uint64_t state_ = StateInvalid;
    Text countryCode_;
};
