/*
 * Checks fault descriptions given as JSON, keeps the accepted ones in a mutex-guarded list and
 * picks which one a request gets. A description is parsed and range-checked by fromJson, while add
 * checks nothing and only assigns an id. For a request, take walks the list in order of addition,
 * updates the counters and returns a copy, which stays usable after the lock is released. That
 * copy can drive applyReplyFaults on the reply object, and malformJson works on the text.
 */
#include "cloud-sim/Faults.h"

namespace cloudsim {

namespace {

// Recurses so that objects and arrays keep their shape and only the leaves change: a string
// becomes a number, a boolean a string, and 5 becomes {"value": 5}. A null matches no branch and
// stays null.
void mistype(Json& value) {
    if (value.is_object()) {
        for (auto& [key, item] : value.items()) mistype(item);
    } else if (value.is_array()) {
        for (auto& item : value) mistype(item);
    } else if (value.is_string()) {
        value = 12345;
    } else if (value.is_boolean()) {
        value = "wrong";
    } else if (value.is_number()) {
        value = Json{{"value", value}};
    }
}

}  // namespace

bool Fault::matches(const std::string& s, const std::string& m, const std::string& p) const {
    if (!service.empty() && service != s) return false;
    if (!method.empty() && method != m) return false;
    if (path.empty()) return true;
    if (path.back() == '*') return p.compare(0, path.size() - 1, path, 0, path.size() - 1) == 0;
    return p == path;
}

// Optional fields at their defaults are left out, but an empty body that was set still shows.
// Since fromJson ignores id, seen and fired, a listed entry can be read back in.
Json Fault::toJson() const {
    Json json{{"id", id}, {"skip", skip}, {"count", count}, {"seen", seen}, {"fired", fired}};
    if (!service.empty()) json["service"] = service;
    if (!path.empty()) json["path"] = path;
    if (!method.empty()) json["method"] = method;
    if (delayMs) json["delayMs"] = delayMs;
    if (status) json["status"] = status;
    if (body) json["body"] = *body;
    if (!drop.empty()) json["drop"] = drop;
    if (malformedJson) json["malformedJson"] = true;
    if (wrongTypes) json["wrongTypes"] = true;
    if (!patch.empty()) json["patch"] = patch;
    if (truncate > 0) json["truncate"] = truncate;
    return json;
}

std::optional<Fault> Fault::fromJson(const Json& json, std::string* error) {
    auto fail = [&](const std::string& message) -> std::optional<Fault> {
        if (error) *error = "fault: " + message;
        return std::nullopt;
    };
    if (!json.is_object()) return fail("must be an object");
    Fault fault;
    for (const auto& [key, value] : json.items()) {
        if (key == "service" || key == "path" || key == "method" || key == "drop" ||
            key == "body") {
            if (!value.is_string()) return fail("\"" + key + "\" must be a text");
            const auto text = value.get<std::string>();
            if (key == "service") fault.service = text;
            if (key == "path") fault.path = text;
            if (key == "method") fault.method = text;
            if (key == "drop") fault.drop = text;
            if (key == "body") fault.body = text;
        } else if (key == "skip" || key == "count" || key == "delayMs" || key == "status") {
            if (!value.is_number_integer()) return fail("\"" + key + "\" must be a whole number");
            const int n = value.get<int>();
            if (key == "skip") fault.skip = n;
            if (key == "count") fault.count = n;
            if (key == "delayMs") fault.delayMs = n;
            if (key == "status") fault.status = n;
        } else if (key == "malformedJson" || key == "wrongTypes") {
            if (!value.is_boolean()) return fail("\"" + key + "\" must be true or false");
            (key == "malformedJson" ? fault.malformedJson : fault.wrongTypes) = value.get<bool>();
        } else if (key == "patch") {
            if (!value.is_array()) return fail("\"patch\" must be a list");
            for (const auto& item : value) {
                if (!item.is_object() || !item.contains("pointer") ||
                    !item["pointer"].is_string() || !item.contains("value")) {
                    return fail("a patch item needs \"pointer\" (text) and \"value\"");
                }
                // The constructor throws on a malformed pointer, such as "result" without its
                // leading slash. The result is discarded: parsing here only reports the mistake
                // early, because applyReplyFaults swallows such errors.
                try {
                    Json::json_pointer(item["pointer"].get<std::string>());
                } catch (const std::exception&) {
                    return fail("bad JSON pointer " + item["pointer"].dump());
                }
            }
            fault.patch = value;
        } else if (key == "truncate") {
            if (!value.is_number()) return fail("\"truncate\" must be a number");
            fault.truncate = value.get<double>();
        } else if (key == "id" || key == "seen" || key == "fired") {
            // Read back from a listing: ignored.
        } else {
            return fail("unknown key \"" + key + "\"");
        }
    }
    if (!fault.service.empty() && fault.service != "cloud" && fault.service != "account" &&
        fault.service != "token" && fault.service != "stats" &&
        fault.service != "router" && fault.service != "web") {
        return fail("\"service\" must be cloud, account, token, stats, router or web");
    }
    if (!fault.drop.empty() && fault.drop != "before" && fault.drop != "midBody") {
        return fail("\"drop\" must be before or midBody");
    }
    if (fault.status != 0 && (fault.status < 100 || fault.status > 599)) {
        return fail("\"status\" must be an HTTP status");
    }
    if (fault.truncate < 0 || fault.truncate >= 1) return fail("\"truncate\" must lie in [0, 1)");
    if (fault.delayMs < 0 || fault.delayMs > 600000) return fail("\"delayMs\" out of range");
    // A count of -1 means no limit in take, so it is the one negative value allowed; 0 is accepted
    // and never fires.
    if (fault.skip < 0 || fault.count < -1) return fail("\"skip\" or \"count\" out of range");
    return fault;
}

// The patch comes last so that its values keep the types they were given. It may set "code" or
// "status" too, which mistyping spares only at the top level, not inside nested values.
void applyReplyFaults(const Fault& fault, Json& reply) {
    if (fault.wrongTypes && reply.is_object()) {
        for (auto& [key, value] : reply.items()) {
            if (key != "code" && key != "status") mistype(value);
        }
    }
    for (const auto& item : fault.patch) {
        try {
            reply[Json::json_pointer(item["pointer"].get<std::string>())] = item["value"];
        } catch (const std::exception&) {
            // A pointer into a value of another shape changes nothing.
        }
    }
}

std::string malformJson(const std::string& text) { return text.substr(0, text.size() / 2); }

// Counters restart whatever the caller passed in. Ids only rise, and clear does not reset them, so
// an old id cannot remove a newer fault.
int FaultSet::add(Fault fault) {
    std::lock_guard lock(mutex_);
    fault.id = nextId_++;
    fault.seen = 0;
    fault.fired = 0;
    faults_.push_back(std::move(fault));
    return faults_.back().id;
}

bool FaultSet::remove(int id) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->id == id) {
            faults_.erase(it);
            return true;
        }
    }
    return false;
}

void FaultSet::clear() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

Json FaultSet::list() const {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const auto& fault : faults_) out.push_back(fault.toJson());
    return out;
}

// Each matching fault reached counts the request as seen, but the walk ends at the first that
// fires, so those behind it miss the request. With skip 1 and count 2, the first request reaching
// a fault passes, the next two fire, and later ones fall through to the following faults.
std::optional<Fault> FaultSet::take(const std::string& service, const std::string& method,
                                    const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto& fault : faults_) {
        if (!fault.matches(service, method, path)) continue;
        ++fault.seen;
        if (fault.seen <= fault.skip) continue;
        if (fault.count >= 0 && fault.fired >= fault.count) continue;
        ++fault.fired;
        return fault;
    }
    return std::nullopt;
}

}  // namespace cloudsim
