/*
 * Builds the JSON parameters of the device requests and turns the replies into typed responses. A
 * request's jsonObject() writes its fields, and where responseClass() is overridden it returns a
 * factory that passes the reply to the matching responseWithJSONObject(). The parsers read the
 * code and message first and then the dictionary under kResultKey; without that dictionary the
 * remaining fields keep their defaults. The update commands share one process-wide id counter.
 */
#include "devices/QZDeviceInfoRequests.h"

#include <atomic>

#include "devices/QZDeviceJSONValues.h"
#include "platform/Bundle.h"

using platform::Value;

namespace {

// Atomic, so that commands serialized on different threads still get distinct ids; counting starts
// anew with each process.
std::atomic<std::int64_t> gCommandCounter{0};

using device_json::integerOf;

// A pid of 0 counts as unset and is left out, as is an absent did; a did that is present but empty
// is still sent.
Value didAndPid(const std::optional<std::string>& did, std::int64_t pid) {
    Value params = Value::dictionary();
    if (pid != 0) params.set("pid", Value(pid));
    if (did) params.set("did", Value(*did));
    return params;
}

}  // namespace

std::int64_t QZDataDeviceInfoUpdateCmd::nextCommandId() { return ++gCommandCounter; }

std::string QZDataDeviceInfoUpdateCmd::placeholderToken() {
    if (auto bundle = platform::Bundle::mainBundle()) {
        return bundle->stringForInfoKey(kPlaceholderTokenSetting, kDefaultPlaceholderToken);
    }
    return kDefaultPlaceholderToken;
}

// Unlike the version query, this sends pid even when it is 0, and a missing name as an empty text.
// The placeholder replaces only an absent token: one that is present but empty goes out unchanged.
// Since each call draws a new id, serializing the same command twice gives two different objects.
Value QZDataDeviceInfoUpdateCmd::jsonObject() const {
    Value out = Value::dictionary();
    if (cmdType) out.set("type", Value(*cmdType));
    out.set("id", Value(nextCommandId()));
    Value param = Value::dictionary();
    if (did) param.set("did", Value(*did));
    param.set("pid", Value(pid));
    param.set("token", Value(token ? *token : placeholderToken()));
    param.set("name", Value(name.value_or("")));
    if (model) param.set("model", Value(*model));
    out.set("param", std::move(param));
    return out;
}

// Returns an object for malformed input too, with both fields 0. An errorCode of 0 can therefore
// also mean that "ret" was missing or not a number.
std::shared_ptr<QZDataDeviceInfoUpdateRet> QZDataDeviceInfoUpdateRet::dataWithJSONObject(const Value& object) {
    auto ret = std::make_shared<QZDataDeviceInfoUpdateRet>();
    if (!object.isDictionary()) return ret;
    ret->cmdId = integerOf(object.find("id"));
    ret->errorCode = integerOf(object.find("ret"));
    return ret;
}

Value QZDeviceInfoUpdateRequest::jsonObject() const {
    Value list = Value::list();
    for (const auto& command : commandList) {
        // Null entries are skipped and take no id, so the list sent can be shorter than
        // commandList.
        if (command) list.push_back(command->jsonObject());
    }
    return list;
}

QZBaseRequest::ResponseFactory QZDeviceInfoUpdateRequest::responseClass() const {
    return [](const QZSafeDictionary& reply) -> std::shared_ptr<QZBaseResponse> {
        return QZDeviceInfoUpdateResponse::responseWithJSONObject(reply);
    };
}

std::shared_ptr<QZDeviceInfoUpdateResponse> QZDeviceInfoUpdateResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZDeviceInfoUpdateResponse>();
    response->readCodeAndMessage(reply);
    if (auto result = reply.dictionaryForKey(kResultKey)) {
        response->lastModified = result->integerOfNumberForKey("lastModify").value_or(0);
        // resultList stays absent when the reply has no "acts" array, which keeps that case apart
        // from an array without entries.
        if (const auto* acts = result->arrayForKey("acts")) {
            response->resultList = QZDataBase::dataListWithJSONObjectList<QZDataDeviceInfoUpdateRet>(Value(*acts));
        }
    }
    return response;
}

// Looks at the first result alone: for codes 0 and 7 it gives 0. No value means there was no
// result to read, which callers must tell apart from code 0.
std::optional<std::int64_t> QZDeviceInfoUpdateResponse::firstErrorCode() const {
    if (!resultList || resultList->empty() || !resultList->front()) return std::nullopt;
    return resultList->front()->errorCode;
}

Value QZDeviceVerRequest::jsonObject() const { return didAndPid(did, pid); }

QZBaseRequest::ResponseFactory QZDeviceVerRequest::responseClass() const {
    return [](const QZSafeDictionary& reply) -> std::shared_ptr<QZBaseResponse> {
        return QZDeviceVerResponse::responseWithJSONObject(reply);
    };
}

std::shared_ptr<QZDeviceVerResponse> QZDeviceVerResponse::responseWithJSONObject(const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZDeviceVerResponse>();
    response->parseCodeAndMessage(&reply);
    if (auto result = reply.dictionaryForKey(kResultKey)) {
        // The flags arrive as numbers: 1 gives true, while 0 or a missing key gives false. A false
        // isLatest thus doesn't prove that a newer version exists.
        response->isUpdating = result->numberForKey("updating").value_or(0) != 0;
        response->curVersion = result->stringForKey("curr");
        response->latestVersion = result->stringForKey("latest");
        response->isLatest = result->numberForKey("isLatest").value_or(0) != 0;
        response->verDescription = result->stringForKey("description");
        response->otaProgress = result->integerOfNumberForKey("ota_progress").value_or(0);
        response->ota_status = result->stringForKey("ota_status");
    }
    return response;
}

Value QZDeviceUpgradeRequest::jsonObject() const { return didAndPid(did, pid); }

Value QZSetDeviceShowModeRequest::jsonObject() const {
    Value params = Value::dictionary();
    if (did) params.set("did", Value(*did));
    // The mode is sent even when it is 0, the field's default.
    params.set("show_mode", Value(showMode));
    return params;
}

Value QZReportGpsRequest::jsonObject() const {
    Value params = Value::dictionary();
    if (did) params.set("did", Value(*did));
    // The coordinates go out unconditionally, so a request whose position was left unset reports
    // 0, 0. Address texts that are absent or empty are omitted instead.
    params.set("lng", Value(longitude));
    params.set("lat", Value(latitude));
    auto addText = [&](const char* key, const std::optional<std::string>& text) {
        if (text && !text->empty()) params.set(key, Value(*text));
    };
    addText("adminArea", adminArea);
    addText("countryCode", countryCode);
    addText("locality", locality);
    addText("thoroughfare", thoroughfare);
    addText("language", language);
    addText("subLocality", subLocality);
    return params;
}

QZBaseRequest::ResponseFactory QZReportGpsRequest::responseClass() const {
    return [](const QZSafeDictionary& reply) -> std::shared_ptr<QZBaseResponse> {
        return QZReportGpsResponse::responseWithJSONObject(reply);
    };
}

std::shared_ptr<QZReportGpsResponse> QZReportGpsResponse::responseWithJSONObject(const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZReportGpsResponse>();
    response->readCodeAndMessage(reply);
    // This ret comes from inside the result dictionary and is separate from the reply's own code;
    // it is 0 when either the dictionary or the key is missing.
    if (auto result = reply.dictionaryForKey(kResultKey)) response->ret = result->integerOfNumberForKey("ret").value_or(0);
    return response;
}

Value QZDeviceBatchDeleteRequest::jsonObject() const {
    Value params = Value::dictionary();
    // An absent list leaves the parameters empty, whereas a list without entries is still sent as
    // "devList".
    if (devList) params.set("devList", Value(*devList));
    return params;
}
