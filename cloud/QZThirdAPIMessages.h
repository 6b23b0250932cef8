#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/QZBaseRequest.h"
#include "cloud/QZBaseResponse.h"
#include "cloud/QZSafeDictionary.h"
#include "platform/Value.h"

// The third API: a job for an application and its devices ("/third/api"),
// then its result, polled with "/third/api_result".

class QZThirdAPIFirstRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/third/api";

    std::optional<std::string> api() const override { return std::string(kApi); }
    // {"app_id", "dids", "params"}, each only when present.
    platform::Value jsonObject() const override;

    std::optional<std::string> appId;
    std::optional<std::vector<std::string>> dids;
    std::optional<platform::Value> p;
};

class QZThirdAPIFirstResponse : public QZBaseResponse {
public:
    // code, message, and from "result": "sid", "interval" (seconds, read as a
    // double, kept as a float), "max_retry"; a mistyped value reads as 0.
    static std::shared_ptr<QZThirdAPIFirstResponse> responseWithJSONObject(const QZSafeDictionary& reply);

    float interval = 0;
    std::int64_t sid = 0;
    std::int64_t maxRetry = 0;
};

class QZThirdAPIResultRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/third/api_result";

    std::optional<std::string> api() const override { return std::string(kApi); }
    // {"sid", "retry_time"}, each only when not 0.
    platform::Value jsonObject() const override;

    std::int64_t sid = 0;
    std::int64_t retryTime = 0;
};

class QZThirdAPIResultResponse : public QZBaseResponse {
public:
    // code, message, and "result" as it comes (any JSON value).
    static std::shared_ptr<QZThirdAPIResultResponse> responseWithJSONObject(const QZSafeDictionary& reply);

    platform::Value result;
};
