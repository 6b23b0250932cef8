#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/QZBaseRequest.h"
#include "cloud/QZBaseResponse.h"
#include "cloud/QZDataBase.h"
#include "cloud/QZSafeDictionary.h"

// Scenes: typed, named rules the cloud keeps for the user's home. Device power
// timers are scenes of type "8" whose setting holds two crontab texts.
class QZDataSceneNew : public QZDataBase {
public:
    static constexpr const char* kTimerSceneType = "8";

    // Always a record; a value of another type leaves its field unset.
    static std::shared_ptr<QZDataSceneNew> dataWithJSONObject(const platform::Value& object);
    // The keys of the fields that are set.
    platform::Value jsonObject() const override;

    std::int64_t us_id = 0;
    std::optional<std::string> home_id;
    std::optional<std::string> uid;
    std::optional<std::string> name;
    std::optional<std::string> st_id;
    std::optional<std::string> identify;
    std::optional<std::vector<std::string>> authed;
    std::optional<std::string> did;
    std::optional<QZSafeDictionary> setting;
    std::int64_t status = 0;
};

class QZGetDeviceSceneNewRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/scene/list";
    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;
    std::optional<std::string> identify;
    std::optional<std::string> did;
};

class QZGetDeviceSceneNewResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZGetDeviceSceneNewResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    std::optional<std::vector<std::shared_ptr<QZDataSceneNew>>> scenes;
};

class QZGetDeviceSceneNewGroupRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/scene/grouplist";
    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;
    std::optional<std::string> identify;
    std::optional<std::string> did;
    std::int64_t incGrp = 0;
};

// Groups of scenes: each group's plain scenes and its virtual scenes (an
// identify that contains "virtual") as separate lists; all plain lists first
// (the last group's at the front), then the virtual lists in group order.
class QZGetDeviceSceneNewGroupResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZGetDeviceSceneNewGroupResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    std::vector<std::vector<std::shared_ptr<QZDataSceneNew>>> scenesGroup;
};

class QZEditDeviceSceneNewRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/scene/edit";
    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;
    std::shared_ptr<QZDataSceneNew> scene;
};

class QZEditDeviceSceneNewResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZEditDeviceSceneNewResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    // Whether the reply's result carried the scene id.
    bool hasUsId = false;
    std::int64_t usId = 0;
    std::int64_t status = 0;
};

class QZDeleteDeviceSceneNewRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/scene/delete";
    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;
    std::int64_t us_id = 0;
};

class QZDeleteDeviceSceneNewResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZDeleteDeviceSceneNewResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    bool result = false;
};

class QZGetDeviceSceneRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/scene/idfy_get";
    std::optional<std::string> api() const override { return std::string(kApi); }
    platform::Value jsonObject() const override;
    std::optional<std::string> identify;
};

class QZGetDeviceSceneResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZGetDeviceSceneResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    std::int64_t us_id = 0;
    std::optional<std::string> home_id, uid, name, st_id, identify, authed;
    std::optional<QZSafeDictionary> setting;
};

class QZSetDeviceSceneRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/scene/idfy_edit";
    std::optional<std::string> api() const override { return std::string(kApi); }
    // Null (nothing to send) while "st_id" or "setting" is missing: the cloud
    // needs both.
    platform::Value jsonObject() const override;
    // The first required parameter that is missing, if any.
    std::optional<std::string> missingParameter() const override;
    std::optional<std::string> identify, name, st_id;
    std::optional<std::vector<std::string>> authed;
    std::optional<platform::Value> setting;
};

class QZSetDeviceSceneResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZSetDeviceSceneResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    std::int64_t us_id = 0;
};
