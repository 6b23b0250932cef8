#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/QZBaseRequest.h"
#include "cloud/QZRecordsReadAside.h"
#include "platform/Value.h"
#include "widget/QZDataFastOperation.h"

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

    using Rows = std::vector<std::shared_ptr<QZDataFastOperation>>;
    // Whether the rows of the reply ("result"[0]."data") are made as soon as
    // each is read, on the thread that reads the reply, so that a long list's
    // entries never all exist as values at once. The rows wait here
    // (takeRowsReadAside); the reply keeps an empty list. NO by default.
    void setReadsRowsAside(bool v);
    // The tap that does it, when rows are read aside.
    std::optional<platform::JsonListTap> replyListTap() const override;
    // The rows made while the latest reply was read, in reply order (one for
    // every entry that is a dictionary); none when no reply was read that way
    // or they were taken already.
    std::optional<Rows> takeRowsReadAside();

private:
    std::shared_ptr<QZRecordsReadAside<QZDataFastOperation>> aside_;
    std::optional<std::string> componentId_;
    std::optional<std::vector<std::string>> keys_;
};
