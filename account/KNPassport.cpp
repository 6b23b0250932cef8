/*
 * Keeps one user's session for one service in memory and mirrors it to shared cookies and to local
 * settings. Values enter through the setters or loadFromLocalSettings, and saveToLocalSettings
 * writes them back under keys built from the user id and sid, so both must be set before either
 * call. One non-recursive mutex guards the fields: a method that holds it must not call a getter,
 * a setter or a cookie helper of the same session. Logout empties the secrets in memory first,
 * then the cookies, then the stored entries, and keeps the user id and sid because the last step
 * needs them for its keys.
 */
#include "account/KNPassport.h"

#include <utility>

#include "account/KNPassportRequest.h"
#include "account/RYCookieUtil.h"
#include "account/RYKNPreferenceUtil.h"
#include "account/RYPassportSettings.h"
#include "account/RYUDIDKeyChainUtil.h"
#include "account/UIDevice+RYIdentifierAddition.h"
#include "platform/CookieStore.h"
#include "platform/Url.h"

namespace {

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// A stored value of another type reads as none, just like a missing one.
std::optional<std::string> textOf(const platform::Value& value) {
    if (const std::string* s = value.asString()) return *s;
    return std::nullopt;
}

}  // namespace

KNPassport::KNPassport(Private) {}

KNPassport::~KNPassport() = default;

std::shared_ptr<KNPassport> KNPassport::initWithUserId(Text userId, Text sid,
                                                       std::weak_ptr<RYSessionDelegate> delegate) {
    // make_shared needs a public constructor; the Private tag, a private type, steers callers
    // outside the class to this factory.
    auto passport = std::make_shared<KNPassport>(Private{});
    // Called before the lock below is taken, since setUserId locks the mutex itself. forTest is
    // still false here, so the user id cookie goes to the regular account domain even if the
    // caller turns on test mode afterwards.
    passport->setUserId(std::move(userId));
    std::string deviceId = uniqueDeviceId();
    {
        std::lock_guard lock(passport->mutex_);
        passport->sid_ = std::move(sid);
        passport->sessionDelegate_ = std::move(delegate);
        passport->forTest_ = false;
        passport->needVerifyPhone_ = false;
        passport->userIdNeedEncrypt_ = false;
        passport->allowUIDuringReLogin_ = true;
        // A plain field write: the device id cookie is written by the login
        // flows when they need it.
        passport->deviceId_ = std::move(deviceId);
        passport->loginRuntimeMetaData_ = RYLoginRuntimeMetaData();
    }
    return passport;
}

std::shared_ptr<KNPassport> KNPassport::init() { return initWithUserId(std::nullopt, std::nullopt, {}); }

std::string KNPassport::uniqueDeviceId() { return RYIdentifierAddition::ryUniqueGlobalDeviceIdentifier(); }

void KNPassport::setKeyChainAccessGroup(const Text& accessGroup) {
    RYUDIDKeyChainUtil::setKeyChainAccessGroup(accessGroup);
}

// --- Fields ---------------------------------------------------------------

#define KN_LOCKED_GETTER(Type, name, field) \
    Type KNPassport::name() const {         \
        std::lock_guard lock(mutex_);       \
        return field;                       \
    }
// The value is moved in under the lock and nothing else happens. Setters with a cookie to write
// are spelled out below instead.
#define KN_LOCKED_SETTER(Type, name, field) \
    void KNPassport::name(Type v) {         \
        std::lock_guard lock(mutex_);       \
        field = std::move(v);               \
    }

// Each call locks on its own, so two getters in a row may see different states of the session.
// Code that needs matching values, such as uniqueIdentifier, takes the lock once and reads the
// fields directly.
KN_LOCKED_GETTER(bool, forTest, forTest_)
KN_LOCKED_SETTER(bool, setForTest, forTest_)
KN_LOCKED_GETTER(bool, needVerifyPhone, needVerifyPhone_)
KN_LOCKED_SETTER(bool, setNeedVerifyPhone, needVerifyPhone_)
KN_LOCKED_GETTER(bool, userIdNeedEncrypt, userIdNeedEncrypt_)
KN_LOCKED_SETTER(bool, setUserIdNeedEncrypt, userIdNeedEncrypt_)
KN_LOCKED_GETTER(bool, allowUIDuringReLogin, allowUIDuringReLogin_)
KN_LOCKED_SETTER(bool, setAllowUIDuringReLogin, allowUIDuringReLogin_)
KN_LOCKED_GETTER(KNPassport::Text, userId, userId_)
KN_LOCKED_GETTER(KNPassport::Text, cUserId, cUserId_)
KN_LOCKED_SETTER(Text, setCUserId, cUserId_)
KN_LOCKED_GETTER(KNPassport::Text, deviceId, deviceId_)
KN_LOCKED_GETTER(KNPassport::Text, sid, sid_)
KN_LOCKED_SETTER(Text, setSid, sid_)
KN_LOCKED_GETTER(KNPassport::Text, passToken, passToken_)
KN_LOCKED_GETTER(KNPassport::Text, serviceToken, serviceToken_)
KN_LOCKED_SETTER(Text, setServiceToken, serviceToken_)
KN_LOCKED_SETTER(Text, setCallbackUrl, callbackUrl_)
KN_LOCKED_GETTER(KNPassport::Text, sSecurity, sSecurity_)
KN_LOCKED_SETTER(Text, setSSecurity, sSecurity_)
KN_LOCKED_GETTER(KNPassport::Text, maskedPhone, maskedPhone_)
KN_LOCKED_SETTER(Text, setMaskedPhone, maskedPhone_)
KN_LOCKED_GETTER(std::optional<platform::Date>, serverDate, serverDate_)
KN_LOCKED_SETTER(std::optional<platform::Date>, setServerDate, serverDate_)
KN_LOCKED_GETTER(std::int64_t, nonce, nonce_)
KN_LOCKED_SETTER(std::int64_t, setNonce, nonce_)
KN_LOCKED_GETTER(KNPassport::Text, serviceTokenUrl, serviceTokenUrl_)
KN_LOCKED_SETTER(Text, setServiceTokenUrl, serviceTokenUrl_)
KN_LOCKED_SETTER(std::weak_ptr<RYSessionDelegate>, setSessionDelegate, sessionDelegate_)
KN_LOCKED_GETTER(std::shared_ptr<RYSessionDelegate>, strongSessionDelegateMemoryHolder,
                 strongSessionDelegateMemoryHolder_)
KN_LOCKED_GETTER(std::shared_ptr<platform::DispatchQueue>, delegateQueue, delegateQueue_)
KN_LOCKED_SETTER(std::shared_ptr<platform::DispatchQueue>, setDelegateQueue, delegateQueue_)
KN_LOCKED_GETTER(RYLoginRuntimeMetaData, loginRuntimeMetaData, loginRuntimeMetaData_)
KN_LOCKED_GETTER(KNPassport::ErrorBlock, caLoginFailCallback, caLoginFailCallback_)
KN_LOCKED_SETTER(ErrorBlock, setCaLoginFailCallback, caLoginFailCallback_)

#undef KN_LOCKED_GETTER
#undef KN_LOCKED_SETTER

void KNPassport::setUserId(Text v) {
    {
        std::lock_guard lock(mutex_);
        // Copied, not moved, because the cookie call below still needs the value.
        userId_ = v;
    }
    // Must stay outside the locked block: the cookie domain depends on forTest(), which takes the
    // same mutex. A none or empty value clears the field but leaves an earlier cookie in place;
    // clearCachedCookiesExceptIck is what removes cookies.
    setSharedCookiesValue(v, kUserIdCookie);
}

void KNPassport::setDeviceId(Text v) {
    {
        std::lock_guard lock(mutex_);
        deviceId_ = v;
    }
    setSharedCookiesValue(v, kDeviceIdCookie);
}

// Both the Secure flag and the cookie domain follow forTest at the time of the call, so setForTest
// has to come before this setter.
void KNPassport::setPassToken(Text v) {
    {
        std::lock_guard lock(mutex_);
        passToken_ = v;
    }
    // The pass token travels over HTTPS only; the test service is plain HTTP
    // by design and is the one exception.
    setSharedCookiesValue(v, kPassTokenCookie, !forTest());
}

std::string KNPassport::callbackUrl() const {
    std::lock_guard lock(mutex_);
    return nonEmpty(callbackUrl_) ? *callbackUrl_ : std::string();
}

std::shared_ptr<RYSessionDelegate> KNPassport::sessionDelegate() const {
    std::lock_guard lock(mutex_);
    // Null once the delegate has been destroyed, unless setStrongSessionDelegate keeps it alive.
    return sessionDelegate_.lock();
}

void KNPassport::setStrongSessionDelegate(std::shared_ptr<RYSessionDelegate> delegate) {
    std::lock_guard lock(mutex_);
    // The weak reference has to be taken first; after the move below, delegate is null and would
    // leave it empty.
    sessionDelegate_ = delegate;
    strongSessionDelegateMemoryHolder_ = std::move(delegate);
}

// --- Service and cookies --------------------------------------------------

void KNPassport::setSharedCookiesValue(const Text& value, const std::string& name, bool secure) {
    RYCookieUtil::setSharedCookiesValue(value, name, strAccountDomainSimple(), secure);
}

std::string KNPassport::strAccountDomain() const {
    auto settings = RYPassportSettings::current();
    return forTest() ? settings->accountTestBaseURL : settings->accountBaseURL;
}

std::string KNPassport::strAccountDomainSimple() const {
    auto settings = RYPassportSettings::current();
    // forTest() locks the mutex, so callers must not hold it.
    if (!forTest()) return settings->accountCookieDomain;
    auto url = platform::Url::parse(settings->accountTestBaseURL);
    // A test base URL that does not parse gives an empty domain rather than an error.
    return url ? url->host() : std::string();
}

// This is the settings key of the per-service entries: user "42" with sid "mail" gives "42@mail".
// Both parts are read under one lock so that they belong to the same moment.
KNPassport::Text KNPassport::uniqueIdentifier() const {
    std::lock_guard lock(mutex_);
    if (!nonEmpty(userId_) || !nonEmpty(sid_)) return std::nullopt;
    return *userId_ + "@" + *sid_;
}

// Looks only at what is in memory: a token the server has since refused still counts. The session
// security is not required, although signing a request uses it.
bool KNPassport::isSessionValid() const {
    std::lock_guard lock(mutex_);
    return nonEmpty(userId_) && nonEmpty(passToken_) && nonEmpty(serviceToken_);
}

KNPassport::Text KNPassport::generateSignatureWithMethod(const Text& method, const Text& requestUrl,
                                                         const platform::Value& params) const {
    return KNPassportRequest::generateSignatureWithMethod(method, requestUrl, params, sSecurity());
}

// --- Local settings -------------------------------------------------------

bool KNPassport::loadFromLocalSettings() {
    // Entries have two scopes. For user "42" and sid "mail", the encrypted user id and the pass
    // token are stored under "42" and shared by that user's services, while the callback, service
    // token, security and nonce are stored under "42@mail".
    Text key = uniqueIdentifier();
    if (!key) return false;
    Text user = userId();
    Text loadedCUserId = textOf(RYKNPreferenceUtil::getKey(kCUserIdKey, user));
    Text loadedPassToken = textOf(RYKNPreferenceUtil::getProtectedKey(kPassTokenKey, user));
    Text loadedCallback = textOf(RYKNPreferenceUtil::getKey(kCallbackKey, key));
    Text loadedServiceToken = textOf(RYKNPreferenceUtil::getProtectedKey(kServiceTokenKey, key));
    Text loadedSSecurity = textOf(RYKNPreferenceUtil::getProtectedKey(kSSecurityKey, key));
    std::int64_t loadedNonce = RYKNPreferenceUtil::getLongLongKey(kNonceKey, key);

    // From here on the loaded values replace those in memory, even where an entry is missing and
    // even when the result is false.
    setCUserId(loadedCUserId);
    // Goes through the setter so that the shared pass token cookie is written as well; it must
    // therefore stay outside the lock below.
    setPassToken(loadedPassToken);
    {
        std::lock_guard lock(mutex_);
        callbackUrl_ = loadedCallback;
        serviceToken_ = loadedServiceToken;
        sSecurity_ = loadedSSecurity;
        nonce_ = loadedNonce;
    }
    // A missing session security does not make the load fail.
    return nonEmpty(loadedServiceToken) && nonEmpty(loadedPassToken);
}

bool KNPassport::saveToLocalSettings() {
    Text key = uniqueIdentifier();
    if (!key) return false;
    Text user, encryptedUser, pass, service, security;
    bool needEncrypt;
    std::int64_t savedNonce;
    {
        // Copies the fields in one go, then releases the lock so that the settings are written
        // without it and callbackUrl() can lock again further down.
        std::lock_guard lock(mutex_);
        user = userId_;
        encryptedUser = cUserId_;
        pass = passToken_;
        service = serviceToken_;
        security = sSecurity_;
        needEncrypt = userIdNeedEncrypt_;
        savedNonce = nonce_;
    }
    // A missing value does not stop the save: the remaining entries are still written, so false
    // can mean a partial save. The entry of a missing token is skipped, not emptied, and keeps
    // what it held.
    bool complete = true;
    if (needEncrypt && nonEmpty(encryptedUser)) {
        RYKNPreferenceUtil::setKey(kCUserIdKey, platform::Value(*encryptedUser), user, true);
    } else {
        complete = false;
    }
    if (nonEmpty(pass)) RYKNPreferenceUtil::setProtectedKey(kPassTokenKey, platform::Value(*pass), user);
    else complete = false;
    // Written even when empty, as is the nonce when 0, and neither affects the result.
    RYKNPreferenceUtil::setKey(kCallbackKey, platform::Value(callbackUrl()), key, true);
    if (nonEmpty(service)) RYKNPreferenceUtil::setProtectedKey(kServiceTokenKey, platform::Value(*service), key);
    else complete = false;
    if (nonEmpty(security)) RYKNPreferenceUtil::setProtectedKey(kSSecurityKey, platform::Value(*security), key);
    else complete = false;
    RYKNPreferenceUtil::setLongLongKey(kNonceKey, savedNonce, key, true);
    return complete;
}

// Entries are overwritten with empty text, which loadFromLocalSettings does not accept as a token.
// The pass token entry is keyed by the user alone, so clearing it also affects that user's
// sessions for other services.
void KNPassport::clearLocalSettings() {
    Text user = userId();
    Text key = uniqueIdentifier();
    const platform::Value empty("");
    RYKNPreferenceUtil::setKey(kCUserIdKey, empty, user, true);
    RYKNPreferenceUtil::setProtectedKey(kPassTokenKey, empty, user);
    RYKNPreferenceUtil::setKey(kCallbackKey, empty, key, true);
    RYKNPreferenceUtil::setProtectedKey(kServiceTokenKey, empty, key);
    RYKNPreferenceUtil::setProtectedKey(kSSecurityKey, empty, key);
    RYKNPreferenceUtil::setLongLongKey(kNonceKey, 0, key, true);
}

// --- Logout ---------------------------------------------------------------

void KNPassport::removeAuthData() {
    {
        // The lock covers only the fields, because clearLocalSettings reads the user id and sid
        // through getters that lock again.
        std::lock_guard lock(mutex_);
        passToken_.reset();
        serviceToken_.reset();
        sSecurity_.reset();
        nonce_ = 0;
    }
    clearCachedCookiesExceptIck();
    clearLocalSettings();
}

void KNPassport::clearCachedCookiesExceptIck() {
    platform::CookieStore::shared()->deleteCookies([](const platform::HttpCookie& cookie) {
        // With a start position of 0, rfind can match only at the beginning of the name: "ick" and
        // "ickX" are kept, "kick" is deleted. No domain is checked, so cookies of other sites in
        // the shared store go too.
        return cookie.name.rfind(kKeptCookiePrefix, 0) != 0;
    });
}

void KNPassport::logOut() { removeAuthData(); }

void KNPassport::resetLoginRuntimeMetaData() {
    // Both values are fetched before the lock is taken, since these getters lock the same mutex.
    Text currentSid = sid();
    std::string callback = callbackUrl();
    std::lock_guard lock(mutex_);
    loginRuntimeMetaData_.resetWithSid(currentSid, callback);
}

void KNPassport::updateLoginRuntimeMetaData(Text sid, Text qs, Text sign, Text callback) {
    std::lock_guard lock(mutex_);
    loginRuntimeMetaData_.updateWithSid(std::move(sid), std::move(qs), std::move(sign), std::move(callback));
}
