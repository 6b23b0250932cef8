#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloud/QZBaseRequest.h"
#include "cloud/QZBaseResponse.h"
#include "platform/Value.h"

// The two IoT-cloud calls of binding a device of the family: the DID apply
// call, which assigns a DID or confirms the one the device holds, and the
// bind call, which binds the DID to the account with the device's beacon
// key. Hex texts are lower case, two digits per byte. An unset property
// leaves its key out.

class QZDeviceBluetoothKorVanDidApplyRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/device/bltapplydid";

    std::optional<std::string> api() const override { return std::string(kApi); }
    // {"mac", "model", "token" (hex of the login token), "did" (the DID held)}.
    platform::Value jsonObject() const override;

    const std::optional<std::string>& mac() const { return mac_; }
    void setMac(std::optional<std::string> v) { mac_ = std::move(v); }
    const std::optional<std::string>& model() const { return model_; }
    void setModel(std::optional<std::string> v) { model_ = std::move(v); }
    // Never logged.
    const std::optional<platform::Bytes>& deviceLoginToken() const { return deviceLoginToken_; }
    void setDeviceLoginToken(std::optional<platform::Bytes> v) { deviceLoginToken_ = std::move(v); }
    const std::optional<std::string>& oldDID() const { return oldDID_; }
    void setOldDID(std::optional<std::string> v) { oldDID_ = std::move(v); }

private:
    std::optional<std::string> mac_;
    std::optional<std::string> model_;
    std::optional<platform::Bytes> deviceLoginToken_;
    std::optional<std::string> oldDID_;
};

class QZDeviceBluetoothKorVanDidApplyResponse : public QZBaseResponse {
public:
    // code, message, and "did" of the "result" object when it is a text.
    static std::shared_ptr<QZDeviceBluetoothKorVanDidApplyResponse> responseWithJSONObject(const QZSafeDictionary& reply);

    const std::optional<std::string>& did() const { return did_; }
    void setDid(std::optional<std::string> v) { did_ = std::move(v); }

private:
    std::optional<std::string> did_;
};

class QZDeviceBluetoothKorVanDidBindRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/device/bltbind";

    std::optional<std::string> api() const override { return std::string(kApi); }
    // {"did", "token", "props": [{"type": "prop", "key": "bind_key", "value": hex of the beacon key}]}.
    platform::Value jsonObject() const override;

    const std::optional<std::string>& did() const { return did_; }
    void setDid(std::optional<std::string> v) { did_ = std::move(v); }
    // Never logged.
    const std::optional<platform::Bytes>& deviceLoginToken() const { return deviceLoginToken_; }
    void setDeviceLoginToken(std::optional<platform::Bytes> v) { deviceLoginToken_ = std::move(v); }
    // Never logged.
    const std::optional<platform::Bytes>& beaconkey() const { return beaconkey_; }
    void setBeaconkey(std::optional<platform::Bytes> v) { beaconkey_ = std::move(v); }

private:
    std::optional<std::string> did_;
    std::optional<platform::Bytes> deviceLoginToken_;
    std::optional<platform::Bytes> beaconkey_;
};

class QZDeviceBluetoothKorVanDidBindResponse : public QZBaseResponse {
public:
    // code, message, and "result" read as a number taken as a boolean.
    static std::shared_ptr<QZDeviceBluetoothKorVanDidBindResponse> responseWithJSONObject(const QZSafeDictionary& reply);

    bool bindSuccess() const { return bindSuccess_; }
    void setBindSuccess(bool v) { bindSuccess_ = v; }

private:
    bool bindSuccess_ = false;
};
