#include "widget/QZGetUserConfigFastOperationRequest.h"

using platform::Value;

Value QZGetUserConfigFastOperationRequest::jsonObject() const {
    Value params = Value::dictionary();
    if (componentId_) params.set(kComponentIdKey, *componentId_);
    if (keys_) {
        platform::List keys;
        keys.reserve(keys_->size());
        for (const auto& key : *keys_) keys.emplace_back(key);
        params.set(kKeysKey, Value(std::move(keys)));
    }
    return params;
}
