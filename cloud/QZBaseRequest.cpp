/*
 * Prepares a request for the engine: params adds the access key to what the subclass's jsonObject
 * returns and wraps the JSON text in an envelope, while refusal builds the error for a request
 * that can't go out. The default reply factory, which a subclass may override, makes a plain
 * QZBaseResponse.
 */
#include "cloud/QZBaseRequest.h"

#include "cloud/QZBaseResponse.h"
#include "platform/Bundle.h"

using platform::Value;

QZBaseRequest::ResponseFactory QZBaseRequest::responseClass() const {
    return [](const QZSafeDictionary& reply) -> std::shared_ptr<QZBaseResponse> {
        return QZBaseResponse::responseWithJSONObject(reply);
    };
}

platform::Error QZBaseRequest::refusal(std::int64_t code, const std::optional<std::string>& parameter) const {
    Value info = Value::dictionary();
    if (parameter) info.set(kRefusedParameterKey, *parameter);
    if (auto path = api()) info.set(kRefusedApiKey, *path);
    return platform::Error(kRefusedDomain, code, std::move(info));
}

std::optional<platform::Dictionary> QZBaseRequest::params() const {
    Value object = jsonObject();
    const std::string key = accessKey();
    Value body;
    // jsonObject returns by value, so the key is added in place to this call's own copy, replacing
    // an "accessKey" that the subclass set itself.
    if (auto* dict = object.asDictionary()) {
        dict->insert_or_assign(kAccessKeyKey, Value(key));
        body = std::move(object);
    } else if (auto* list = object.asList()) {
        platform::List out;
        out.reserve(list->size());
        for (auto& element : *list) {
            if (auto* d = element.asDictionary()) {
                d->insert_or_assign(kAccessKeyKey, Value(key));
                out.push_back(std::move(element));
            }
        }
        // The list [{"a":1}, 5] ends up here with one dictionary; a list without dictionaries
        // still makes an envelope, around an empty list.
        body = Value(std::move(out));
    } else {
        return std::nullopt;
    }
    auto text = body.toJson();
    if (!text) return std::nullopt;
    platform::Dictionary envelope;
    envelope.emplace(kDataKey, Value(std::move(*text)));
    return envelope;
}

std::string QZBaseRequest::accessKey() {
    if (auto bundle = platform::Bundle::mainBundle()) {
        return bundle->stringForInfoKey(kAccessKeySetting, kDefaultAccessKey);
    }
    return kDefaultAccessKey;
}
