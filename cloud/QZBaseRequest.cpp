#include "cloud/QZBaseRequest.h"

#include <mutex>

#include "cloud/QZBaseResponse.h"

using platform::Value;

namespace {

std::mutex& accessKeyMutex() {
    static std::mutex m;
    return m;
}
std::string& accessKeyStorage() {
    static std::string key = QZBaseRequest::kDefaultAccessKey;
    return key;
}

}  // namespace

QZBaseRequest::ResponseFactory QZBaseRequest::responseClass() const {
    return [](const QZSafeDictionary& reply) -> std::shared_ptr<QZBaseResponse> {
        return QZBaseResponse::responseWithJSONObject(reply);
    };
}

std::optional<platform::Dictionary> QZBaseRequest::params() const {
    Value object = jsonObject();
    const std::string key = accessKey();
    Value body;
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
    std::lock_guard lock(accessKeyMutex());
    return accessKeyStorage();
}

void QZBaseRequest::setAccessKey(std::string key) {
    std::lock_guard lock(accessKeyMutex());
    accessKeyStorage() = std::move(key);
}
