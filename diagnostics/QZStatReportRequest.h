#pragma once

#include <optional>
#include <string>

#include "cloud/QZBaseRequest.h"
#include "platform/Value.h"

// The upload of one batch of usage records to "/stat/stat_info", with the
// identity of the phone and the application. Sent as a plain form post.
class QZStatReportRequest : public QZBaseRequest {
public:
    using Text = std::optional<std::string>;

    static constexpr const char* kApi = "/stat/stat_info";
    static constexpr const char* kMac = "no:mac:for:ios";
    static constexpr const char* kChannel = "AppStore";

    // Body keys.
    static constexpr const char* kUuidKey = "cid";
    static constexpr const char* kZoStatIdKey = "msid";
    static constexpr const char* kAppVersionKey = "av";
    static constexpr const char* kSysVersionKey = "ov";
    static constexpr const char* kDeviceModelKey = "md";
    static constexpr const char* kAppIDKey = "am";
    static constexpr const char* kChannelKey = "ch";
    static constexpr const char* kRecordsKey = "rd";

    // A request with the identity fields filled and no records.
    QZStatReportRequest();

    std::optional<std::string> api() const override { return std::string(kApi); }
    // The eight-key body; an identity value that is absent is left out, the
    // MAC text is never sent.
    platform::Value jsonObject() const override;
    ResponseFactory responseClass() const override;

    // The system name and version joined by a hyphen ("iOS-9.3").
    static std::string systemVersionText(const std::string& name, const std::string& version);

    // A list of record dictionaries.
    const platform::Value& records() const { return records_; }
    void setRecords(platform::Value records) { records_ = std::move(records); }
    const Text& uuid() const { return uuid_; }
    void setUuid(Text v) { uuid_ = std::move(v); }
    const Text& zoStatId() const { return zoStatId_; }
    void setZoStatId(Text v) { zoStatId_ = std::move(v); }
    const Text& mac() const { return mac_; }
    void setMac(Text v) { mac_ = std::move(v); }
    const Text& appVersion() const { return appVersion_; }
    void setAppVersion(Text v) { appVersion_ = std::move(v); }
    const Text& sysVersion() const { return sysVersion_; }
    void setSysVersion(Text v) { sysVersion_ = std::move(v); }
    const Text& deviceModel() const { return deviceModel_; }
    void setDeviceModel(Text v) { deviceModel_ = std::move(v); }
    const Text& appID() const { return appID_; }
    void setAppID(Text v) { appID_ = std::move(v); }
    const Text& channel() const { return channel_; }
    void setChannel(Text v) { channel_ = std::move(v); }

private:
    Text uuid_;
    Text zoStatId_;
    Text mac_;
    Text appVersion_;
    Text sysVersion_;
    Text deviceModel_;
    Text appID_;
    Text channel_;
    platform::Value records_ = platform::Value::list();
};
