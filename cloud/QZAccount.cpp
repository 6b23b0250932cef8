/*
 * Holds a user's profile fields and the passport that carries the login session. The fields, the
 * state and the passport pointer share one mutex; session work takes a copy of the pointer under
 * the lock and then calls the passport with the lock released. Archiving writes the profile fields
 * to a dictionary and has the passport save itself to local settings, so restoring needs the user
 * id first to find the passport again.
 */
#include "cloud/QZAccount.h"

#include <algorithm>
#include <cctype>

#include "account/KNPassport.h"
#include "account/RYUserCoreInfo.h"
#include "cloud/QZPassportManager.h"
#include "platform/DispatchQueue.h"
#include "platform/Encoding.h"
#include "platform/Text.h"

namespace {

namespace key {
constexpr const char* userId = "userId";
constexpr const char* nickName = "nickName";
constexpr const char* imageUrl = "imageUrl";
constexpr const char* profileUpdated = "profileUpdated";
constexpr const char* countryCode = "countryCode";
}  // namespace key

// Gives no value when the text does not decode. A missing text is passed to the decoder as empty
// text and not handled separately.
std::optional<platform::Bytes> decodeSecurity(const std::optional<std::string>& text) {
    auto bytes = platform::base64Decode(text.value_or(""));
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

}  // namespace

QZAccount::QZAccount() = default;

std::shared_ptr<QZAccount> QZAccount::initWithPassport(std::shared_ptr<KNPassport> passport) {
    auto account = std::make_shared<QZAccount>();
    account->setProfileUpdated(false);
    // The user id is read before the pointer is moved into setPassport; after the move `passport`
    // is null and the id would be lost.
    Text user = passport ? passport->userId() : std::nullopt;
    account->setPassport(std::move(passport));
    account->setUserId(std::move(user));
    account->setCountryCode(std::string(kChinaCountryCode));
    return account;
}

std::shared_ptr<QZAccount> QZAccount::initWithCoder(const platform::Value& fields) {
    auto account = std::make_shared<QZAccount>();
    {
        std::lock_guard lock(account->mutex_);
        account->userId_ = fields.getString(key::userId);
        account->nickName_ = fields.getString(key::nickName);
        account->imageUrl_ = fields.getString(key::imageUrl);
        const platform::Value* updated = fields.find(key::profileUpdated);
        // The flag may be stored as a number or a boolean. A missing entry or one of another type
        // counts as false.
        account->profileUpdated_ = updated && updated->asIntOrBool().value_or(0) != 0;
        account->countryCode_ = fields.getString(key::countryCode).value_or(kChinaCountryCode);
    }
    // Comes after userId_ is filled, since the passport is looked up by it, and outside the block
    // above, since loadPassport takes the mutex itself.
    account->loadPassport();
    return account;
}

// Each getter returns a copy made under the lock, so the caller can keep it while another thread
// sets the field. Only the single access is protected: reading a value and then setting it is two
// separate steps.
#define QZ_LOCKED_ACCESSORS(Type, getter, setter, field) \
    Type QZAccount::getter() const {                     \
        std::lock_guard lock(mutex_);                    \
        return field;                                    \
    }                                                    \
    void QZAccount::setter(Type v) {                     \
        std::lock_guard lock(mutex_);                    \
        field = std::move(v);                            \
    }

QZ_LOCKED_ACCESSORS(bool, profileUpdated, setProfileUpdated, profileUpdated_)
QZ_LOCKED_ACCESSORS(QZAccount::Text, userId, setUserId, userId_)
QZ_LOCKED_ACCESSORS(QZAccount::Text, nickName, setNickName, nickName_)
QZ_LOCKED_ACCESSORS(QZAccount::Text, imageUrl, setImageUrl, imageUrl_)
QZ_LOCKED_ACCESSORS(QZAccount::Text, zoWifiServiceToken, setZoWifiServiceToken, zoWifiServiceToken_)
QZ_LOCKED_ACCESSORS(QZAccount::Text, zoWifiSSecurity, setZoWifiSSecurity, zoWifiSSecurity_)
QZ_LOCKED_ACCESSORS(std::uint64_t, state, setState, state_)
QZ_LOCKED_ACCESSORS(QZAccount::Text, countryCode, setCountryCode, countryCode_)

#undef QZ_LOCKED_ACCESSORS

std::shared_ptr<KNPassport> QZAccount::passport() const {
    std::lock_guard lock(mutex_);
    return passport_;
}

void QZAccount::setPassport(std::shared_ptr<KNPassport> passport) {
    // The passport is asked before the lock is taken, so its code does not run while the mutex is
    // held. A null passport counts as invalid.
    bool valid = passport && passport->isSessionValid();
    std::lock_guard lock(mutex_);
    // State and passport change under one lock, so no reader holding it sees the new state with
    // the old passport.
    state_ = valid ? StateValid : StateInvalid;
    passport_ = std::move(passport);
}

void QZAccount::setPassportDelegate(std::weak_ptr<RYSessionDelegate> delegate) {
    // Without a passport the delegate is dropped. It is not kept for a passport set later.
    if (auto session = passport()) session->setSessionDelegate(std::move(delegate));
}

void QZAccount::reLogin() {
    // The state changes even when there is no passport to log in again.
    setState(StateRelogin);
    if (auto session = passport()) session->reLogin();
}

void QZAccount::startFetchSecurePhoneNumber(SecurePhoneSuccess success,
                                            std::function<void(const platform::Error&)> failure) {
    auto session = passport();
    if (!session) {
        // With no passport the failure block runs at once, before this method returns.
        if (failure) failure(QZPassportManager::errorWithCode(QZPassportManager::kErrorAccountInvalid));
        return;
    }
    session->startFetchCoreInfo(
        [success](const std::shared_ptr<RYUserCoreInfo>& info) {
            if (!success) return;
            // A success without user info still reaches the caller, with two null values.
            success(info ? info->securePhone() : platform::Value(), info ? info->phones() : platform::Value());
        },
        // A caller without a failure block simply hears nothing of a failure.
        [failure](const platform::Error& error) {
            if (failure) failure(error);
        });
}

void QZAccount::Logout() {
    setState(StateInvalid);
    // The passport object stays in place after the logout; only its session is ended.
    if (auto session = passport()) session->logOut();
}

bool QZAccount::isAccountValid() const {
    auto session = passport();
    // The answer comes from the passport at the time of the call and not from state_, which is
    // only as recent as its last change.
    return session && session->isSessionValid();
}

std::optional<platform::Bytes> QZAccount::rawSSecurityData() const {
    auto session = passport();
    return decodeSecurity(session ? session->sSecurity() : std::nullopt);
}

std::optional<platform::Bytes> QZAccount::zowifiRawSSecurityData() const {
    return decodeSecurity(zoWifiSSecurity());
}

QZAccount::Text QZAccount::serviceToken() const {
    auto session = passport();
    return session ? session->serviceToken() : std::nullopt;
}

QZAccount::Text QZAccount::passToken() const {
    auto session = passport();
    return session ? session->passToken() : std::nullopt;
}

QZAccount::Text QZAccount::deviceId() const {
    auto session = passport();
    return session ? session->deviceId() : std::nullopt;
}

bool QZAccount::isLoginChina() const {
    Text code = countryCode();
    // A missing code counts as China. The comparison ignores case.
    return !code || platform::equalsIgnoringCase(*code, kChinaCountryCode);
}

bool QZAccount::isLoginForeign() const {
    Text code = countryCode();
    // An empty code is never foreign, so a false answer from isLoginChina alone does not prove a
    // foreign login.
    return !isLoginChina() && code && !code->empty();
}

bool QZAccount::savePassport() {
    auto session = passport();
    // False without a passport, otherwise the result of the save.
    return session && session->saveToLocalSettings();
}

void QZAccount::loadPassport() {
    auto session = KNPassport::initWithUserId(userId(), std::string(kServiceId), {});
    // The result is not looked at: the passport is installed whether or not stored data was found.
    // Loading happens before the lock, which covers only the swap of the pointer.
    session->loadFromLocalSettings();
    std::lock_guard lock(mutex_);
    passport_ = std::move(session);
}

// The state and the zoWifi token and security text are left out of the dictionary, so a restored
// account does not get them back from it.
platform::Value QZAccount::encodeWithCoder() const {
    platform::Value fields = platform::Value::dictionary();
    std::shared_ptr<KNPassport> session;
    {
        std::lock_guard lock(mutex_);
        if (userId_) fields.set(key::userId, *userId_);
        if (nickName_) fields.set(key::nickName, *nickName_);
        if (imageUrl_) fields.set(key::imageUrl, *imageUrl_);
        fields.set(key::profileUpdated, platform::Value(profileUpdated_));
        if (countryCode_) fields.set(key::countryCode, *countryCode_);
        // Copying the pointer here lets the passport save itself after the lock is released, and
        // keeps it alive if another thread replaces it meanwhile.
        session = passport_;
    }
    if (session) session->saveToLocalSettings();
    return fields;
}

void QZAccount::registerArchiveClass() {
    static platform::OnceFlag once;
    // Repeated calls are harmless, as the class is registered once per process. It must be
    // registered before an archive naming this class is read.
    platform::dispatchOnce(once, [] {
        platform::KeyedUnarchiver::registerClass(kArchiveClassName, [](const platform::Value& fields) {
            // The unarchiver works with the KeyedCoding base, so the account is handed over as a
            // pointer to it.
            return std::static_pointer_cast<platform::KeyedCoding>(initWithCoder(fields));
        });
    });
}

std::string QZAccount::description() const {
    // Each value is read under its own lock, so a change on another thread can leave old and new
    // values side by side in the text.
    Text user = userId();
    Text code = countryCode();
    auto session = passport();
    return "account userId:" + user.value_or("(null)") + ", countryCode:" + code.value_or("(null)") +
           ", state:" + std::to_string(state()) + ", " + (session ? session->description() : "passport:(null)");
}
