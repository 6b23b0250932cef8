// The IoT cloud's device services: binding and unbinding, information
// updates (rename, bind without the poll, delete), firmware version and
// upgrade, show mode, location reports, sub-devices, scenes that hold power
// timers, sharing and property subscriptions. Everything they change lives
// in the scenario's state, so the next request sees it.
#include <algorithm>

#include "cloud-sim/SimulatorImpl.h"

namespace cloudsim {

namespace {

// The names cloudDeviceService answers. A name added here needs its own branch there, as whatever
// no branch catches ends up in the unsubscribe code at the end.
const char* const kDeviceServiceApis[] = {
    "/home/mdata",          "/home/checkversion",          "/home/devupgrade",
    "/device/set_show_mode", "/location/set",              "/user/del_owner_device_batch",
    "/home/binddevice",     "/home/unbind",                "/home/sub_device_list",
    "/scene/list",          "/scene/grouplist",            "/scene/edit",
    "/scene/delete",        "/scene/idfy_get",             "/scene/idfy_edit",
    "/share/share_request", "/share/share_request_batch",  "/share/create_share_sns",
    "/share/cancel",        "/share/get_share_user",       "/share/device_share_list",
    "/zopush/eventsub",     "/zopush/eventunsub"};

// A null result leaves the "result" key out altogether; other values, such as 1 or an empty
// object, are passed on as they are.
Json ok(Json result) {
    Json reply{{"code", codes::kOk}, {"message", "ok"}};
    if (!result.is_null()) reply["result"] = std::move(result);
    return reply;
}

// Reads a field as text whether the client sent a string or an integer, so 123 and "123" name the
// same device or user. A missing field, another type or a non-object gives an empty string, which
// callers treat as not given.
std::string text(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return it->dump();
    return {};
}

// Takes numbers and numeric strings alike. std::stoll throws on text without leading digits and on
// overflow, and both cases end in the fallback.
std::int64_t integer(const Json& object, const char* key, std::int64_t fallback = 0) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (it->is_number()) return it->get<std::int64_t>();
    if (it->is_string()) {
        try {
            return std::stoll(it->get<std::string>());
        } catch (...) {
            return fallback;
        }
    }
    return fallback;
}

// Elements that are neither strings nor integers are skipped, and anything but an array gives an
// empty list.
std::vector<std::string> texts(const Json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& v : value) {
        if (v.is_string()) out.push_back(v.get<std::string>());
        else if (v.is_number_integer()) out.push_back(v.dump());
    }
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool Simulator::Impl::isDeviceServiceApi(const std::string& api) {
    return std::find(std::begin(kDeviceServiceApis), std::end(kDeviceServiceApis), api) !=
           std::end(kDeviceServiceApis);
}

// Dispatches by a chain of comparisons in which each branch returns its own reply. The account is
// the caller, and all rights are judged by its user id. Devices, scenes and subscriptions are
// changed in place, and no lock is taken here, while the control listener changes devices under
// mutex.
Json Simulator::Impl::cloudDeviceService(AccountState& account, const std::string& api, const Json& params) {
    const std::string& user = account.spec.userId;
    // Handled ahead of the rest because its parameters are a list, which the object check further
    // down would refuse.
    if (api == "/home/mdata") {
        if (!params.is_array()) return cloudError(codes::kBadParams, "a list of commands is expected");
        Json acts = Json::array();
        for (const auto& command : params) {
            const std::string type = text(command, "type");
            const Json param = command.value("param", Json::object());
            DeviceState* device = findDevice(text(param, "did"));
            // Each command gets a result of its own, and a refused one does not stop those after
            // it: 1 done, -1 wrong token, -2 not the caller's device, -3 unknown type, -6 no such
            // device. The initial -2 stays when an ownership test below fails.
            std::int64_t ret = -2;
            if (!device) {
                ret = -6;
            } else if (type == "modDevice") {
                if (device->spec.owner == user) {
                    const std::string name = text(param, "name");
                    // An empty or missing name keeps the old one, and the command still counts as
                    // done.
                    if (!name.empty()) device->spec.name = name;
                    ret = 1;
                } else if (device->spec.owner.empty()) {
                    // A bind without the poll: the device's own token must come with it.
                    if (!device->spec.token.empty() && !equalsIgnoringCase(device->spec.token, text(param, "token"))) {
                        ret = -1;
                    } else {
                        // Reached with a matching token, compared without regard to case, or for a
                        // device that has no token in its spec.
                        device->spec.owner = user;
                        ret = 1;
                    }
                }
            } else if (type == "delDevice") {
                if (device->spec.owner == user) {
                    device->spec.owner.clear();
                    // Shares hang on the owner's right to give them, so they go together with the
                    // ownership.
                    device->spec.sharedWith.clear();
                    ret = 1;
                }
            } else {
                ret = -3;
            }
            // The id is echoed as sent, so the client can match results to commands; a command
            // without one gets 0.
            acts.push_back(Json{{"id", command.value("id", Json(0))}, {"ret", ret}});
        }
        return ok(Json{{"lastModify", static_cast<std::int64_t>(now())}, {"acts", acts}});
    }

    if (!params.is_object()) return cloudError(codes::kBadParams, "parameters must be an object");
    const std::string did = text(params, "did");
    // May be null, and many APIs work without a did. Both flags below are false for a missing
    // device, so a branch that has tested visible or owned may use the pointer.
    DeviceState* device = findDevice(did);
    const bool visible = device && visibleTo(*device, user);
    const bool owned = device && device->spec.owner == user;

    // The client repeats this call until ret is 1. A device that is already the caller's answers 1
    // at once, one owned by somebody else answers 0 for good, and a free one counts the polls.
    if (api == "/home/binddevice") {
        if (!device) return cloudError(codes::kNotFound, "device not found");
        if (owned) return ok(Json{{"ret", 1}});
        if (!device->spec.owner.empty()) return ok(Json{{"ret", 0}});
        // A wrong token returns before the counter is raised, so such calls do not bring the
        // binding closer.
        if (!device->spec.token.empty() && !equalsIgnoringCase(device->spec.token, text(params, "token")))
            return ok(Json{{"ret", 0}});
        ++device->bindPolls;
        // With bindAfterPolls at 3 and a count of 0, the first two polls answer 0 and the third
        // one binds. A value of 0 means that polling does not bind the device at all.
        if (device->spec.bindAfterPolls > 0 && device->bindPolls >= device->spec.bindAfterPolls) {
            device->spec.owner = user;
            return ok(Json{{"ret", 1}});
        }
        return ok(Json{{"ret", 0}});
    }
    if (api == "/home/unbind") {
        if (!owned) return ok(Json{{"ret", 0}});
        device->spec.owner.clear();
        device->spec.sharedWith.clear();
        // The count starts over, so binding again takes the full number of polls.
        device->bindPolls = 0;
        return ok(Json{{"ret", 1}});
    }
    if (api == "/home/checkversion") {
        if (!visible) return cloudError(codes::kNotFound, "device not found");
        const std::string current = text(device->spec.extra, "fw_version");
        std::string latest = text(device->spec.extra, "latest_version");
        // Without a latest_version the current one stands in, which makes isLatest true.
        if (latest.empty()) latest = current;
        return ok(Json{{"updating", device->firmwareState == "upgrading"},
                       {"curr", current},
                       {"latest", latest},
                       {"isLatest", latest == current},
                       {"description", ""},
                       {"ota_progress", 0},
                       {"ota_status", device->firmwareState.empty() ? "idle" : device->firmwareState}});
    }
    if (api == "/home/devupgrade") {
        if (!owned) return cloudError(codes::kNotFound, "device not found");
        // From here on /home/checkversion reports updating as true and ota_status as "upgrading".
        device->firmwareState = "upgrading";
        return ok(Json{{"ret", 1}});
    }
    if (api == "/device/set_show_mode") {
        if (!visible) return cloudError(codes::kNotFound, "device not found");
        if (!params.contains("show_mode") || !params["show_mode"].is_number())
            return cloudError(codes::kBadParams, "show_mode is required");
        // Visibility is enough here, ownership is not asked for. The value goes into the device's
        // record as sent, whatever number it is.
        device->spec.record["show_mode"] = params["show_mode"];
        return ok(Json(1));
    }
    if (api == "/location/set") {
        if (!visible) return ok(Json{{"ret", 0}});
        if (!params.contains("lng") || !params.contains("lat"))
            return cloudError(codes::kBadParams, "lng and lat are required");
        // The whole parameter object is kept and replaces the last report, so extra fields sent
        // with lng and lat are stored too.
        device->location = params;
        return ok(Json{{"ret", 1}});
    }
    if (api == "/user/del_owner_device_batch") {
        std::int64_t removed = 0;
        for (const auto& entry : params.value("devList", Json::array())) {
            // An entry may be an object with a did or the bare did as a string. Entries that are
            // unknown or not owned by the caller are passed over, and only the count in the reply
            // shows it.
            std::string id = entry.is_object() ? text(entry, "did") : (entry.is_string() ? entry.get<std::string>() : "");
            DeviceState* d = findDevice(id);
            if (d && d->spec.owner == user) {
                d->spec.owner.clear();
                d->spec.sharedWith.clear();
                ++removed;
            }
        }
        return ok(Json{{"removed", removed}});
    }
    if (api == "/home/sub_device_list") {
        const std::vector<std::string> parents = texts(params.value("dids", Json::array()));
        Json list = Json::array();
        for (const auto& d : devices) {
            // Devices without a parent are left out first, so an empty id in the request cannot
            // match them.
            if (!visibleTo(d, user) || d.spec.parentId.empty()) continue;
            if (std::any_of(parents.begin(), parents.end(),
                            [&](const std::string& p) { return equalsIgnoringCase(p, d.spec.parentId); }))
                list.push_back(deviceEntry(d, user));
        }
        return ok(Json{{"list", list}});
    }

    // ---- scenes ------------------------------------------------------------------
    auto sceneOfUser = [&](std::int64_t id) -> Json* {
        auto it = scenes.find(id);
        if (it == scenes.end() || text(it->second, "uid") != user) return nullptr;
        return &it->second;
    };
    // The filter shared by the two list calls. An empty identify or did does not restrict; when
    // both are given, a scene has to satisfy both.
    auto matches = [&](const Json& scene) {
        if (text(scene, "uid") != user) return false;
        const std::string identify = text(params, "identify");
        if (!identify.empty() && text(scene, "identify") != identify) return false;
        if (!did.empty() && !contains(texts(scene.value("authed", Json::array())), did)) return false;
        return true;
    };
    if (api == "/scene/list") {
        // The reply is an object keyed by scene id as text, so no scenes means {} and not an empty
        // list.
        Json result = Json::object();
        for (const auto& [id, scene] : scenes) {
            if (matches(scene)) result[std::to_string(id)] = scene;
        }
        return ok(result);
    }
    if (api == "/scene/grouplist") {
        // One group per authorised device.
        Json result = Json::object();
        for (const auto& [id, scene] : scenes) {
            if (!matches(scene)) continue;
            const auto authed = texts(scene.value("authed", Json::array()));
            // A scene goes into one group only, that of its first authorised device: with authed
            // ["a", "b"] it is found under "a". Scenes without any are gathered under "none".
            const std::string key = authed.empty() ? "none" : authed.front();
            if (!result.contains(key)) result[key] = Json::array();
            result[key].push_back(scene);
        }
        return ok(result);
    }
    if (api == "/scene/edit") {
        if (text(params, "st_id").empty() || !params.contains("setting") || !params["setting"].is_object())
            return cloudError(codes::kBadParams, "st_id and setting are required");
        // Every device named must be visible to the caller before anything is stored; one unknown
        // id refuses the whole edit.
        for (const auto& authedDid : texts(params.value("authed", Json::array()))) {
            DeviceState* d = findDevice(authedDid);
            if (!d || !visibleTo(*d, user)) return cloudError(codes::kNotFound, "device not found");
        }
        // An absent us_id, or 0, asks for a new scene and takes the next number. Any other value
        // must name a scene of the caller.
        std::int64_t id = integer(params, "us_id");
        if (id != 0 && !sceneOfUser(id)) return cloudError(codes::kNotFound, "scene not found");
        if (id == 0) id = nextSceneId++;
        // The stored scene is replaced by the request, so fields not sent again are lost. us_id,
        // uid and status are written after the copy, which keeps a client from choosing another
        // owner through its own parameters.
        Json scene = params;
        scene.erase("accessKey");
        scene["us_id"] = id;
        scene["uid"] = user;
        scene["status"] = 0;
        scenes[id] = scene;
        return ok(Json{{"us_id", id}, {"status", 0}});
    }
    if (api == "/scene/delete") {
        const std::int64_t id = integer(params, "us_id");
        if (!sceneOfUser(id)) return cloudError(codes::kNotFound, "scene not found");
        scenes.erase(id);
        return ok(Json(1));
    }
    if (api == "/scene/idfy_get") {
        for (const auto& [id, scene] : scenes) {
            if (text(scene, "uid") == user && text(scene, "identify") == text(params, "identify")) {
                // Works on a copy because authed changes its shape for this reply, from a list to
                // the first device id as plain text; the stored scene keeps the list.
                Json out = scene;
                const auto authed = texts(scene.value("authed", Json::array()));
                out["authed"] = authed.empty() ? "" : authed.front();
                return ok(out);
            }
        }
        return ok(Json::object());
    }
    if (api == "/scene/idfy_edit") {
        if (text(params, "st_id").empty() || !params.contains("setting"))
            return cloudError(codes::kBadParams, "st_id and setting are required");
        const std::string identify = text(params, "identify");
        // The identify text takes the place of us_id here: a scene of this user with the same one
        // is overwritten under its old id. If 0 is left after the loop, none was found and a new
        // number is drawn.
        std::int64_t id = 0;
        for (const auto& [sid, scene] : scenes) {
            if (text(scene, "uid") == user && text(scene, "identify") == identify) id = sid;
        }
        if (id == 0) id = nextSceneId++;
        Json scene = params;
        scene.erase("accessKey");
        scene["us_id"] = id;
        scene["uid"] = user;
        scenes[id] = scene;
        return ok(Json{{"us_id", id}});
    }

    // ---- sharing -----------------------------------------------------------------
    auto shareWith = [&](DeviceState* d, const std::string& receiver) -> int {
        if (!d || d->spec.owner != user) return codes::kNotFound;
        if (receiver.empty() || receiver == user || !accounts.count(receiver)) return codes::kBadParams;
        if (!contains(d->spec.sharedWith, receiver)) d->spec.sharedWith.push_back(receiver);
        return codes::kOk;
    };
    // An id without an account still gets an entry, only without nickname and icon. The sharetime
    // is the time of this reply.
    auto userEntry = [&](const std::string& id) {
        Json entry{{"userid", userIdValue(id)}, {"sharetime", static_cast<std::int64_t>(now())}, {"status", 1}};
        auto it = accounts.find(id);
        if (it != accounts.end()) {
            entry["nickname"] = it->second.spec.nickname;
            if (!it->second.spec.icon.empty()) entry["icon"] = it->second.spec.icon;
        }
        return entry;
    };
    if (api == "/share/share_request") {
        if (text(params, "command").empty() || text(params, "userid").empty())
            return cloudError(codes::kBadParams, "command and userid are required");
        const int code = shareWith(device, text(params, "userid"));
        if (code != codes::kOk) return cloudError(code, "cannot share");
        return ok(Json("ok"));
    }
    if (api == "/share/share_request_batch") {
        const auto receivers = texts(params.value("receiver", Json()));
        if (receivers.empty()) return cloudError(codes::kBadParams, "receiver is required");
        // Goes through the devices one by one and stops at the first refusal; shares already made
        // by then stay. An empty didList changes nothing and is answered with ok.
        for (const auto& id : texts(params.value("didList", Json::array()))) {
            for (const auto& receiver : receivers) {
                const int code = shareWith(findDevice(id), receiver);
                if (code != codes::kOk) return cloudError(code, "cannot share");
            }
        }
        return ok(Json("ok"));
    }
    if (api == "/share/create_share_sns") {
        // The running number makes each key differ from those handed out before it.
        return ok(Json{{"share_key", "sk" + std::to_string(nextShareKey++)}});
    }
    if (api == "/share/cancel") {
        // This is the receiver's side of sharing: callers take themselves off the list. Anyone not
        // on it, the owner included unless listed, gets -2.
        if (!device || !contains(device->spec.sharedWith, user)) return ok(Json{{"ret", -2}});
        std::erase(device->spec.sharedWith, user);
        return ok(Json{{"ret", 0}});
    }
    if (api == "/share/get_share_user") {
        // pid only has to be present; its value is not looked at.
        if (!params.contains("pid")) return cloudError(codes::kBadParams, "pid is required");
        if (!owned) return cloudError(codes::kNotFound, "device not found");
        Json list = Json::array();
        for (const auto& id : device->spec.sharedWith) list.push_back(userEntry(id));
        return ok(Json{{"list", list}});
    }
    if (api == "/share/device_share_list") {
        Json list = Json::object();
        for (const auto& d : devices) {
            // Lists the caller's own devices that are shared with somebody; the reply is keyed by
            // did.
            if (d.spec.owner != user || d.spec.sharedWith.empty()) continue;
            Json users = Json::array();
            for (const auto& id : d.spec.sharedWith) users.push_back(userEntry(id));
            list[d.spec.did] = users;
        }
        return ok(Json{{"list", list}});
    }

    // ---- property subscriptions --------------------------------------------------
    if (api == "/zopush/eventsub") {
        // A refusal is a normal reply with ret false, not an error code.
        if (!visible || text(params, "pushid").empty()) return ok(Json{{"ret", false}});
        Json record{{"did", device->spec.did},
                    {"pid", params.value("pid", Json(0))},
                    {"pushid", text(params, "pushid")},
                    {"method", params.value("method", Json::array())},
                    {"expire", params.value("expire", Json(60))}};
        // There is one record per user and device, so subscribing again replaces the former
        // pushid, methods and expiry.
        subscriptions[user][device->spec.did] = record;
        return ok(Json{{"ret", true}});
    }
    // "/zopush/eventunsub"
    auto& mine = subscriptions[user];
    // An unknown device is mapped to end(), which keeps the null pointer from being followed and
    // gives the same answer as a missing subscription.
    auto found = device ? mine.find(device->spec.did) : mine.end();
    if (found == mine.end()) return ok(Json{{"ret", false}});
    mine.erase(found);
    return ok(Json{{"ret", true}});
}

}  // namespace cloudsim
