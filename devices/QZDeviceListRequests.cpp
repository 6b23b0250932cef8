/*
 * Builds the parameters of the device list, extra info and sub-device list requests and turns
 * their replies into response objects. A request's jsonObject gives what is sent, and its
 * responseClass gives the function that later parses the reply. The device list and the sub-device
 * list share one response type, which has one parser that copies from the reply and one that
 * consumes it. Device list records can also be made while the reply is still being read; they then
 * wait in a holder owned by the request until they are taken, apart from the response.
 */
#include "devices/QZDeviceListRequests.h"

#include "devices/QZDevice.h"
#include "devices/QZDeviceJSONValues.h"
#include "platform/Text.h"

#include <utility>

using platform::Value;
using Kind = QZSafeDictionary::Kind;

using device_json::textList;

Value QZGetDeviceListRequest::jsonObject() const {
    Value params = Value::dictionary();
    if (pid_) params.set("pid", Value(*pid_));
    if (ssid_) params.set("ssid", *ssid_);
    if (bssid_) params.set("bssid", platform::asciiUpper(*bssid_));
    // A localDidList that is set but empty is still sent, while an empty dids is left out below:
    // the first is tested for being set, the second for having an element.
    if (localDidList_) params.set("localDidList", textList(*localDidList_));
    if (checkMoreWifi_) params.set("checkMoreWifi", platform::Value(true));
    if (!dids_.empty()) params.set("dids", textList(dids_));
    return params;
}

// Turning this on twice keeps the present holder and any records in it. Turning it off drops the
// request's holder, so records not yet taken can no longer be had from here.
void QZGetDeviceListRequest::setReadsRecordsAside(bool v) {
    if (!v) aside_.reset();
    else if (!aside_) aside_ = std::make_shared<QZRecordsReadAside<QZDataDevice>>();
}

std::optional<platform::JsonListTap> QZGetDeviceListRequest::replyListTap() const {
    if (!aside_) return std::nullopt;
    // Each record is read into a plain device object: the merge makes the
    // device of a model of the plain class from that same object instead of
    // a second one beside it.
    return aside_->tap({QZBaseResponse::kResultKey, "list"}, [](Value&& entry) -> std::shared_ptr<QZDataDevice> {
        auto record = std::make_shared<QZDevice>();
        if (!QZDataDevice::readEntry(*record, std::move(entry))) return nullptr;
        return record;
    });
}

std::optional<std::vector<std::shared_ptr<QZDataDevice>>> QZGetDeviceListRequest::takeRecordsReadAside() {
    return aside_ ? aside_->take() : std::nullopt;
}

QZBaseRequest::ResponseFactory QZGetDeviceListRequest::responseClass() const {
    // The reply arrives as const, so this picks the copying parser and leaves the caller's reply
    // intact.
    return [](const QZSafeDictionary& reply) -> std::shared_ptr<QZBaseResponse> {
        return QZGetDeviceListResponse::responseWithJSONObject(reply);
    };
}

std::shared_ptr<QZGetDeviceListResponse> QZGetDeviceListResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZGetDeviceListResponse>();
    response->parseCodeAndMessage(&reply);
    const Value* result = reply.objectForKey(kResultKey);
    if (const platform::List* list = result ? result->getList("list") : nullptr) {
        response->result_.reserve(list->size());
        for (const auto& entry : *list) {
            // Entries that give no record are skipped, so three entries with a plain text among
            // them leave two records and positions may differ from the reply's.
            if (auto record = QZDataDevice::dataWithJSONObject(entry)) response->result_.push_back(std::move(record));
        }
    }
    return response;
}

std::shared_ptr<QZGetDeviceListResponse> QZGetDeviceListResponse::responseWithJSONObject(QZSafeDictionary&& reply) {
    auto response = std::make_shared<QZGetDeviceListResponse>();
    // The code and message have to be read before the reply is moved from below.
    response->parseCodeAndMessage(&reply);
    // The reply ends with this call; its list goes entry by entry as the
    // records are made.
    QZSafeDictionary rest = std::move(reply);
    // This local owns the values that fields, found and list point into, so it must outlive the
    // loop.
    std::optional<Value> result = rest.takeObjectForKey(kResultKey);
    platform::Dictionary* fields = result ? result->asDictionary() : nullptr;
    // Without fields the iterator belongs to no dictionary; the condition below tests fields first
    // so that it is never compared.
    auto found = fields ? fields->find("list") : platform::Dictionary::iterator();
    if (platform::List* list = fields && found != fields->end() ? found->second.asList() : nullptr) {
        response->result_.reserve(list->size());
        for (auto& entry : *list) {
            if (auto record = QZDataDevice::dataWithJSONObject(std::move(entry)))
                response->result_.push_back(std::move(record));
        }
    }
    return response;
}

Value QZGetDeviceExtraInfoRequest::jsonObject() const {
    Value params = Value::dictionary();
    if (!dids_.empty()) params.set("dids", textList(dids_));
    return params;
}

QZBaseRequest::ResponseFactory QZGetDeviceExtraInfoRequest::responseClass() const {
    return [](const QZSafeDictionary& reply) -> std::shared_ptr<QZBaseResponse> {
        return QZGetDeviceExtraInfoResponse::responseWithJSONObject(reply);
    };
}

std::shared_ptr<QZGetDeviceExtraInfoResponse> QZGetDeviceExtraInfoResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZGetDeviceExtraInfoResponse>();
    response->parseCodeAndMessage(&reply);
    // When "result" is not a list the field stays unset, which keeps that case apart from an empty
    // list.
    if (const auto* list = reply.arrayForKey(kResultKey)) response->extraInfoList_ = *list;
    return response;
}

Value QZGetSubDeviceListRequest::jsonObject() const {
    Value params = Value::dictionary();
    if (uid_) params.set("uid", *uid_);
    if (dids_) params.set("dids", textList(*dids_));
    return params;
}

QZBaseRequest::ResponseFactory QZGetSubDeviceListRequest::responseClass() const {
    return [](const QZSafeDictionary& reply) -> std::shared_ptr<QZBaseResponse> {
        return QZGetDeviceListResponse::responseWithJSONObject(reply);
    };
}
