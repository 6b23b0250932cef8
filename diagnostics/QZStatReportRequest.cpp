/*
 * Gathers the identity of phone and application when a request is made and turns it, with the
 * batch of records, into the post body. The constructor fills the fields, the manager adds the
 * records through setRecords, and jsonObject reads both when the body is needed.
 */
#include "diagnostics/QZStatReportRequest.h"

#include "cloud/QZKeychainManager.h"
#include "diagnostics/QZStatReportResponse.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDK.h"
#include "platform/Bundle.h"
#include "platform/DeviceFacts.h"

namespace {

// Accepts only text: a missing key or a value of another kind counts as absent, and jsonObject
// then leaves the field out.
QZStatReportRequest::Text bundleText(const char* key) {
    auto bundle = platform::Bundle::mainBundle();
    if (!bundle) return std::nullopt;
    const platform::Value value = bundle->objectForInfoDictionaryKey(key);
    if (const std::string* text = value.asString()) return *text;
    return std::nullopt;
}

}  // namespace

QZStatReportRequest::QZStatReportRequest() {
    uuid_ = QZKeychainManager::sharedInstance()->getUUID();
    zoStatId_ = ZoStatSDK::getDeviceID();
    mac_ = std::string(kMac);
    appVersion_ = bundleText(platform::Bundle::kVersionKey);
    const auto facts = platform::DeviceFacts::shared();
    sysVersion_ = systemVersionText(facts->systemName(), facts->systemVersion());
    deviceModel_ = facts->machine();
    appID_ = bundleText(platform::Bundle::kIdentifierKey);
    channel_ = std::string(kChannel);
}

std::string QZStatReportRequest::systemVersionText(const std::string& name, const std::string& version) {
    return name + "-" + version;
}

platform::Value QZStatReportRequest::jsonObject() const {
    platform::Value body = platform::Value::dictionary();
    auto put = [&body](const char* key, const Text& value) {
        // An absent value leaves no key at all, while an empty text is still sent.
        if (value) body.set(key, *value);
    };
    put(kUuidKey, uuid_);
    put(kZoStatIdKey, zoStatId_);
    put(kAppVersionKey, appVersion_);
    put(kSysVersionKey, sysVersion_);
    put(kDeviceModelKey, deviceModel_);
    put(kAppIDKey, appID_);
    put(kChannelKey, channel_);
    // The records key is present even without records: anything that is not a list is sent as an
    // empty one.
    body.set(kRecordsKey, records_.isList() ? records_ : platform::Value::list());
    return body;
}

QZBaseRequest::ResponseFactory QZStatReportRequest::responseClass() const {
    // Captures nothing, so the factory can outlive the request.
    return [](const QZSafeDictionary& reply) -> std::shared_ptr<QZBaseResponse> {
        return QZStatReportResponse::responseWithJSONObject(reply);
    };
}
