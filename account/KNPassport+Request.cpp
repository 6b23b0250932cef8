/*
 * Builds a session's requests and, in the requestWithURL overloads, starts them. The overload
 * without a cookie argument checks the session, turns the user id and service token into cookies
 * and hands over to the overload that takes cookies, which has the request built and then connects
 * it. An invalid session or a missing security that the caller demanded stops the call: the
 * delegate is told through notifyTokenExpired and null comes back, so callers must test the result
 * before using it.
 */
#include <utility>

#include "account/KNPassport.h"
#include "account/KNPassportRequest.h"
#include "account/RYEnDecryptCoder.h"

namespace {

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::shared_ptr<KNPassportRequest> KNPassport::makeRequestButDontConnectWithURL(
    const Text& url, platform::Value params, KNPassportRequest::Cookies cookies, const Text& httpMethod,
    std::shared_ptr<KNPassportRequestDelegate> delegate, bool needSignature, std::shared_ptr<RYEnDecryptCoder> coder) {
    // Read once, so that the check and the signing below work with the same value even if the
    // session's security changes in between.
    const Text security = sSecurity();
    if (needSignature && !nonEmpty(security)) {
        notifyTokenExpired(std::move(delegate));
        return nullptr;
    }
    // Params of another kind, null included, are replaced by an empty dictionary, and whatever
    // they held is dropped.
    if (!params.isDictionary()) params = platform::Value::dictionary();
    std::string address = url.value_or("");
    // Text that starts with "http" is kept as a full address. Anything else is appended to the
    // account domain, so "/user/info" needs its leading slash here, and an absent url yields the
    // bare domain.
    if (address.rfind("http", 0) != 0) address = strAccountDomain() + address;
    auto request = KNPassportRequest::requestWithParams(std::move(params), httpMethod, std::move(cookies),
                                                       std::move(delegate), std::move(address));
    // A session that holds a session security signs every request; the flag
    // only makes a missing one an error.
    request->cryptWithCoder(std::move(coder), security);
    return request;
}

std::shared_ptr<KNPassportRequest> KNPassport::requestWithURL(const Text& url, platform::Value params,
                                                              KNPassportRequest::Cookies cookies,
                                                              const Text& httpMethod,
                                                              std::shared_ptr<KNPassportRequestDelegate> delegate,
                                                              bool needSignature,
                                                              std::shared_ptr<RYEnDecryptCoder> coder) {
    auto request = makeRequestButDontConnectWithURL(url, std::move(params), std::move(cookies), httpMethod,
                                                    std::move(delegate), needSignature, std::move(coder));
    // On null the delegate has already heard of the expired token, so there is nothing to connect.
    if (request) request->connect();
    return request;
}

std::shared_ptr<KNPassportRequest> KNPassport::requestWithURL(const Text& url, platform::Value params,
                                                              const Text& httpMethod,
                                                              std::shared_ptr<KNPassportRequestDelegate> delegate,
                                                              bool needSignature,
                                                              std::shared_ptr<RYEnDecryptCoder> coder) {
    if (!isSessionValid()) {
        notifyTokenExpired(std::move(delegate));
        return nullptr;
    }
    const std::string domain = strAccountDomainSimple();
    KNPassportRequest::Cookies cookies;
    auto add = [&](const char* name, const Text& value) {
        platform::HttpCookie cookie;
        cookie.name = name;
        // An absent value becomes empty text. A cookie that is then not well formed is left out
        // without an error, and the request still goes ahead.
        cookie.value = value.value_or("");
        cookie.domain = domain;
        cookie.path = "/";
        if (cookie.isWellFormed()) cookies.push_back(std::move(cookie));
    };
    add(kUserIdCookie, userId());
    add(kServiceTokenCookie, serviceToken());
    return requestWithURL(url, std::move(params), std::move(cookies), httpMethod, std::move(delegate),
                          needSignature, std::move(coder));
}
