#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/QZBaseRequest.h"
#include "cloud/QZBaseResponse.h"
#include "cloud/QZRecordsReadAside.h"
#include "devices/QZDataDevice.h"

// The user's device list: "/home/device_list".
class QZGetDeviceListRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/home/device_list";

    std::optional<std::string> api() const override { return std::string(kApi); }
    // The fields that are set: "pid", "ssid", "bssid" (upper-cased),
    // "localDidList", "checkMoreWifi" (true, only when YES) and "dids" (only
    // when it has an element).
    platform::Value jsonObject() const override;
    ResponseFactory responseClass() const override;

    const std::optional<platform::List>& pid() const { return pid_; }
    void setPid(std::optional<platform::List> v) { pid_ = std::move(v); }
    const std::optional<std::string>& ssid() const { return ssid_; }
    void setSsid(std::optional<std::string> v) { ssid_ = std::move(v); }
    const std::optional<std::string>& bssid() const { return bssid_; }
    void setBssid(std::optional<std::string> v) { bssid_ = std::move(v); }
    const std::optional<std::vector<std::string>>& localDidList() const { return localDidList_; }
    void setLocalDidList(std::optional<std::vector<std::string>> v) { localDidList_ = std::move(v); }
    bool checkMoreWifi() const { return checkMoreWifi_; }
    void setCheckMoreWifi(bool v) { checkMoreWifi_ = v; }
    const std::vector<std::string>& dids() const { return dids_; }
    void setDids(std::vector<std::string> v) { dids_ = std::move(v); }

    // Whether the reply's "result"."list" entries become records as soon as
    // each is read, on the thread that reads the reply, so that a long list's
    // entries never all exist as values at once. The records wait here
    // (takeRecordsReadAside); the reply keeps an empty list. NO by default.
    void setReadsRecordsAside(bool v);
    bool readsRecordsAside() const { return aside_ != nullptr; }
    // The tap that does it, when readsRecordsAside.
    std::optional<platform::JsonListTap> replyListTap() const override;
    // The records made while the latest reply was read, in reply order (one
    // for every entry that is a dictionary); none when no reply was read
    // that way or they were taken already.
    std::optional<std::vector<std::shared_ptr<QZDataDevice>>> takeRecordsReadAside();

private:
    std::shared_ptr<QZRecordsReadAside<QZDataDevice>> aside_;
    std::optional<platform::List> pid_;
    std::optional<std::string> ssid_;
    std::optional<std::string> bssid_;
    std::optional<std::vector<std::string>> localDidList_;
    bool checkMoreWifi_ = false;
    std::vector<std::string> dids_;
};

// The reply of the device list (and of the sub-device list): one record for
// every entry of "result"."list" that is a dictionary, in reply order.
class QZGetDeviceListResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZGetDeviceListResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    // The same from a reply that is the caller's to give up: each entry's
    // parts move into its record and the entry goes as soon as its record
    // is made, so a large list is never held twice.
    static std::shared_ptr<QZGetDeviceListResponse> responseWithJSONObject(QZSafeDictionary&& reply);

    const std::vector<std::shared_ptr<QZDataDevice>>& result() const { return result_; }
    void setResult(std::vector<std::shared_ptr<QZDataDevice>> v) { result_ = std::move(v); }
    // Hands the records over, leaving none.
    std::vector<std::shared_ptr<QZDataDevice>> takeResult() { return std::move(result_); }

private:
    std::vector<std::shared_ptr<QZDataDevice>> result_;
};

// Extra information of devices: "/device/extra_info".
class QZGetDeviceExtraInfoRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/device/extra_info";

    std::optional<std::string> api() const override { return std::string(kApi); }
    // {"dids": [...]} when there is a did, else an empty dictionary.
    platform::Value jsonObject() const override;
    ResponseFactory responseClass() const override;

    const std::vector<std::string>& dids() const { return dids_; }
    void setDids(std::vector<std::string> v) { dids_ = std::move(v); }

private:
    std::vector<std::string> dids_;
};

// extraInfoList = the reply's "result" when it is a list: entries
// {"did": text, "value": dictionary}.
class QZGetDeviceExtraInfoResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZGetDeviceExtraInfoResponse> responseWithJSONObject(
        const QZSafeDictionary& reply);

    const std::optional<platform::List>& extraInfoList() const { return extraInfoList_; }
    void setExtraInfoList(std::optional<platform::List> v) { extraInfoList_ = std::move(v); }

private:
    std::optional<platform::List> extraInfoList_;
};

// Sub-devices of gateways: "/home/sub_device_list"; the reply has the form of
// the device list's.
class QZGetSubDeviceListRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/home/sub_device_list";

    std::optional<std::string> api() const override { return std::string(kApi); }
    // "uid" and "dids", each when set (an empty list is sent as one).
    platform::Value jsonObject() const override;
    ResponseFactory responseClass() const override;

    const std::optional<std::string>& uid() const { return uid_; }
    void setUid(std::optional<std::string> v) { uid_ = std::move(v); }
    const std::optional<std::vector<std::string>>& dids() const { return dids_; }
    void setDids(std::optional<std::vector<std::string>> v) { dids_ = std::move(v); }

private:
    std::optional<std::string> uid_;
    std::optional<std::vector<std::string>> dids_;
};
