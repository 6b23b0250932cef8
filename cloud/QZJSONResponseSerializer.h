#pragma once

#include "platform/HttpResponseSerializer.h"

// The reply serializer of the engine's plain requests: the platform's JSON
// reading; a dictionary comes back as a dictionary value for QZSafeDictionary.
class QZJSONResponseSerializer : public platform::JsonResponseSerializer {
public:
    platform::Result<platform::Value> responseObjectForResponse(
        const platform::HttpResponse& response, const platform::Bytes& data) const override;
};
