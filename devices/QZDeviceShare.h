#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/QZBaseRequest.h"
#include "cloud/QZBaseResponse.h"
#include "cloud/QZDataBase.h"
#include "cloud/QZManagerBase.h"

// Sharing devices with other users of the cloud: the share requests, their
// replies, the share-user record and the share manager.

// A user a device is shared with; no record without a positive user id.
class QZDataShareUser : public QZDataBase {
public:
    static std::shared_ptr<QZDataShareUser> dataWithJSONObject(const platform::Value& object);
    std::optional<std::string> icon;
    std::optional<std::string> nickname;
    std::int64_t sharetime = 0;
    std::int64_t status = 0;
    std::int64_t userId = 0;
};

// Requests whose parameters include ones the cloud always needs answer the
// first one missing here; such a request is refused before it is sent.
class QZShareRequestBase : public QZBaseRequest {};

class QZShareRequest : public QZShareRequestBase {
public:
    static constexpr const char* kApi = "/share/share_request";
    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;
    std::optional<std::string> missingParameter() const override;
    std::optional<std::string> command, did, userid, type;
};

class QZBatchShareRequest : public QZShareRequestBase {
public:
    static constexpr const char* kApi = "/share/share_request_batch";
    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;
    std::optional<std::string> missingParameter() const override;
    std::optional<std::vector<std::string>> receiverList, didList;
};

class QZGetDeviceShareWXLinkRequest : public QZShareRequestBase {
public:
    static constexpr const char* kApi = "/share/create_share_sns";
    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;
    std::optional<std::vector<std::string>> dids;
    std::optional<std::string> type;
};

class QZDeviceShareCancelRequest : public QZShareRequestBase {
public:
    static constexpr const char* kApi = "/share/cancel";
    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;
    std::int64_t pid = 0;
    std::optional<std::string> did;
};

class QZGetShareUserListRequest : public QZShareRequestBase {
public:
    static constexpr const char* kApi = "/share/get_share_user";
    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;
    std::optional<std::string> missingParameter() const override;
    std::optional<std::string> pid, did;
};

class QZDeviceShareListRequest : public QZShareRequestBase {
public:
    static constexpr const char* kApi = "/share/device_share_list";
    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override { return platform::Value::dictionary(); }
};

class QZShareResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZShareResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    std::optional<std::string> result;
};

class QZGetDeviceShareWXLinkResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZGetDeviceShareWXLinkResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    std::optional<std::string> shareKey;
};

class QZDeviceShareCancelResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZDeviceShareCancelResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    // Whether the result carried "ret" at all.
    bool hasRet = false;
    std::int64_t ret = 0;
};

class QZGetShareUserListResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZGetShareUserListResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    std::optional<std::vector<std::shared_ptr<QZDataShareUser>>> shareUserList;
};

class QZDeviceShareListResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZDeviceShareListResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    std::map<std::string, std::vector<std::shared_ptr<QZDataShareUser>>> shareUserList;
};

// Shares devices and announces the outcome under its UI-update name
// ({"QZNotificationKey_ResponseCode": code}).
class QZDeviceShareManager : public QZManagerBase {
public:
    static constexpr const char* kShareCommand = "share_request";
    // The error domain of a request refused before sending.
    static constexpr const char* kParameterErrorDomain = "OmbrikMissingParameter";
    static constexpr std::int64_t kMissingParameterCode = -1001;

    explicit QZDeviceShareManager(std::string identify) : QZManagerBase(std::move(identify)) {}
    static std::shared_ptr<QZDeviceShareManager> initWithManagerIdentify(std::string identify) {
        return std::make_shared<QZDeviceShareManager>(std::move(identify));
    }

    // One did: the single request (with the type); any other count: the batch
    // request for the one user.
    void shareDevices(const std::vector<std::string>& dids, const std::string& userId,
                      const std::optional<std::string>& type);
    std::shared_ptr<QZShareRequest> packageRequestWithDid(const std::string& did, const std::string& userId,
                                                          const std::optional<std::string>& type);
    std::shared_ptr<QZBatchShareRequest> packageRequestWithDids(const std::vector<std::string>& dids,
                                                                const std::string& userId);
    void disposeSucceedResponseAndNotifyUI(const QZSafeDictionary& reply) override;

    using ShareKeyCallback = std::function<void(const std::optional<std::string>& shareKey)>;
    // The callback gets the reply's share key; a failed request never calls it.
    static void getDeviceShareWXLink(const std::vector<std::string>& dids, const std::optional<std::string>& type,
                                     ShareKeyCallback callback);

    std::function<void()> getShareKey;
};
