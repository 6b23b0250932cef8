// The analytics server: form posts of event packages, network-request records and
// crash reports, answered with a "status".
#include "cloud-sim/Http.h"
#include "cloud-sim/SimulatorImpl.h"

namespace cloudsim {

namespace {

struct FormPath {
    const char* path;
    std::vector<const char*> required;
    std::vector<const char*> jsonFields;  // fields that carry JSON text
};

// The table is built on the first call and is not changed after that, so serveAnalytics can keep a
// pointer to one of its rows while requests run in parallel.
const std::vector<FormPath>& formPaths() {
    static const std::vector<FormPath> paths{
        {"/zostats", {"stat_value", "app_id", "app_key", "device_id", "version"}, {"stat_value"}},
        {"/realtime_network", {"app_id", "app_key", "device_uuid"}, {"net_value"}},
        {"/zocrash", {"app_id", "app_key", "device_uuid"}, {}},
    };
    return paths;
}

Json statusReply(const std::string& status, const std::string& reason) {
    return Json{{"status", status}, {"reason", reason}};
}

}  // namespace

Reply Simulator::Impl::serveAnalytics(const httplib::Request& req, Json& entry) {
    const FormPath* target = nullptr;
    for (const auto& candidate : formPaths()) {
        if (req.path == candidate.path) target = &candidate;
    }
    if (!target) {
        entry["outcome"] = "unknown path";
        return Reply::ofText("<html><body>not found</body></html>", 404, "text/html");
    }
    if (req.method != "POST") {
        entry["outcome"] = "method not allowed";
        return Reply::ofText("<html><body>method not allowed</body></html>", 405, "text/html");
    }
    FormFields form = parseForm(req.body);
    Json fields = Json::object();
    // The app_key is masked before the fields reach the log entry or analyticsForms. The checks
    // further down read the real value from form, not from this copy.
    for (const auto& [key, value] : form) fields[key] = key == "app_key" ? "(set)" : value;
    for (const char* name : target->jsonFields) {
        if (fields.contains(name)) {
            // Parsing runs with exceptions off, so bad JSON comes back as discarded and the field
            // keeps its text: {"a":1} becomes an object, while {"a" stays a string.
            Json parsed = Json::parse(fields[name].get<std::string>(), nullptr, false);
            if (!parsed.is_discarded()) fields[name] = parsed;
        }
    }
    entry["form"] = fields;
    auto refuse = [&](const std::string& reason) {
        entry["outcome"] = reason;
        return Reply::ofJson(statusReply("error", reason));
    };
    // The refusals start after entry["form"] is set, so a refused form still shows up in the log
    // entry.
    if (form.empty()) return refuse("empty form");
    for (const char* name : target->required) {
        if (!fieldValue(form, name)) return refuse(std::string("missing field ") + name);
    }
    const auto& spec = scenario.analytics;
    // An empty appId or appKey in the scenario turns off that half of the check. With both set,
    // one mismatch is enough to refuse.
    if ((!spec.appId.empty() && fieldValue(form, "app_id") != spec.appId) ||
        (!spec.appKey.empty() && fieldValue(form, "app_key") != spec.appKey)) {
        return refuse("unknown application");
    }
    {
        // Only accepted forms get this far, and the lock covers just the append to the shared
        // list.
        std::lock_guard lock(mutex);
        analyticsForms.push_back({{"path", req.path}, {"form", fields}});
    }
    entry["outcome"] = "ok";
    Json reply{{"status", "ok"}};
    if (req.path == std::string("/realtime_network") && !spec.realtimeNetworkData.empty()) {
        reply["data"] = spec.realtimeNetworkData;
    }
    return Reply::ofJson(reply);
}

}  // namespace cloudsim
