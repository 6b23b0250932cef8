/*
 * Builds the request's parameters and, when asked to, lends the reader of the reply a tap that
 * turns each row entry into a record as it is read. The tap and the later taking of the rows share
 * one holder, so the mode has to be on before the reply is read.
 */
#include "widget/QZGetUserConfigFastOperationRequest.h"

#include "cloud/QZBaseResponse.h"
#include "widget/QZUserConfigFastOperationResonse.h"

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

void QZGetUserConfigFastOperationRequest::setReadsRowsAside(bool v) {
    // Switching off lets go of the holder and of any rows not yet taken; switching on again keeps
    // the present one with its rows.
    if (!v) aside_.reset();
    else if (!aside_) aside_ = std::make_shared<QZRecordsReadAside<QZDataFastOperation>>();
}

std::optional<platform::JsonListTap> QZGetUserConfigFastOperationRequest::replyListTap() const {
    if (!aside_) return std::nullopt;
    return aside_->tap({QZBaseResponse::kResultKey, std::size_t{0}, QZUserConfigFastOperationResonse::kDataKey},
                       [](Value&& entry) { return QZDataFastOperation::dataWithJSONObject(entry); });
}

std::optional<QZGetUserConfigFastOperationRequest::Rows> QZGetUserConfigFastOperationRequest::takeRowsReadAside() {
    return aside_ ? aside_->take() : std::nullopt;
}
