#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/QZBaseRequest.h"
#include "cloud/QZBaseResponse.h"

// The cloud request that binds the phone's push registration to the signed-in
// account: {"deviceid", "pushid"}, each only when set.
class QZZoPushRegRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/zopush/add";

    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;

    std::optional<std::string> deviceId;
    std::optional<std::string> pushId;
};

// The cloud request that removes that binding: {"deviceid"} when set.
class QZZoPushUnregRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/zopush/unreg";

    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;

    std::optional<std::string> deviceId;
};

// The bind reply: "result" 1 means the phone is bound.
class QZZoPushRegResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZZoPushRegResponse> responseWithJSONObject(const QZSafeDictionary& reply);

    std::int64_t result() const { return result_; }
    void setResult(std::int64_t result) { result_ = result; }

private:
    std::int64_t result_ = 0;
};
