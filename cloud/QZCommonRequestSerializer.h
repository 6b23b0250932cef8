#pragma once

#include "platform/HttpRequestSerializer.h"

// The request serializer of plain requests: it adds "time" (the phone's time
// in milliseconds since 1970, as decimal text) and the request key "s" over
// every parameter, then form-encodes them.
class QZCommonRequestSerializer : public platform::HttpRequestSerializer {
public:
    static constexpr const char* kTimeKey = "time";
    static constexpr const char* kRequestKeyKey = "s";

    platform::Result<platform::HttpRequest> requestBySerializingRequest(
        const platform::HttpRequest& request, const platform::Value& parameters) const override;
};
