#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cloud/QZBaseRequest.h"
#include "platform/Value.h"

// Asks the cloud for keys of one component of the user's configuration:
// "/user/get_user_config". The widget asks for component "korvanIos", key "0",
// which holds its fast operations.
class QZGetUserConfigFastOperationRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/user/get_user_config";
    static constexpr const char* kComponentIdKey = "component_id";
    static constexpr const char* kKeysKey = "keys";

    std::optional<std::string> api() const override { return std::string(kApi); }
    // {"component_id": componentId, "keys": keys}, each only when set.
    platform::Value jsonObject() const override;

    const std::optional<std::string>& componentId() const { return componentId_; }
    void setComponentId(std::optional<std::string> v) { componentId_ = std::move(v); }
    const std::optional<std::vector<std::string>>& keys() const { return keys_; }
    void setKeys(std::optional<std::vector<std::string>> v) { keys_ = std::move(v); }

private:
    std::optional<std::string> componentId_;
    std::optional<std::vector<std::string>> keys_;
};
