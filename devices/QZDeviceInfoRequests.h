#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/QZBaseRequest.h"
#include "cloud/QZBaseResponse.h"
#include "cloud/QZDataBase.h"

// The IoT-cloud requests with which a device changes its entry at the cloud
// and looks after its firmware: the information update ("/home/mdata"), the
// version query, the upgrade order, the show mode, the location report and a
// batch delete of owned devices.

// One command of an information update.
class QZDataDeviceInfoUpdateCmd : public QZDataBase {
public:
    static constexpr const char* kCmdModDevice = "modDevice";
    static constexpr const char* kCmdDelDevice = "delDevice";
    // Sent for a command without a token (the cloud wants one). A setting of
    // the main bundle, with this default.
    static constexpr const char* kPlaceholderTokenSetting = "OmbrikPlaceholderDeviceToken";
    static constexpr const char* kDefaultPlaceholderToken = "214365";

    // {"type", "id": the next command id, "param": {"did", "pid", "token",
    // "name", "model"}}; every call takes a new id.
    platform::Value jsonObject() const override;

    // The process-wide counter: the next id (the first is 1).
    static std::int64_t nextCommandId();
    static std::string placeholderToken();

    std::optional<std::string> cmdType;
    std::optional<std::string> did;
    std::int64_t pid = 0;
    std::optional<std::string> token;
    std::optional<std::string> name;
    std::optional<std::string> model;
};

// The result of one command: "id" and "ret".
class QZDataDeviceInfoUpdateRet : public QZDataBase {
public:
    static std::shared_ptr<QZDataDeviceInfoUpdateRet> dataWithJSONObject(const platform::Value& object);
    std::int64_t cmdId = 0;
    std::int64_t errorCode = 0;
};

class QZDeviceInfoUpdateRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/home/mdata";
    std::optional<std::string> api() const override { return std::string(kApi); }
    // A JSON list of the commands' objects, in order.
    platform::Value jsonObject() const override;
    ResponseFactory responseClass() const override;

    std::vector<std::shared_ptr<QZDataDeviceInfoUpdateCmd>> commandList;
};

class QZDeviceInfoUpdateResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZDeviceInfoUpdateResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    // The first command result's code, when there is one.
    std::optional<std::int64_t> firstErrorCode() const;

    std::int64_t lastModified = 0;
    std::optional<std::vector<std::shared_ptr<QZDataDeviceInfoUpdateRet>>> resultList;
};

class QZDeviceVerRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/home/checkversion";
    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;
    ResponseFactory responseClass() const override;
    std::optional<std::string> did;
    std::int64_t pid = 0;
};

class QZDeviceVerResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZDeviceVerResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    bool isUpdating = false;
    std::optional<std::string> curVersion;
    std::optional<std::string> latestVersion;
    bool isLatest = false;
    std::optional<std::string> verDescription;
    std::int64_t otaProgress = 0;
    std::optional<std::string> ota_status;
};

class QZDeviceUpgradeRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/home/devupgrade";
    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;
    std::optional<std::string> did;
    std::int64_t pid = 0;
};

class QZSetDeviceShowModeRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/device/set_show_mode";
    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;
    std::optional<std::string> did;
    std::int64_t showMode = 0;
};

class QZReportGpsRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/location/set";
    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;
    ResponseFactory responseClass() const override;
    std::optional<std::string> did;
    double longitude = 0;
    double latitude = 0;
    std::optional<std::string> countryCode;
    std::optional<std::string> adminArea;
    std::optional<std::string> locality;
    std::optional<std::string> subLocality;
    std::optional<std::string> thoroughfare;
    std::optional<std::string> language;
};

class QZReportGpsResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZReportGpsResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    std::int64_t ret = 0;
};

class QZDeviceBatchDeleteRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/user/del_owner_device_batch";
    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;
    std::optional<platform::List> devList;
};
