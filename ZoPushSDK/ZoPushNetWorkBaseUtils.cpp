/*
 * Carries requests for the push kit from a selector name and a form to a numeric result code.
 * doPerformRequest looks up the filed operation, which in a subclass ends in one of the request
 * methods and so in perform, where the HTTP call is made. The reply travels back as an error or
 * decoded text, is parsed as JSON, and its entries are merged into the caller's output. Subclasses
 * must file their operations before doPerformRequest can find them.
 */
#include "ZoPushSDK/ZoPushNetWorkBaseUtils.h"

#include "ZoPushSDK/ZoPushNetState.h"
#include "ZoPushSDK/ZoPushSDKCoreParam.h"
#include "ZoPushSDK/ZoPushSettings.h"
#include "ZoPushSDK/ZoPushUrlUtil.h"
#include "platform/BlockingHttpClient.h"
#include "platform/HttpMessage.h"
#include "platform/Text.h"
#include "platform/Url.h"

using platform::Value;

namespace {

// A form value as the request carries it: a text as it is, a number in its
// exact text form, anything else in its JSON form.
std::string formText(const Value& value) {
    if (value.isString() || value.isNumber()) return ZoPushSDKCoreParam::textForm(value);
    if (auto json = value.toJson(); json.ok()) return json.value();
    // A value with no JSON form becomes empty text, so its field is still sent, with nothing as
    // its value.
    return {};
}

// The body as text in the character set the reply declares; UTF-8 (what JSON
// is) when it declares none.
std::optional<std::string> replyText(const platform::BlockingHttpClient::Reply& reply) {
    auto charset = reply.response.textEncodingName();
    // When no text comes out of the decoding, the reply has neither error nor text, and
    // doPerformRequest answers kResultFailed.
    return platform::decodeText(reply.body, charset ? charset : std::optional<std::string>("utf-8"));
}

// Entries already in the output stay unless the same key arrives again, in which case the new
// value wins. The entries must be a dictionary, which the callers check first.
void mergeInto(Value& output, const Value& entries) {
    for (const auto& [key, value] : *entries.asDictionary()) output.set(key, value);
}

}  // namespace

ZoPushNetWorkBaseUtils::ZoPushNetWorkBaseUtils() : client_(std::make_unique<platform::BlockingHttpClient>()) {}

ZoPushNetWorkBaseUtils::~ZoPushNetWorkBaseUtils() = default;

void ZoPushNetWorkBaseUtils::addOperation(std::string selector, Operation operation) {
    // Filing a second operation under the same selector replaces the first.
    operations_[std::move(selector)] = std::move(operation);
}

bool ZoPushNetWorkBaseUtils::respondsToSelector(std::string_view selector) const {
    return operations_.find(selector) != operations_.end();
}

double ZoPushNetWorkBaseUtils::timeout() const {
    std::lock_guard lock(mutex_);
    return client_->timeout();
}

void ZoPushNetWorkBaseUtils::setTimeout(double seconds) {
    std::lock_guard lock(mutex_);
    client_->setTimeout(seconds);
}

std::string ZoPushNetWorkBaseUtils::getURLPerfix() {
    std::lock_guard lock(mutex_);
    // An empty string marks a prefix not built yet. The lock keeps two first callers from building
    // it at the same time.
    if (strURLPrefix_.empty()) {
        strURLPrefix_ = "https://" + (ZoPushSDKCoreParam::isDistribution() ? ZoPushSettings::apiHostOnline()
                                                                           : ZoPushSettings::apiHostSandbox());
    }
    return strURLPrefix_;
}

Value ZoPushNetWorkBaseUtils::jsonDictionary(std::string_view bytes) {
    auto parsed = Value::fromJson(bytes);
    // Malformed JSON turns into a null value, which doPerformRequest reports as kResultBadReply.
    if (!parsed.ok()) return Value();
    return parsed.value();
}

// The URL must not carry a query yet, because the first entry is joined with "?". Entries a = "x"
// and b = 2, visited in that order, turn "/p" into "/p?a=x&b=2". Names are appended as they are,
// even with encode set.
void ZoPushNetWorkBaseUtils::appendURLParam(std::string& url, const Value& params, bool encode) {
    const platform::Dictionary* entries = params.asDictionary();
    if (!entries) return;
    bool first = true;
    for (const auto& [name, value] : *entries) {
        const std::string text = formText(value);
        url += first ? "?" : "&";
        url += name;
        url += "=";
        url += encode ? ZoPushUrlUtil::urlEncode(text) : text;
        first = false;
    }
}

ZoPushNetworkReply ZoPushNetWorkBaseUtils::perform(bool post, const std::string& url,
                                                   const std::optional<std::string>& secret, const Value& form) {
    platform::HttpHeaders headers;
    // A secret of "abc" gives the header value "key=abc"; without a secret the header is left out
    // entirely.
    if (secret && !secret->empty()) headers.add(kAuthorizationHeader, kAuthorizationFormat + *secret);
    ZoPushNetworkReply answer;
    platform::Result<platform::BlockingHttpClient::Reply> result = [&] {
        if (!post) return client_->get(url, headers);
        platform::url::QueryItems fields;
        // A form that is not a dictionary still gives a POST, with no fields.
        if (const platform::Dictionary* entries = form.asDictionary()) {
            for (const auto& [name, value] : *entries) fields.emplace_back(name, formText(value));
        }
        return client_->postForm(url, fields, headers);
    }();
    if (!result.ok()) {
        answer.error = result.error();
        return answer;
    }
    answer.text = replyText(result.value());
    return answer;
}

ZoPushNetworkReply ZoPushNetWorkBaseUtils::requestPOSTWithURL(const std::string& url,
                                                              const std::optional<std::string>& secret,
                                                              const Value& form) {
    return perform(true, url, secret, form);
}

ZoPushNetworkReply ZoPushNetWorkBaseUtils::requestPOSTWithSuffixURL(const std::string& path, const Value& form) {
    return requestPOSTWithURL(getURLPerfix() + path, std::nullopt, form);
}

ZoPushNetworkReply ZoPushNetWorkBaseUtils::requestPOSTWithSuffixURL(const std::string& path,
                                                                    const std::optional<std::string>& secret,
                                                                    const Value& form) {
    return requestPOSTWithURL(getURLPerfix() + path, secret, form);
}

ZoPushNetworkReply ZoPushNetWorkBaseUtils::requestGETWithURL(const std::string& url) {
    return perform(false, url, std::nullopt, Value());
}

ZoPushNetworkReply ZoPushNetWorkBaseUtils::requestGETWithURL(const std::string& url,
                                                             const std::optional<std::string>& secret) {
    return perform(false, url, secret, Value());
}

ZoPushNetworkReply ZoPushNetWorkBaseUtils::requestGETWithSuffixURL(const std::string& path,
                                                                   const std::optional<std::string>& secret) {
    return requestGETWithURL(getURLPerfix() + path, secret);
}

std::int32_t ZoPushNetWorkBaseUtils::doPerformRequest(std::string_view selector, const Value& form, Value& output) {
    // Checked before the network state, so an empty form or an unknown selector answers
    // kResultRefused even when the device is offline. The output is left untouched in both cases.
    if (!form.isDictionary() || form.empty()) return kResultRefused;
    auto found = operations_.find(selector);
    if (found == operations_.end()) return kResultRefused;
    // Asked once, ahead of the loop; a network lost between attempts shows up as a transport error
    // instead.
    if (ZoPushNetState::sharedSingleton()->getNetworkStatus() == ZoPushNetState::kNotReachable) {
        return kResultNoNetwork;
    }

    ZoPushNetworkReply reply;
    // Attempts follow each other without a pause. With the default time-out of 10 seconds, three
    // timed-out attempts can block the calling thread for about 30 seconds, so callers should not
    // be on a thread that must stay responsive.
    for (int attempt = 1;; ++attempt) {
        // The same form is sent again on a retry. After a time-out the service may already have
        // handled the earlier attempt, so an operation filed here has to tolerate repetition.
        reply = found->second(form);
        if (!reply.error) break;
        const std::int64_t code = reply.error->code();
        // Error codes have meaning only within their domain, so the domain is compared before the
        // code.
        const bool retryable = reply.error->domain() == platform::BlockingHttpClient::kErrorDomain &&
                               (code == platform::BlockingHttpClient::kConnectionFailure ||
                                code == platform::BlockingHttpClient::kTimedOut);
        if (!retryable) return kResultFailed;
        // Reached after the third retryable failure; the first two go round the loop again.
        if (attempt == kTries) return kResultUnreachable;
    }
    if (!reply.text) return kResultFailed;

    Value json = jsonDictionary(*reply.text);
    if (!json.isDictionary() || json.empty()) return kResultBadReply;

    // The usual success shape, matched in exact case: {"result":"ok","data":{"id":"7"}} puts id =
    // "7" into the output and answers 0. Missing or empty data is still a success and adds
    // nothing.
    if (json.getString("result") == "ok") {
        if (const Value* data = json.getDictionary("data"); data && !data->empty()) mergeInto(output, *data);
        return kResultOK;
    }
    // The second success shape marks itself with "S", in any letter case, and keeps its data under
    // "R". A reply with {"S":"OK","R":{"id":"7"}} therefore ends like the example above.
    if (auto mark = json.getString("S"); mark && platform::asciiLower(*mark) == "ok") {
        if (const Value* data = json.getDictionary("R"); data && !data->empty()) mergeInto(output, *data);
        return kResultOK;
    }
    // The whole reply is merged so that the caller can read what the service said about the
    // refusal. A refusal before sending uses the same code but adds no entries.
    mergeInto(output, json);
    return kResultRefused;
}
