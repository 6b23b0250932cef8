/*
 * Wraps a dictionary's JSON text under one key; unlike QZBaseRequest::params it adds no access key
 * and turns a list away.
 */
#include "cloud/QZBaseWifiRequest.h"

#include "platform/Error.h"

std::optional<platform::Dictionary> QZBaseWifiRequest::payloadFromParams(const platform::Value& params) {
    if (!params.isDictionary()) return std::nullopt;
    auto text = params.toJson();
    if (!text || text->empty()) return std::nullopt;
    platform::Dictionary payload;
    payload["payload"] = platform::Value(std::move(*text));
    return payload;
}
