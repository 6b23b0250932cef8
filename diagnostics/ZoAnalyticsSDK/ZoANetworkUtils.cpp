/*
 * Sends forms to the analytics server and reduces what comes back to a result code and a
 * dictionary. doPerformRequest() drives the flow: it checks the form and the route, calls a send
 * method through a member pointer, repeats after connection trouble and hands the reply text to
 * interpretReply(). The send methods go through requestPOSTWithSuffixURL(), which joins base URL
 * and path, to requestPOSTWithURL(), which flattens the form into text fields. One mutex guards
 * the creation of the client and of the base URL; the requests themselves run outside it.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoANetworkUtils.h"
#include "platform/Context.h"

#include "diagnostics/ZoAnalyticsSDK/ZoStatSettings.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatUrlCoder.h"
#include "platform/BlockingHttpClient.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpMessage.h"
#include "platform/Log.h"
#include "platform/NetworkFacts.h"
#include "platform/Url.h"

using platform::Value;

namespace {

constexpr const char* kLogTag = "ZoANetworkUtils";

// A form value as the post carries it: a text as it is, anything else in its
// JSON form.
std::string formText(const Value& value) {
    if (auto* text = value.asString()) return *text;
    // A number, list or dictionary goes out as JSON; if that conversion fails, the debug text
    // keeps the field in the post instead of dropping it.
    if (auto json = value.toJson(); json.ok()) return json.value();
    return value.debugDescription();
}

// The reply body as text: in the character set the reply declares, and as
// UTF-8 (what JSON is) when it declares none.
std::optional<std::string> replyText(const platform::BlockingHttpClient::Reply& reply) {
    auto charset = reply.response.textEncodingName();
    return platform::decodeText(reply.body,
                                charset ? charset : std::optional<std::string>("utf-8"));
}

}  // namespace

std::shared_ptr<ZoANetworkUtils> ZoANetworkUtils::sharedNetworkSingleton() {
    return platform::Context::current()->instance<ZoANetworkUtils>();
}

const std::shared_ptr<platform::DispatchQueue>& ZoANetworkUtils::blockingWorkQueue() {
    // The pointer lives on the heap behind a static reference, so no destructor runs at process
    // exit and work still on the queue then does not lose it.
    static const auto& queue =
        *new std::shared_ptr<platform::DispatchQueue>(platform::DispatchQueue::serial(kBlockingWorkQueueLabel));
    return queue;
}

// The client is made with the transport, not on the upload queue's thread at
// its first send: its network set-up belongs on the thread that makes the
// transport (the main thread, normally).
ZoANetworkUtils::ZoANetworkUtils() { client(); }

// An empty prefix is not kept as a fixed one: getURLPerfix() then fills it from the settings, as
// for the default constructor.
ZoANetworkUtils::ZoANetworkUtils(std::string urlPrefix, double timeoutSeconds)
    : strURLPrefix_(std::move(urlPrefix)), timeoutSeconds_(timeoutSeconds) {
    client();
}

// Defined here because the header only forward-declares the HTTP client, and the unique_ptr needs
// the complete type to delete it.
ZoANetworkUtils::~ZoANetworkUtils() = default;

platform::BlockingHttpClient& ZoANetworkUtils::client() {
    // getURLPerfix() takes the same non-recursive mutex, so neither method may call the other
    // while holding it.
    std::lock_guard lock(mutex_);
    if (!client_) {
        client_ = std::make_unique<platform::BlockingHttpClient>();
        client_->setTimeout(timeoutSeconds_);
    }
    return *client_;
}

std::int32_t ZoANetworkUtils::doPerformRequest(SendOperation send, const Value& form,
                                               Value& output) {
    if (!send || !form.isDictionary() || form.empty()) return kResultRefused;

    using Status = platform::NetworkFacts::ReachabilityStatus;
    // Answers at once when there is no route, before any attempt spends its time-out.
    if (platform::NetworkFacts::shared()->internetStatus() == Status::NotReachable) {
        return kResultNoRoute;
    }

    ZoANetworkReply reply;
    // With kTries at 3, two time-outs and then a reply leave the loop at attempt 3, while a third
    // time-out gives kResultUnreachable. The attempts follow each other without a pause, so at the
    // default 10 seconds a caller can be held for about 30.
    for (int attempt = 1;; ++attempt) {
        reply = (this->*send)(form);
        if (!reply.error) break;
        const std::int64_t code = reply.error->code();
        // The domain is compared along with the code, since another domain may use the same
        // numbers for different errors.
        const bool retryable =
            reply.error->domain() == platform::BlockingHttpClient::kErrorDomain &&
            (code == platform::BlockingHttpClient::kConnectionFailure ||
             code == platform::BlockingHttpClient::kTimedOut);
        if (!retryable) return kResultFailed;
        if (attempt == kTries) return kResultUnreachable;
    }
    if (!reply.text) return kResultFailed;
    return interpretReply(*reply.text, output);
}

std::int32_t ZoANetworkUtils::interpretReply(std::string_view text, Value& output) {
    Value json = jsonDictionary(text);
    // Malformed text, a list such as [1] and an empty object all end here, with the output
    // untouched.
    if (!json.isDictionary() || json.empty()) return kResultBadReply;

    // A missing status compares unequal to "ok" and so counts as a refusal.
    // {"status":"ok","data":{"a":1}} sets a to 1 in the output; without "data" the result is still
    // kResultOK and the output stays as it was.
    if (json.getString("status") == "ok") {
        if (const Value* data = json.getDictionary("data")) {
            for (const auto& [key, value] : *data->asDictionary()) output.set(key, value);
        }
        return kResultOK;
    }
    for (const auto& [key, value] : *json.asDictionary()) output.set(key, value);
    return kResultRefused;
}

void ZoANetworkUtils::logPost(const char* operation, const Value& form,
                              const ZoANetworkReply& reply) {
    if (!platform::log::enabled(platform::log::Level::Info)) return;
    Value shown = form;
    // The key is taken out of a copy, because doPerformRequest() may post the same form again.
    shown.erase(kAppKeyField);
    platform::log::info(kLogTag, operation);
    platform::log::info(kLogTag, shown.debugDescription());
    if (reply.error) {
        platform::log::info(kLogTag, reply.error->description());
    } else {
        platform::log::info(kLogTag, reply.text.value_or("(no reply)"));
    }
    platform::log::info(kLogTag, "-----");
}

ZoANetworkReply ZoANetworkUtils::sendStatMessage(const Value& form) {
    ZoANetworkReply reply = requestPOSTWithSuffixURL(kStatPath, form);
    logPost("sendStatMessage:", form, reply);
    return reply;
}

ZoANetworkReply ZoANetworkUtils::sendNetRequestMessage(const Value& form) {
    ZoANetworkReply reply = requestPOSTWithSuffixURL(kNetRequestPath, form);
    logPost("sendNetRequestMessage:", form, reply);
    return reply;
}

// Crash posts bypass logPost(), so this method writes neither the report nor the reply to the
// console.
ZoANetworkReply ZoANetworkUtils::sendCrashReport(const Value& form) {
    return requestPOSTWithSuffixURL(kCrashPath, form);
}

ZoANetworkReply ZoANetworkUtils::requestPOSTWithSuffixURL(const std::string& path,
                                                          const Value& form) {
    return requestPOSTWithURL(getURLPerfix() + path, form);
}

ZoANetworkReply ZoANetworkUtils::requestPOSTWithURL(const std::string& url, const Value& form) {
    platform::url::QueryItems fields;
    // A form that is not a dictionary gives an empty field list and is still posted;
    // doPerformRequest() turns such forms away earlier.
    if (auto* entries = form.asDictionary()) {
        for (const auto& [key, value] : *entries) fields.emplace_back(key, formText(value));
    }
    auto result = client().postForm(url, fields);
    if (!result.ok()) return {result.error(), std::nullopt};
    return {std::nullopt, replyText(result.value())};
}

ZoANetworkReply ZoANetworkUtils::requestGETWithURL(const std::string& url) {
    auto result = client().get(url);
    if (!result.ok()) return {result.error(), std::nullopt};
    return {std::nullopt, replyText(result.value())};
}

// The first entry brings the question mark, so the URL passed in must not have a query yet.
// Parameters that are not a dictionary leave it unchanged.
void ZoANetworkUtils::appendURLParam(std::string& url, const Value& params, bool encode) {
    auto* entries = params.asDictionary();
    if (!entries) return;
    bool first = true;
    for (const auto& [key, value] : *entries) {
        const std::string text = formText(value);
        url += first ? '?' : '&';
        url += key;
        url += '=';
        url += encode ? ZoStatUrlUtil::urlEncode(text) : text;
        first = false;
    }
}

std::string ZoANetworkUtils::getURLPerfix() {
    std::lock_guard lock(mutex_);
    // The host is read from the settings once; a later change there does not reach this transport.
    if (strURLPrefix_.empty()) strURLPrefix_ = "https://" + ZoStatSettings::serverHost();
    return strURLPrefix_;
}

Value ZoANetworkUtils::jsonDictionary(std::string_view bytes) {
    auto parsed = Value::fromJson(bytes);
    // A list or a plain number that parses is returned too, so callers must test isDictionary()
    // themselves, as interpretReply() does.
    if (!parsed.ok()) return {};
    return std::move(parsed.value());
}
