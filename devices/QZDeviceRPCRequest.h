#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloud/QZBaseRequest.h"
#include "cloud/QZBaseResponse.h"
#include "platform/Value.h"

// A JSON-RPC command to a device through the IoT cloud: "/home/rpc/<did>"
// with the payload {"id", "method", "params"} as its parameters.
class QZDeviceRPCRequest : public QZBaseRequest {
public:
    static constexpr const char* kApiFormat = "/home/rpc/";
    static constexpr const char* kIdKey = "id";

    // "/home/rpc/" and the device id.
    std::optional<std::string> api() const override;
    // The payload as `payload()` answers it.
    platform::Value jsonObject() const override;
    ResponseFactory responseClass() const override;

    const std::optional<std::string>& deviceId() const { return deviceId_; }
    void setDeviceId(std::optional<std::string> v) { deviceId_ = std::move(v); }
    // A dictionary payload without "id" is answered as a copy with "id" set
    // to the network engine's next RPC id, drawn anew on every read; a
    // payload with "id" (whatever its value), or one that is not a
    // dictionary, is answered as stored.
    platform::Value payload() const;
    const platform::Value& storedPayload() const { return payload_; }
    void setPayload(platform::Value v) { payload_ = std::move(v); }

private:
    std::optional<std::string> deviceId_;
    platform::Value payload_;
};

// The reply of a device RPC, with its "result" typed: a list in resultList or
// a dictionary in resultDict (at most one of them).
class QZDeviceRPCResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZDeviceRPCResponse> responseWithJSONObject(const QZSafeDictionary& reply);

    const std::optional<platform::List>& resultList() const { return resultList_; }
    void setResultList(std::optional<platform::List> v) { resultList_ = std::move(v); }
    const std::optional<QZSafeDictionary>& resultDict() const { return resultDict_; }
    void setResultDict(std::optional<QZSafeDictionary> v) { resultDict_ = std::move(v); }

private:
    std::optional<platform::List> resultList_;
    std::optional<QZSafeDictionary> resultDict_;
};
