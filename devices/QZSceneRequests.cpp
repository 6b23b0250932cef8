/*
 * Turns scene requests into parameter values for the cloud, and scene replies into typed records.
 * A request's jsonObject() builds a dictionary and leaves out the optional fields that are unset.
 * A response is created first, takes the reply's code and message, and only then looks at the
 * value under kResultKey, so a failed or oddly shaped reply still yields an object with its code
 * and default fields. QZDataSceneNew serves both directions: the list replies are parsed into it,
 * and the edit request writes it back.
 */
#include "devices/QZSceneRequests.h"

#include "devices/QZDeviceJSONValues.h"

using platform::Value;
using Kind = QZSafeDictionary::Kind;

namespace {

using device_json::textList;

// Elements that are not texts are dropped. The result always holds a value, so an empty list gives
// an empty vector and not an unset one.
std::optional<std::vector<std::string>> textsOf(const platform::List& list) {
    std::vector<std::string> out;
    for (const auto& v : list) {
        if (const auto* s = v.asString()) out.push_back(*s);
    }
    return out;
}

}  // namespace

std::shared_ptr<QZDataSceneNew> QZDataSceneNew::dataWithJSONObject(const Value& object) {
    auto scene = std::make_shared<QZDataSceneNew>();
    if (!object.isDictionary()) return scene;
    QZSafeDictionary d;
    d.setObjectsInDictionary(object);
    // A missing number reads as 0, so afterwards it cannot be told from a 0 that the cloud sent.
    scene->us_id = d.integerOfNumberForKey("us_id").value_or(0);
    scene->status = d.integerOfNumberForKey("status").value_or(0);
    scene->home_id = d.stringForKey("home_id");
    scene->uid = d.stringForKey("uid");
    scene->name = d.stringForKey("name");
    scene->st_id = d.stringForKey("st_id");
    scene->identify = d.stringForKey("identify");
    scene->did = d.stringForKey("did");
    // authed stays unset without an array under the key; an array without texts sets it to an
    // empty vector, which jsonObject() writes back as an empty list.
    if (const auto* authed = d.arrayForKey("authed")) scene->authed = textsOf(*authed);
    scene->setting = d.dictionaryForKey("setting");
    return scene;
}

Value QZDataSceneNew::jsonObject() const {
    Value out = Value::dictionary();
    // us_id and status are plain integers with no unset state, so they are written even when 0,
    // unlike the optional fields.
    out.set("us_id", Value(us_id));
    if (home_id) out.set("home_id", Value(*home_id));
    if (uid) out.set("uid", Value(*uid));
    if (name) out.set("name", Value(*name));
    if (st_id) out.set("st_id", Value(*st_id));
    if (identify) out.set("identify", Value(*identify));
    if (authed) out.set("authed", textList(*authed));
    if (did) out.set("did", Value(*did));
    if (setting) out.set("setting", setting->asValue());
    out.set("status", Value(status));
    return out;
}

Value QZGetDeviceSceneNewRequest::jsonObject() const {
    Value params = Value::dictionary();
    if (identify) params.set("identify", Value(*identify));
    if (did) params.set("did", Value(*did));
    return params;
}

std::shared_ptr<QZGetDeviceSceneNewResponse> QZGetDeviceSceneNewResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZGetDeviceSceneNewResponse>();
    response->readCodeAndMessage(reply);
    if (auto result = reply.dictionaryForKey(kResultKey)) {
        // scenes is set only when the result is a dictionary: unset means there was no such
        // result, empty means it held no scenes. The dictionary's keys are not kept.
        std::vector<std::shared_ptr<QZDataSceneNew>> scenes;
        for (const auto& [key, value] : result->values()) {
            // Entries that are not scenes are skipped.
            if (value.isDictionary()) scenes.push_back(QZDataSceneNew::dataWithJSONObject(value));
        }
        response->scenes = std::move(scenes);
    }
    return response;
}

Value QZGetDeviceSceneNewGroupRequest::jsonObject() const {
    Value params = Value::dictionary();
    if (identify) params.set("identify", Value(*identify));
    if (did) params.set("did", Value(*did));
    // 0 is the default and stands for not asked, so the key is then left out.
    if (incGrp != 0) params.set("inc_grp", Value(incGrp));
    return params;
}

std::shared_ptr<QZGetDeviceSceneNewGroupResponse> QZGetDeviceSceneNewGroupResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZGetDeviceSceneNewGroupResponse>();
    response->readCodeAndMessage(reply);
    auto result = reply.dictionaryForKey(kResultKey);
    if (!result) return response;
    auto& groups = response->scenesGroup;
    for (const auto& [key, value] : result->values()) {
        const auto* list = value.asList();
        if (!list) continue;
        std::vector<std::shared_ptr<QZDataSceneNew>> plain, virtualScenes;
        for (const auto& element : *list) {
            if (!element.isDictionary()) continue;
            auto scene = QZDataSceneNew::dataWithJSONObject(element);
            // The search is case-sensitive and matches anywhere in the text. A scene without an
            // identify counts as plain.
            if (scene->identify && scene->identify->find("virtual") != std::string::npos) {
                virtualScenes.push_back(std::move(scene));
            } else {
                plain.push_back(std::move(scene));
            }
        }
        // Empty lists are not added, so a group gives zero, one or two entries. With group A
        // (plain a, virtual v) and then B (plain b, virtual w), the lists go from [a][v] to
        // [b][a][v][w].
        if (!virtualScenes.empty()) groups.push_back(std::move(virtualScenes));
        if (!plain.empty()) groups.insert(groups.begin(), std::move(plain));
    }
    return response;
}

// Without a scene the result is a null value, not an empty dictionary.
Value QZEditDeviceSceneNewRequest::jsonObject() const { return scene ? scene->jsonObject() : Value(); }

std::shared_ptr<QZEditDeviceSceneNewResponse> QZEditDeviceSceneNewResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZEditDeviceSceneNewResponse>();
    response->readCodeAndMessage(reply);
    if (auto result = reply.dictionaryForKey(kResultKey)) {
        // hasUsId tells an id of 0 from a missing one, since usId is 0 in both cases.
        if (auto id = result->integerOfNumberForKey("us_id")) {
            response->hasUsId = true;
            response->usId = *id;
        }
        response->status = result->integerOfNumberForKey("status").value_or(0);
    }
    return response;
}

Value QZDeleteDeviceSceneNewRequest::jsonObject() const {
    Value params = Value::dictionary();
    if (us_id != 0) params.set("us_id", Value(us_id));
    return params;
}

std::shared_ptr<QZDeleteDeviceSceneNewResponse> QZDeleteDeviceSceneNewResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZDeleteDeviceSceneNewResponse>();
    response->readCodeAndMessage(reply);
    // Only a value of the Number kind counts: 0 gives false and any other number, such as 1 or -1,
    // gives true. A missing result or one of another kind leaves false.
    if (auto n = reply.objectForKey(kResultKey, Kind::Number)) response->result = n->asDoubleOrBool().value_or(0) != 0;
    return response;
}

Value QZGetDeviceSceneRequest::jsonObject() const {
    Value params = Value::dictionary();
    if (identify) params.set("identify", Value(*identify));
    return params;
}

std::shared_ptr<QZGetDeviceSceneResponse> QZGetDeviceSceneResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZGetDeviceSceneResponse>();
    response->readCodeAndMessage(reply);
    if (auto r = reply.dictionaryForKey(kResultKey)) {
        response->us_id = r->integerOfNumberForKey("us_id").value_or(0);
        response->home_id = r->stringForKey("home_id");
        response->uid = r->stringForKey("uid");
        response->name = r->stringForKey("name");
        response->st_id = r->stringForKey("st_id");
        response->identify = r->stringForKey("identify");
        // Here authed is read as one text, whereas QZDataSceneNew reads it as a list of texts.
        response->authed = r->stringForKey("authed");
        response->setting = r->dictionaryForKey("setting");
    }
    return response;
}

std::optional<std::string> QZSetDeviceSceneRequest::missingParameter() const {
    // The order matters to the caller: with both missing, "st_id" is the one reported. An empty
    // text passes, because only an unset one is missing.
    if (!st_id) return std::string("st_id");
    if (!setting || setting->isNull()) return std::string("setting");
    return std::nullopt;
}

Value QZSetDeviceSceneRequest::jsonObject() const {
    // Refused rather than sent with an empty type or setting.
    if (missingParameter()) return Value();
    Value params = Value::dictionary();
    if (identify) params.set("identify", Value(*identify));
    if (name) params.set("name", Value(*name));
    if (authed) params.set("authed", textList(*authed));
    // st_id and setting are dereferenced without a test of their own; the missingParameter() check
    // above guarantees that both are set.
    params.set("st_id", Value(*st_id));
    params.set("setting", *setting);
    return params;
}

std::shared_ptr<QZSetDeviceSceneResponse> QZSetDeviceSceneResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZSetDeviceSceneResponse>();
    response->readCodeAndMessage(reply);
    if (auto r = reply.dictionaryForKey(kResultKey)) response->us_id = r->integerOfNumberForKey("us_id").value_or(0);
    return response;
}
