// The control listener: plain HTTP on 127.0.0.1, for changing faults and device
// state and reading the recorded requests while the simulator runs.
#include "cloud-sim/SimulatorImpl.h"

namespace cloudsim {

namespace {

// Every reply of this listener goes through here: indented JSON with a closing newline, so it
// reads well in a terminal.
void sendJson(httplib::Response& res, const Json& json, int status = 200) {
    res.status = status;
    res.set_content(json.dump(2) + "\n", "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJson(res, Json{{"error", message}}, status);
}

// Nothing is returned only after a 400 has been written to the response, so a caller just returns.
// An empty body counts as {}, which lets a request without a body pass this step and meet the
// route's own checks.
std::optional<Json> bodyJson(const httplib::Request& req, httplib::Response& res) {
    // The last argument turns parse exceptions off; malformed text comes back as a discarded
    // value, which the next check catches.
    Json json = Json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (json.is_discarded()) {
        sendError(res, 400, "the body is not JSON");
        return std::nullopt;
    }
    return json;
}

}  // namespace

// Registers the routes on the control server. The handlers capture this, so the Impl must outlive
// the serving of requests. Those that reach into log, accounts, devices, thirdApi or files
// directly hold mutex until their reply is built; input checks come before the lock where they
// need no shared state.
void Simulator::Impl::setupControl() {
    httplib::Server& c = *control;

    c.Get("/__control/info", [this](const httplib::Request&, httplib::Response& res) {
        Json hosts{{"api", scenario.hosts.api},
                   {"account", scenario.hosts.account},
                   {"token", scenario.hosts.token},
                   {"stats", scenario.hosts.stats},
                   {"router", scenario.hosts.router},
                   {"web", scenario.hosts.web}};
        sendJson(res, {{"port", port},
                       {"controlPort", controlPort},
                       {"hosts", hosts},
                       {"caFile", caFile.string()},
                       {"now", now()}});
    });

    c.Get("/__control/requests", [this](const httplib::Request& req, httplib::Response& res) {
        // A query parameter that is absent arrives as an empty string, so both filters are passed
        // on in every case.
        Json list = filteredLog(req.get_param_value("service"), req.get_param_value("path"));
        if (req.has_param("since")) {
            // The comparison below is strict: since=5 keeps seq 6 and later, so a client can pass
            // the last seq it saw and get only newer entries. Text that is not a number reads as
            // 0.
            std::int64_t since = std::atoll(req.get_param_value("since").c_str());
            Json kept = Json::array();
            for (auto& item : list) {
                if (item.value("seq", std::int64_t{0}) > since) kept.push_back(std::move(item));
            }
            list = std::move(kept);
        }
        sendJson(res, list);
    });
    c.Delete("/__control/requests", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        log.clear();
        sendJson(res, {{"cleared", true}});
    });

    c.Get("/__control/faults", [this](const httplib::Request&, httplib::Response& res) {
        sendJson(res, faults.list());
    });
    c.Post("/__control/faults", [this](const httplib::Request& req, httplib::Response& res) {
        auto json = bodyJson(req, res);
        if (!json) return;
        // A single fault and a list of faults take the same path: {..} becomes [{..}].
        Json items = json->is_array() ? *json : Json::array({*json});
        // All items are parsed before the first one is added. If the third of three is refused,
        // the reply is 400 and none of them is in force.
        std::vector<Fault> parsed;
        for (const auto& item : items) {
            std::string error;
            auto fault = Fault::fromJson(item, &error);
            if (!fault) return sendError(res, 400, error);
            parsed.push_back(std::move(*fault));
        }
        // The ids come back in the order of the posted items; each one can be used in the DELETE
        // route below.
        Json ids = Json::array();
        for (auto& fault : parsed) ids.push_back(faults.add(std::move(fault)));
        sendJson(res, {{"ids", ids}});
    });
    c.Delete("/__control/faults", [this](const httplib::Request&, httplib::Response& res) {
        faults.clear();
        sendJson(res, {{"cleared", true}});
    });
    // The pattern admits digits only, so the conversion below does not meet other text, and a
    // DELETE without an id goes to the route that clears everything.
    c.Delete(R"(/__control/faults/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
        if (!faults.remove(std::atoi(req.matches[1].str().c_str()))) {
            return sendError(res, 404, "no such fault");
        }
        sendJson(res, {{"removed", true}});
    });

    c.Get("/__control/state", [this](const httplib::Request&, httplib::Response& res) {
        sendJson(res, stateJson());
    });

    // The pattern itself lists the permitted actions. A new action must be added here and also
    // given a branch below, because the else there takes whatever is not expire-service-token.
    c.Post(R"(/__control/accounts/([^/]+)/(expire-service-token|revoke-pass-token|restore-pass-token))",
           [this](const httplib::Request& req, httplib::Response& res) {
               const std::string userId = req.matches[1].str();
               const std::string action = req.matches[2].str();
               const double t = now();
               std::lock_guard lock(mutex);
               auto it = accounts.find(userId);
               if (it == accounts.end()) return sendError(res, 404, "no such account");
               if (action == "expire-service-token") {
                   // Tokens of every service id of the account are put just behind the current
                   // simulator time; they stay in the list rather than being erased.
                   for (auto& [sid, list] : it->second.tokens) {
                       for (auto& token : list) token.expiresAt = t - 1;
                   }
               } else {
                   // True for revoke-pass-token and false for restore-pass-token, the only two
                   // actions that get here.
                   it->second.passTokenRevoked = action == "revoke-pass-token";
               }
               sendJson(res, {{"done", action}});
           });

    c.Post(R"(/__control/accounts/([^/]+)/security-notice)", [this](const httplib::Request& req, httplib::Response& res) {
        auto json = bodyJson(req, res);
        if (!json) return;
        // The order of the tests matters: contains must come before the index, since indexing a
        // missing key of a mutable object would insert it.
        if (!json->is_object() || !json->contains("url") || !(*json)["url"].is_string()) {
            return sendError(res, 400, "{\"url\": \"/path\"} is expected (\"\" switches it off)");
        }
        const std::string url = (*json)["url"].get<std::string>();
        std::lock_guard lock(mutex);
        auto it = accounts.find(req.matches[1].str());
        if (it == accounts.end()) return sendError(res, 404, "no such account");
        it->second.spec.notificationUrl = url;
        // A notice gets a masked phone number if the account has none. A number already set is
        // kept, and switching the notice off leaves the number in place.
        if (!url.empty() && it->second.spec.maskedPhone.empty()) it->second.spec.maskedPhone = "138****0000";
        sendJson(res, {{"securityNotice", url}});
    });

    // Changes only the fields that are present. All type checks run before the lock and the first
    // assignment, so a refused body leaves the device as it was.
    c.Post(R"(/__control/devices/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        auto json = bodyJson(req, res);
        if (!json) return;
        if (!json->is_object()) return sendError(res, 400, "an object is expected");
        if (json->contains("online") && !(*json)["online"].is_boolean()) {
            return sendError(res, 400, "\"online\" must be true or false");
        }
        if (json->contains("provisioned") && !(*json)["provisioned"].is_boolean()) {
            return sendError(res, 400, "\"provisioned\" must be true or false");
        }
        if (json->contains("props") && !(*json)["props"].is_object()) {
            return sendError(res, 400, "\"props\" must be an object");
        }
        std::lock_guard lock(mutex);
        DeviceState* device = findDevice(req.matches[1].str());
        if (!device) return sendError(res, 404, "no such device");
        if (json->contains("online")) device->spec.online = (*json)["online"].get<bool>();
        if (json->contains("provisioned")) device->spec.provisioned = (*json)["provisioned"].get<bool>();
        if (json->contains("props")) {
            // Properties are merged key by key: those not named in the body keep their values, and
            // an empty props object changes nothing.
            for (const auto& [key, value] : (*json)["props"].items()) device->spec.props[key] = value;
        }
        sendJson(res, {{"did", device->spec.did},
                       {"online", device->spec.online},
                       {"props", device->spec.props}});
    });

    c.Post("/__control/third-api", [this](const httplib::Request& req, httplib::Response& res) {
        auto json = bodyJson(req, res);
        if (!json) return;
        if (!json->is_object()) return sendError(res, 400, "an object is expected");
        std::lock_guard lock(mutex);
        // Merged by top-level key, with a given key replaced whole. An empty body therefore
        // changes nothing and simply returns the present table.
        for (const auto& [key, value] : json->items()) thirdApi[key] = value;
        sendJson(res, thirdApi);
    });

    // The body becomes the file; "?ranges=0" serves it without byte ranges.
    c.Put(R"(/__control/files/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1].str();
        // The name comes from the request path, so it is checked before it becomes a key in files.
        if (!isSafeFileName(name)) return sendError(res, 400, "not a plain file name");
        std::lock_guard lock(mutex);
        // The first upload keeps the version a new entry starts with; every later upload of the
        // same name raises it by one, even when the content is the same.
        auto [it, added] = files.try_emplace(name);
        if (!added) ++it->second.version;
        it->second.content = req.body;
        // Set afresh by each upload: a second PUT without ranges=0 turns byte ranges on again.
        it->second.honoursRanges = req.get_param_value("ranges") != "0";
        sendJson(res, {{"name", name}, {"size", req.body.size()}, {"version", it->second.version}});
    });

    // A new token of another service (the router's by default) and its secret,
    // as the service-token step would hand them to the user.
    c.Post(R"(/__control/accounts/([^/]+)/service-token)", [this](const httplib::Request& req, httplib::Response& res) {
        // Only an absent sid selects the router's; one that is present but empty is used as it
        // stands.
        const std::string sid = req.has_param("sid") ? req.get_param_value("sid") : scenario.routerSid;
        std::lock_guard lock(mutex);
        auto it = accounts.find(req.matches[1].str());
        if (it == accounts.end()) return sendError(res, 404, "no such account");
        // The braces fix the order of evaluation, so the token is minted before the secret is
        // looked up, both under the lock.
        sendJson(res, {{"sid", sid},
                       {"serviceToken", mintServiceToken(it->second, sid)},
                       {"ssecurity", securityForSid(it->second, sid)}});
    });

    c.Post("/__control/clock", [this](const httplib::Request& req, httplib::Response& res) {
        auto json = bodyJson(req, res);
        if (!json) return;
        // contains is false for anything but an object, so arrays and plain values are refused
        // here too.
        if (!json->contains("offsetSeconds") || !(*json)["offsetSeconds"].is_number()) {
            return sendError(res, 400, "\"offsetSeconds\" (a number) is expected");
        }
        // The offset replaces the former one and does not add to it: posting 60 twice leaves 60,
        // and 0 removes the shift.
        clockOffset.store((*json)["offsetSeconds"].get<double>());
        sendJson(res, {{"now", now()}});
    });
}

}  // namespace cloudsim
