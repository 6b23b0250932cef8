/*
 * Sends the requests of a login: password, one-time code, phone ticket, and the password login
 * over the CA service. A password login takes two steps: a service login request first brings the
 * sid, qs, _sign and callback, which are stored as login metadata, and the password is then posted
 * together with them. Replies come back to the session itself as request delegate, where they are
 * routed by URL path. The CA login posts directly and falls back to the ordinary one when it
 * fails.
 */
#include <string>
#include <utility>

#include "account/KNPassport.h"
#include "account/KNPassportCARequest.h"
#include "account/KNPassportError.h"
#include "account/KNPassportRequest.h"
#include "account/RYCookieUtil.h"
#include "platform/BlockingHttpClient.h"
#include "platform/Log.h"

namespace {

constexpr const char* kLogTag = "account";
constexpr const char* kCredentialsPath = "/pass/serviceLoginAuth2";
constexpr const char* kCredentialsCAPath = "/pass/serviceLoginAuth2CA";
constexpr const char* kLoginStep2Path = "/pass/loginStep2";
constexpr const char* kSendPhoneTicketPath = "/auth/sendPhoneTicket";
constexpr const char* kVerifyPhonePath = "/auth/verifyPhone";
constexpr const char* kCheckSafePhoneParam = "{\"checkSafePhone\":true}";

// Absent and empty text are treated alike.
bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

platform::Error badArgument() { return KNPassportMakeError(KNPassportErrorBadArgument); }

}  // namespace

void KNPassport::loginWithPassword(const Text& password, bool encrypted) {
    loginWithPassword(password, encrypted, std::nullopt);
}

// The password is not sent at once: it waits in the block below until the service has answered the
// first request. An empty password is reported through the delegate and nothing is sent.
void KNPassport::loginWithPassword(const Text& password, bool encrypted, const Text& verifyCode) {
    if (!nonEmpty(password)) {
        failWithError(badArgument());
        return;
    }
    removeAuthData();
    // The session stores this block until the reply comes, so a strong pointer in it would keep
    // the session alive through itself.
    std::weak_ptr<KNPassport> weak = weak_from_this();
    doReloginUsingBlock([weak, password, encrypted, verifyCode](const platform::Error& error) {
        auto self = weak.lock();
        if (!self) return;
        const platform::Value& info = error.userInfo();
        // Being told to log in is the answer hoped for here, because its user info carries the
        // fields the password request must repeat. Without those fields, or with another error,
        // the flow ends.
        if (error.domain() == KNPassportErrorDomain && error.code() == KNPassportErrorServerNeedLogin &&
            info.isDictionary() && !info.empty()) {
            // Has to come before doLoginWithPassword, which builds its parameters from this
            // metadata.
            self->updateLoginRuntimeMetaData(info.getString("sid"), info.getString("qs"), info.getString("_sign"),
                                             info.getString("callback"));
            self->doLoginWithPassword(password, encrypted, verifyCode);
        } else {
            self->failWithError(error);
        }
    });
}

// The device id and SDK version travel as shared cookies, so they are set before the request is
// made. The outcome arrives later through the request callbacks, and a reply with a notification
// URL may open a security page.
void KNPassport::doLoginWithPassword(const Text& password, bool encrypted, const Text& verifyCode) {
    auto params = makeLoginRequestParam(password, encrypted, verifyCode);
    setSharedCookiesValue(deviceId(), kDeviceIdCookie);
    setSharedCookiesValue(std::string(kSdkVersion), kSdkVersionCookie);
    requestWithURL(std::string(kCredentialsPath), params ? std::move(*params) : platform::Value::dictionary(), {},
                   std::string(KNPassportRequest::kPOST), shared_from_this(), false, nullptr);
}

// Gives nullopt without a user id or a password; both callers then send an empty dictionary.
// Metadata that is absent is left out of the parameters and not sent as empty text.
std::optional<platform::Value> KNPassport::makeLoginRequestParam(const Text& password, bool encrypted,
                                                                 const Text& verifyCode) const {
    const Text user = userId();
    if (!nonEmpty(user) || !password) return std::nullopt;
    // One copy is taken up front so that the fields below belong to the same login reply.
    const RYLoginRuntimeMetaData metadata = loginRuntimeMetaData();
    platform::Value params = platform::Value::dictionary();
    params.set("user", *user);
    if (metadata.sid()) params.set("sid", *metadata.sid());
    if (metadata.callback()) params.set("callback", *metadata.callback());
    if (metadata.qs()) params.set("qs", *metadata.qs());
    if (metadata.sign()) params.set("_sign", *metadata.sign());
    params.set("_json", "true");
    if (needVerifyPhone()) params.set("serviceParam", kCheckSafePhoneParam);
    // The flag only chooses the parameter name: the password is sent as given, under "hash" when
    // the caller has already encoded it and under "pwd" otherwise.
    params.set(encrypted ? "hash" : "pwd", *password);
    if (nonEmpty(verifyCode)) params.set("captCode", *verifyCode);
    return params;
}

// Second step of a login that asked for a code. It depends on the metadata stored from the earlier
// reply, so calling it before such a reply ends in a bad-argument error.
void KNPassport::checkOTPCode(const Text& code, bool trust) {
    const RYLoginRuntimeMetaData metadata = loginRuntimeMetaData();
    // This check also makes the dereferences below valid. The user id is not part of it and is
    // sent as empty text when absent.
    if (!nonEmpty(code) || !nonEmpty(metadata.qs()) || !nonEmpty(metadata.sign()) || !nonEmpty(metadata.sid()) ||
        !nonEmpty(metadata.callback())) {
        failWithError(badArgument());
        return;
    }
    platform::Value params = platform::Value::dictionary();
    params.set("user", userId().value_or(""));
    params.set("sid", *metadata.sid());
    params.set("callback", *metadata.callback());
    params.set("qs", *metadata.qs());
    params.set("_sign", *metadata.sign());
    params.set("code", *code);
    params.set("trust", trust ? "true" : "false");
    params.set("_json", "true");
    requestWithURL(std::string(kLoginStep2Path), std::move(params), {}, std::string(KNPassportRequest::kPOST),
                   shared_from_this(), false, nullptr);
}

// Success is reported to the delegate as passportDidSendPhoneTicket; the ticket itself is checked
// by verifyPhoneTicket.
void KNPassport::sendPhoneTicket() {
    platform::Value params = platform::Value::dictionary();
    params.set("user", userId().value_or(""));
    params.set("_json", "true");
    requestWithURL(std::string(kSendPhoneTicketPath), std::move(params), {}, std::string(KNPassportRequest::kPOST),
                   shared_from_this(), false, nullptr);
}

// A reply to this POST that names a location is not the end: requestDidLoad follows it with a GET
// before the outcome is reported.
void KNPassport::verifyPhoneTicket(const Text& ticket, bool trust) {
    platform::Value params = platform::Value::dictionary();
    params.set("user", userId().value_or(""));
    params.set("ticket", ticket.value_or(""));
    params.set("trust", trust ? "true" : "false");
    params.set("_json", "true");
    requestWithURL(std::string(kVerifyPhonePath), std::move(params), {}, std::string(KNPassportRequest::kPOST),
                   shared_from_this(), false, nullptr);
}

// Judges by the leading bytes and not by a content type. The short GIF prefix covers both GIF87a
// and GIF89a; empty or unknown data gives nullopt.
KNPassport::Text KNPassport::imageFormatOfData(const platform::Bytes& data) {
    auto startsWith = [&](std::initializer_list<std::uint8_t> magic) {
        // Data shorter than the signature cannot match, and the check keeps the index in range.
        if (data.size() < magic.size()) return false;
        std::size_t i = 0;
        for (auto byte : magic) {
            if (data[i++] != byte) return false;
        }
        return true;
    };
    if (startsWith({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return std::string("png");
    if (startsWith({0xFF, 0xD8, 0xFF})) return std::string("jpeg");
    if (startsWith({'G', 'I', 'F', '8'})) return std::string("gif");
    return std::nullopt;
}

// Adds the picture to a captcha error when it can be had. Every way out returns the same error
// code, so the delegate hears of the captcha even when the image is missing.
platform::Error KNPassport::errorWithCaptchaImage(const platform::Error& error) const {
    platform::Value info = error.userInfo().isDictionary() ? error.userInfo() : platform::Value::dictionary();
    const Text captchaUrl = info.getString(KNPassportErrorCaptchaUrlKey);
    // Only a path on the account service is fetched: anything else could
    // carry the shared cookies to another host.
    if (!nonEmpty(captchaUrl) || captchaUrl->front() != '/') {
        platform::log::warning(kLogTag, "the captcha reply names no captcha path");
        return KNPassportMakeError(KNPassportErrorServerNeedCaptcha, std::move(info));
    }
    platform::BlockingHttpClient client;
    // This call blocks the calling thread until the image has arrived or the fetch has failed.
    auto fetched = client.get(strAccountDomain() + *captchaUrl);
    if (fetched && fetched->response.statusCode == 200) {
        // A reply with status 200 whose bytes are no known image adds nothing, so the image and
        // its format are either both present or both absent.
        if (auto format = imageFormatOfData(fetched->body)) {
            info.set(KNPassportErrorCaptchaImageKey, platform::Value(fetched->body));
            info.set(KNPassportErrorCaptchaImageFormatKey, *format);
        }
    } else {
        platform::log::warning(kLogTag, "the captcha image could not be fetched");
    }
    return KNPassportMakeError(KNPassportErrorServerNeedCaptcha, std::move(info));
}

void KNPassport::loginWithPasswordCA(const Text& password, bool encrypted, const Text& verifyCode) {
    // Clears the fields of an earlier login first; makeLoginRequestParam would otherwise send them
    // along.
    resetLoginRuntimeMetaData();
    auto params = makeLoginRequestParam(password, encrypted, verifyCode);
    const std::string url = caURLWithPath(kCredentialsCAPath);
    KNPassportRequest::Cookies cookies;
    auto add = [&](const char* name, const Text& value) {
        // The cookies are made for the CA URL and travel on this request alone. One that cannot be
        // made is left out.
        if (auto cookie = RYCookieUtil::newHTTPCookieWithUrl(url, std::string(name), value)) {
            cookies.push_back(std::move(*cookie));
        }
    };
    add(kDeviceIdCookie, deviceId());
    add(kSdkVersionCookie, std::string(kSdkVersion));
    add("ick", RYCookieUtil::getSharedCookiesValueForKey(std::string("ick")));
    auto request = KNPassportRequest::requestWithParams(params ? std::move(*params) : platform::Value::dictionary(),
                                                        std::string(KNPassportRequest::kPOST), std::move(cookies),
                                                        shared_from_this(), url);
    auto caRequest = KNPassportCARequest::initWithWithKNPassportRequest(request);
    std::weak_ptr<KNPassport> weak = weak_from_this();
    // Registered before connecting so that a failure finds it. It starts the ordinary password
    // login with the same arguments, except when the service asks for a login, which
    // requestDidFailWithError reports itself. The pointer is weak because the session stores this
    // callback.
    setCaLoginFailCallback([weak, password, encrypted, verifyCode](const platform::Error& error) {
        auto self = weak.lock();
        if (!self || error.code() == KNPassportErrorServerNeedLogin) return;
        if (verifyCode) {
            self->loginWithPassword(password, encrypted, verifyCode);
        } else {
            self->loginWithPassword(password, encrypted);
        }
    });
    caRequest->connect();
}
