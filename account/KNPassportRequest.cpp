/*
 * Holds one account request, optionally encrypts and signs its parameters, and turns it into the
 * HTTP request that the connection holder sends. If cryptWithCoder is used, it has to run before
 * connect(), because it replaces the parameters from which the query or body is built. A parameter
 * it can't encrypt leaves a preparation error, which connect() reports instead of sending. Signing
 * and sending turn values into text with the same function, so both sides of the signature see the
 * same value. The static helpers check step URLs and read single values out of a URL.
 */
#include "account/KNPassportRequest.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "account/KNPassportError.h"
#include "account/KNPassportRequestDelegate.h"
#include "account/KNPassportURLConnectionAndDelegate.h"
#include "account/RYEnDecryptCoder.h"
#include "account/RYKNEnDecryptUtil.h"
#include "account/RYUserAgentUtil.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/Url.h"

namespace {

constexpr const char* kLogTag = "account";

// Keys are ordered by UTF-16 code units, character by character. A byte that
// does not start a well-formed UTF-8 sequence stands for itself.
std::u16string utf16(std::string_view s) {
    // This order differs from byte order above U+FFFF: U+1F600 becomes D83D DE00 and sorts before
    // U+FF01, although its UTF-8 lead byte F0 is greater than EF.
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char lead = static_cast<unsigned char>(s[i]);
        // A stray continuation byte (0x80 to 0xBF) gets length 1 and so stands for itself.
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // The shifted mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four.
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        // The length is checked before the loop, so a sequence cut off at the end is not read past
        // the text.
        bool wellFormed = i + length <= s.size();
        for (std::size_t k = 1; wellFormed && k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(s[i + k]);
            wellFormed = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (!wellFormed) {
            // Going back to one byte lets the next round start right after the bad lead byte
            // instead of skipping what follows it.
            length = 1;
            cp = lead;
        }
        if (cp >= 0x10000) {
            // Splits the code point into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
            // upper bits give D83D and lower ten bits DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += length;
    }
    return out;
}

// The decoded path of a request URL, as the signature takes it.
std::string signedPath(const std::string& urlText) {
    // For example, "/a%20b/?x=1" gives "/a b". A path that can't be decoded is taken as it is.
    std::string raw;
    // A text that starts with "/" has no scheme, so it is a bare path.
    if (urlText.empty() || urlText.front() != '/') {
        if (auto url = platform::Url::parse(urlText)) raw = url->path();
        else return {};  // text that is no URL has no path
    } else {
        // A bare path: everything up to the query or fragment.
        raw = urlText.substr(0, urlText.find_first_of("?#"));
    }
    // Without an escape decoding changes nothing.
    std::string path =
        raw.find('%') == std::string::npos ? std::move(raw) : platform::url::percentDecode(raw).value_or(raw);
    // One trailing slash is cut, after decoding, so an escaped slash at the end counts too. The
    // root path "/" stays.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

// formItems uses this text as well, so a change here alters what is sent along with what is
// signed.
std::string KNPassportRequest::signatureValueText(const platform::Value& value) {
    using Type = platform::Value::Type;
    switch (value.type()) {
        case Type::String:
            return *value.asString();
        case Type::Int:
            return std::to_string(*value.asInt());
        case Type::UInt:
            return std::to_string(*value.asUInt());
        case Type::Bool:
            return *value.asBool() ? "1" : "0";
        case Type::Double: {
            char buffer[64];
            // Without a precision, to_chars writes the shortest text that reads back as the same
            // double, whatever the locale: 0.5 gives "0.5". That fits easily in 64 bytes, and
            // since no terminator is written, result.ptr marks the end.
            auto result = std::to_chars(buffer, buffer + sizeof buffer, *value.asDouble());
            return std::string(buffer, result.ptr);
        }
        default:
            return value.debugDescription();
    }
}

KNPassportRequest::Text KNPassportRequest::signatureBaseString(const Text& method,
                                                               const Text& requestUrl,
                                                               const platform::Value& params,
                                                               const Text& security) {
    if (!security || security->empty()) return std::nullopt;
    // The parts joined with "&" as they come (an empty part still takes its
    // place between two "&").
    std::string joined;
    // A flag is needed rather than a test for an empty result: if the first part is itself empty,
    // the next one must still be preceded by "&".
    bool first = true;
    auto part = [&](std::string_view text) {
        if (!first) joined += '&';
        first = false;
        joined += text;
    };
    // Method "get", URL "/p/", parameters b=2 and a=1 and security "S" give "GET&/p&a=1&b=2&S". A
    // missing method or URL takes no place at all, unlike a path that comes out empty.
    if (method && !method->empty()) part(platform::asciiUpper(*method));
    if (requestUrl && !requestUrl->empty()) part(signedPath(*requestUrl));
    // Values go in without percent-encoding here; formItems encodes them for sending.
    auto item = [&](const platform::Dictionary::value_type& entry) {
        if (!first) joined += '&';
        first = false;
        joined += entry.first;
        joined += '=';
        if (const auto* text = entry.second.asString()) {
            joined += *text;
        } else {
            joined += signatureValueText(entry.second);
        }
    };
    if (const auto* dict = params.asDictionary(); dict && !dict->empty()) {
        // Keys go in UTF-16 order; for ASCII keys that is the map's own order.
        const bool ascii = std::all_of(dict->begin(), dict->end(), [](const auto& entry) {
            return std::all_of(entry.first.begin(), entry.first.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        });
        if (ascii) {
            for (const auto& entry : *dict) item(entry);
        } else {
            // The keys are converted once, not at each comparison. The pointers lead into the
            // dictionary, which must stay unchanged until the loop below is done.
            std::vector<std::pair<std::u16string, const platform::Dictionary::value_type*>> entries;
            entries.reserve(dict->size());
            for (const auto& entry : *dict) entries.emplace_back(utf16(entry.first), &entry);
            std::sort(entries.begin(), entries.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& [key16, entry] : entries) item(*entry);
        }
    }
    // The secret is the last part of the result, so the base string must not be logged or sent.
    part(*security);
    return joined;
}

KNPassportRequest::Text KNPassportRequest::generateSignatureWithMethod(const Text& method,
                                                                       const Text& requestUrl,
                                                                       const platform::Value& params,
                                                                       const Text& security) {
    // The result is none without a security; otherwise the base string is hashed with SHA-1 and
    // written as Base64.
    auto base = signatureBaseString(method, requestUrl, params, security);
    if (!base) {
        platform::log::warning(kLogTag, "security is not nullable");
        return std::nullopt;
    }
    return RYKNEnDecryptUtil::buildSHA1AndBase64(base);
}

// --- Construction ---------------------------------------------------------

std::shared_ptr<KNPassportRequest> KNPassportRequest::initWithWithParams(
    platform::Value params, Text httpMethod, Cookies cookies,
    std::shared_ptr<KNPassportURLConnectionAndDelegate> connectionHolder, Text requestURL,
    platform::HttpHeaders httpHeaders) {
    auto request = std::make_shared<KNPassportRequest>(Private{});
    // The fields are set without the mutex because no other code has the request yet. The holder
    // learns of it last, when it is complete.
    request->url_ = std::move(requestURL);
    request->httpMethod_ = std::move(httpMethod);
    request->params_ = std::move(params);
    request->httpCookies_ = std::move(cookies);
    request->httpHeaders_ = std::move(httpHeaders);
    request->connectionAndDelegate_ = connectionHolder;
    if (connectionHolder) connectionHolder->setRequest(request);
    return request;
}

std::shared_ptr<KNPassportRequest> KNPassportRequest::initWithWithParams(
    platform::Value params, Text httpMethod, Cookies cookies, std::shared_ptr<KNPassportRequestDelegate> delegate,
    Text requestURL, platform::HttpHeaders httpHeaders) {
    // The delegate is wrapped in a connection holder, through which connect() later reaches it.
    return initWithWithParams(std::move(params), std::move(httpMethod), std::move(cookies),
                              KNPassportURLConnectionAndDelegate::initWithDelegate(std::move(delegate)),
                              std::move(requestURL), std::move(httpHeaders));
}

std::shared_ptr<KNPassportRequest> KNPassportRequest::initWithWithParams(
    platform::Value params, Text httpMethod, Cookies cookies, std::shared_ptr<KNPassportRequestDelegate> delegate,
    Text requestURL) {
    return initWithWithParams(std::move(params), std::move(httpMethod), std::move(cookies), std::move(delegate),
                              std::move(requestURL), platform::HttpHeaders{});
}

std::shared_ptr<KNPassportRequest> KNPassportRequest::requestWithParams(
    platform::Value params, Text httpMethod, Cookies cookies, std::shared_ptr<KNPassportRequestDelegate> delegate,
    Text requestURL) {
    return initWithWithParams(std::move(params), std::move(httpMethod), std::move(cookies), std::move(delegate),
                              std::move(requestURL));
}

// --- Fields ---------------------------------------------------------------

#define KNR_LOCKED_ACCESSORS(Type, getter, setter, field) \
    Type KNPassportRequest::getter() const {              \
        std::lock_guard lock(mutex_);                     \
        return field;                                     \
    }                                                     \
    void KNPassportRequest::setter(Type v) {              \
        std::lock_guard lock(mutex_);                     \
        field = std::move(v);                             \
    }

// Getters return by value, so no reference to a field outlives the lock. Each call locks on its
// own, which means that a getter followed by a setter is not one atomic step.
KNR_LOCKED_ACCESSORS(std::shared_ptr<KNPassportURLConnectionAndDelegate>, connectionAndDelegate,
                     setConnectionAndDelegate, connectionAndDelegate_)
KNR_LOCKED_ACCESSORS(KNPassportRequest::Text, url, setUrl, url_)
KNR_LOCKED_ACCESSORS(KNPassportRequest::Text, httpMethod, setHttpMethod, httpMethod_)
KNR_LOCKED_ACCESSORS(KNPassportRequest::Cookies, httpCookies, setHttpCookies, httpCookies_)
KNR_LOCKED_ACCESSORS(platform::HttpHeaders, httpHeaders, setHttpHeaders, httpHeaders_)
KNR_LOCKED_ACCESSORS(platform::Value, params, setParams, params_)
KNR_LOCKED_ACCESSORS(std::shared_ptr<RYEnDecryptCoder>, cryptCoder, setCryptCoder, cryptCoder_)
KNR_LOCKED_ACCESSORS(std::optional<platform::HttpResponse>, response, setResponse, response_)

#undef KNR_LOCKED_ACCESSORS

std::optional<platform::Error> KNPassportRequest::preparationError() const {
    std::lock_guard lock(mutex_);
    return preparationError_;
}

// --- Encryption and signature ---------------------------------------------

bool KNPassportRequest::cryptWithCoder(std::shared_ptr<RYEnDecryptCoder> coder, const Text& security) {
    // Works on a copy and writes it back at the end. Without a coder the parameters are just
    // signed; without a security they are just encrypted. False means that at least one parameter
    // was refused.
    platform::Value current = params();
    bool encrypted = true;
    if (coder) {
        setCryptCoder(coder);
        if (auto* dict = current.asDictionary()) {
            std::vector<std::string> refused;
            for (auto& [key, value] : *dict) {
                // The signature must stay readable, so its key is skipped; values that are not
                // strings are left as they are.
                if (key == kSignatureKey || !value.isString()) continue;
                auto cipher = coder->encryptString(*value.asString());
                // An empty cipher text counts as a failure, even for an empty value.
                if (cipher && !cipher->empty()) {
                    value = platform::Value(*cipher);
                    continue;
                }
                // The plain value must never go out in place of the cipher
                // text: the request is refused instead.
                platform::log::warning(kLogTag, "a request parameter could not be encrypted: " + key);
                platform::Value info = platform::Value::dictionary();
                info.set(platform::Error::kLocalizedDescriptionKey, "A request parameter could not be encrypted.");
                info.set("parameter", key);
                // Keys are collected and erased after the loop, since erasing the current entry
                // would invalidate the iterator the loop runs on.
                refused.push_back(key);
                encrypted = false;
                std::lock_guard lock(mutex_);
                // The first refused parameter is the one reported; later ones are logged and
                // removed but don't replace the error.
                if (!preparationError_) {
                    preparationError_ = KNPassportMakeError(KNPassportErrorBadArgument, std::move(info));
                }
            }
            for (const auto& key : refused) dict->erase(key);
        }
    }
    // Signing follows encryption, so the signature covers the cipher text. After a refusal it is
    // skipped, as the request won't be sent.
    if (security && !security->empty() && encrypted) {
        // Method and URL are read at this moment; changing either afterwards leaves a signature
        // that no longer fits the request.
        auto signature = generateSignatureWithMethod(httpMethod(), url(), current, security);
        if (signature && !signature->empty()) current.set(kSignatureKey, *signature);
    }
    // This also runs after a refusal, so the stored parameters no longer contain the plain values
    // that were refused.
    setParams(std::move(current));
    return encrypted;
}

// --- Connecting -----------------------------------------------------------

platform::HttpRequest KNPassportRequest::makeURLRequest() const {
    const Text method = httpMethod();
    const std::string address = url().value_or("");
    const platform::Value parameters = params();
    platform::HttpRequest request;
    request.method = method.value_or(kGET);
    // A GET carries its parameters in the query, a POST in the body built below.
    request.url = method == std::string(kGET) ? serializeURL(address, parameters, method) : address;
    request.timeout = kTimeoutSeconds;
    const platform::HttpHeaders extraHeaders = httpHeaders();
    for (const auto& [name, value] : extraHeaders.fields()) request.headers.add(name, value);
    // The caller's headers are already in, so this default, like the Content-Type below, applies
    // just when the caller gave none.
    if (!request.headers.contains("User-Agent")) request.headers.set("User-Agent", RYUserAgentUtil::getUserAgent());
    if (Cookies cookies = httpCookies(); !cookies.empty()) {
        request.headers.set("Cookie", platform::CookieStore::cookieHeader(cookies));
    }
    if (method == std::string(kPOST)) {
        request.body = generatePostBody();
        if (!request.headers.contains("Content-Type")) {
            request.headers.set("Content-Type", "application/x-www-form-urlencoded");
        }
    }
    return request;
}

void KNPassportRequest::connect() {
    auto holder = connectionAndDelegate();
    if (!holder) return;
    // This requires the request to be owned by a shared pointer, as the factory methods see to.
    auto self = shared_from_this();
    // The delegate hears of the start even if the request is then refused. The HTTP request is
    // built after this call, so changes the delegate makes to the fields here still take effect.
    if (auto delegate = holder->delegate()) delegate->requestLoading(self);
    if (auto error = preparationError()) {
        // The failure goes through the holder, and nothing is sent.
        holder->failWithoutConnecting(*error);
        return;
    }
    holder->connect(makeURLRequest());
}

bool KNPassportRequest::isAllowedStepURL(const std::string& url, const std::vector<std::string>& domains) {
    auto parsed = platform::Url::parse(url);
    // Text that can't be parsed and any scheme but https are refused before the domains are looked
    // at; an empty domain list allows nothing.
    if (!parsed || platform::asciiLower(parsed->scheme()) != "https") return false;
    // Taken by value because the entry is trimmed in place.
    for (std::string domain : domains) {
        // "host:port" or ".domain": the host part without a leading dot.
        if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
        // "a.example:8443" becomes "a.example". An entry starting with "[" is an IPv6 address,
        // whose colons are part of it. An empty entry has no colon, so front() is not reached for
        // it.
        if (const auto colon = domain.rfind(':'); colon != std::string::npos && domain.front() != '[') {
            domain.erase(colon);
        }
        // An entry such as ":443" is empty by now and must match nothing. The URL's port plays no
        // part in the comparison.
        if (!domain.empty() && platform::CookieStore::domainMatches(parsed->host(), domain)) return true;
    }
    return false;
}

bool KNPassportRequest::isHTTPS() const {
    // A missing URL is treated as empty text and gives false.
    return platform::startsWithIgnoringCase(url().value_or(""), "https");
}

// --- Query and body -------------------------------------------------------

namespace {

// The "k=v" items of the parameters, in the dictionary's order; data values
// are left out.
std::vector<std::string> formItems(const platform::Value& params, bool forQuery) {
    std::vector<std::string> items;
    const auto* dict = params.asDictionary();
    if (!dict) return items;
    for (const auto& [key, value] : *dict) {
        if (value.isData()) {
            // The warning is for queries; in a body the data value is dropped without one.
            if (forQuery) platform::log::warning(kLogTag, "can not use GET to upload a file");
            continue;
        }
        items.push_back(key + "=" + KNPassportRequest::urlEncode(KNPassportRequest::signatureValueText(value)));
    }
    return items;
}

}  // namespace

std::string KNPassportRequest::serializeURL(const std::string& url, const platform::Value& params,
                                            const Text& httpMethod) {
    std::string out = url;
    // An address that already has a query is extended: "/p?x=2" with a=1 gives "/p?x=2&a=1", and
    // "/p" gives "/p?a=1". The separator is added even when there are no items.
    out += url.find('?') != std::string::npos ? '&' : '?';
    auto items = formItems(params, httpMethod == std::string(kGET));
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += '&';
        out += items[i];
    }
    return out;
}

platform::Bytes KNPassportRequest::generatePostBody() const {
    platform::Bytes body;
    auto items = formItems(params(), false);
    // Joins the items as a query would, without a leading separator: a=1 and b=2 give "a=1&b=2".
    for (std::size_t i = 0; i < items.size(); ++i) appendUTF8Body(body, (i ? "&" : "") + items[i]);
    return body;
}

void KNPassportRequest::appendUTF8Body(platform::Bytes& body, const std::string& text) {
    // The bytes are copied as they stand, with no conversion, so the text must already be UTF-8.
    body.insert(body.end(), text.begin(), text.end());
}

std::string KNPassportRequest::urlEncode(const std::string& text) { return platform::url::percentEncode(text); }

KNPassportRequest::Text KNPassportRequest::urlDecode(const std::string& text) {
    return platform::url::percentDecode(text);
}

// Looks for "name=" and decodes what follows up to the next "&" or the end: "code" in
// "/p?code=a%20b&x=1" gives "a b".
KNPassportRequest::Text KNPassportRequest::getParamValueFromUrl(const Text& url, const Text& paramName) {
    if (!url || !paramName || paramName->empty()) return std::nullopt;
    std::string needle = *paramName;
    // The name may be passed with or without its "=". It can't be empty here, which back() relies
    // on.
    if (needle.back() != '=') needle += '=';
    std::size_t at = url->find(needle);
    if (at == std::string::npos) return std::nullopt;
    // The name must begin the text or follow a separator, which keeps "code" from matching inside
    // "mycode". A match at the very start lets a bare query string be passed.
    if (at != 0) {
        char before = (*url)[at - 1];
        if (before != '?' && before != '&' && before != '#') return std::nullopt;
    }
    std::size_t start = at + needle.size();
    std::size_t end = url->find('&', start);
    return urlDecode(url->substr(start, end == std::string::npos ? std::string::npos : end - start));
}
