#include "push-sim/PushService.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace pushsim {

namespace {

// The first user id is beyond 2^53, so a client that reads it through a
// double gets it wrong.
constexpr std::uint64_t kFirstUserId = 9007199254740993ull;

std::optional<std::string> find(const Fields& fields, const std::string& name, bool ignoreCase = false) {
    for (const auto& [key, value] : fields) {
        if (key == name) return value;
        if (ignoreCase && key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return value;
        }
    }
    return std::nullopt;
}

Json fieldsJson(const Fields& fields) {
    Json out = Json::object();
    for (const auto& [key, value] : fields) out[key] = value;
    return out;
}

std::string randomText(std::size_t length) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<unsigned char> bytes(length);
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    std::string out;
    for (unsigned char b : bytes) out += kAlphabet[b % 62];
    return out;
}

std::string base64(const std::vector<unsigned char>& bytes) {
    static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += {kTable[v >> 18], kTable[(v >> 12) & 63], kTable[(v >> 6) & 63], kTable[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        unsigned v = bytes[i] << 16;
        out += {kTable[v >> 18], kTable[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += {kTable[v >> 18], kTable[(v >> 12) & 63], kTable[(v >> 6) & 63], '='};
    }
    return out;
}

std::string randomBase64(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    return base64(raw);
}

std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, ',')) out.push_back(piece);
    if (!text.empty() && text.back() == ',') out.emplace_back();
    return out;
}

void addUnique(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

std::optional<std::string> Request::queryItem(const std::string& name) const { return find(query, name); }
std::optional<std::string> Request::formField(const std::string& name) const { return find(form, name); }
std::optional<std::string> Request::field(const std::string& name) const {
    if (auto value = formField(name)) return value;
    return queryItem(name);
}
std::optional<std::string> Request::header(const std::string& name) const { return find(headers, name, true); }

Json Request::toJson() const {
    return Json{{"method", method}, {"path", path}, {"query", fieldsJson(query)}, {"form", fieldsJson(form)},
                {"headers", fieldsJson(headers)}};
}

bool Fault::matches(const Request& request) const {
    if (!method.empty() && method != request.method) return false;
    if (path.empty()) return true;
    if (path.back() == '*') return request.path.rfind(path.substr(0, path.size() - 1), 0) == 0;
    return path == request.path;
}

std::optional<Fault> Fault::fromJson(const Json& json, std::string* error) {
    if (!json.is_object()) {
        if (error) *error = "a fault is a JSON object";
        return std::nullopt;
    }
    Fault fault;
    try {
        fault.path = json.value("path", "");
        fault.method = json.value("method", "");
        fault.skip = json.value("skip", 0);
        fault.count = json.value("count", -1);
        fault.status = json.value("status", 0);
        if (json.contains("body")) fault.body = json.at("body").get<std::string>();
        fault.contentType = json.value("contentType", "");
        fault.drop = json.value("drop", false);
        fault.stallMs = json.value("stallMs", 0);
        if (json.contains("code")) fault.serviceCode = json.at("code");
    } catch (const std::exception& e) {
        if (error) *error = std::string("bad fault: ") + e.what();
        return std::nullopt;
    }
    if (fault.stallMs < 0 || fault.stallMs > 600000) {
        if (error) *error = "stallMs must be 0 to 600000";
        return std::nullopt;
    }
    return fault;
}

Json Fault::toJson() const {
    Json out{{"path", path}, {"method", method}, {"skip", skip}, {"count", count}, {"status", status},
             {"drop", drop}, {"stallMs", stallMs}, {"seen", seen}, {"fired", fired}};
    if (body) out["body"] = *body;
    if (!serviceCode.is_null()) out["code"] = serviceCode;
    return out;
}

PushService::PushService(App app) : app_(std::move(app)), nextUser_(kFirstUserId) {}

void PushService::setReplyStyle(ReplyStyle style) {
    std::lock_guard lock(mutex_);
    style_ = style;
}

ReplyStyle PushService::replyStyle() const {
    std::lock_guard lock(mutex_);
    return style_;
}

void PushService::setNowMs(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    nowMs_ = ms;
}

std::int64_t PushService::nowMs() const {
    if (nowMs_) return *nowMs_;
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int PushService::addFault(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
    return static_cast<int>(faults_.size());
}

void PushService::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

Json PushService::faults() const {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const Fault& fault : faults_) out.push_back(fault.toJson());
    return out;
}

std::vector<Request> PushService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<Request> PushService::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const Request& request : requests_) {
        if (request.path == path) out.push_back(request);
    }
    return out;
}

void PushService::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

bool PushService::dropRegistration(const std::string& regId) {
    std::lock_guard lock(mutex_);
    return registrations_.erase(regId) > 0;
}

Json PushService::state() const {
    std::lock_guard lock(mutex_);
    Json users = Json::object();
    for (const auto& [device, user] : usersByDevice_) users[device] = Json{{"userId", user.id}};
    Json registrations = Json::object();
    for (const auto& [id, reg] : registrations_) {
        registrations[id] = Json{{"userId", reg.userId}, {"deviceToken", reg.deviceToken}, {"regat", reg.at},
                                 {"aliases", reg.aliases}, {"accounts", reg.accounts}, {"topics", reg.topics}};
    }
    return Json{{"users", users}, {"registrations", registrations}, {"clicks", clicks_}, {"sends", sends_}};
}

Reply PushService::ok(const Json& data) const {
    Json body = style_ == ReplyStyle::Result ? Json{{"result", "ok"}, {"code", 0}, {"data", data}}
                                             : Json{{"S", "Ok"}, {"R", data}};
    return Reply{200, body.dump()};
}

Reply PushService::refuse(const Json& code, const std::string& description) const {
    Json body = style_ == ReplyStyle::Result ? Json{{"result", "error"}, {"code", code}, {"description", description}}
                                             : Json{{"S", "Err"}, {"code", code}, {"description", description}};
    return Reply{200, body.dump()};
}

Reply PushService::handle(const Request& request) {
    std::optional<Fault> fired;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        for (Fault& fault : faults_) {
            if (!fault.matches(request)) continue;
            ++fault.seen;
            if (fault.seen <= fault.skip) continue;
            if (fault.count >= 0 && fault.fired >= fault.count) continue;
            ++fault.fired;
            fired = fault;
            break;
        }
    }
    if (!fired) return serve(request);
    Reply reply;
    if (fired->drop) {
        reply.drop = true;
    } else if (fired->body) {
        reply.body = *fired->body;
        reply.contentType = fired->contentType.empty() ? "text/plain" : fired->contentType;
    } else if (!fired->serviceCode.is_null()) {
        std::lock_guard lock(mutex_);
        reply = refuse(fired->serviceCode, "scripted refusal");
    } else {
        reply = serve(request);
    }
    if (fired->status) reply.status = fired->status;
    reply.stallMs = fired->stallMs;
    return reply;
}

bool PushService::appMatches(const Request& request, const char* tokenField) const {
    return request.field("appid") == app_.appId && request.field(tokenField) == app_.appToken;
}

Reply PushService::serve(const Request& request) {
    std::lock_guard lock(mutex_);
    const std::string& path = request.path;
    const bool post = request.method == "POST";

    if (post && path == "/pass/register") {
        if (!appMatches(request, "apptoken")) return refuse(kCodeBadApp, "unknown application");
        auto device = request.field("devid");
        if (!device || device->empty()) return refuse(kCodeBadArgument, "devid missing");
        auto [it, made] = usersByDevice_.try_emplace(*device);
        if (made) it->second = User{nextUser_++, randomBase64(16), randomText(32)};
        return ok(Json{{"userId", it->second.id}, {"ssecurity", it->second.security}, {"token", it->second.token}});
    }
    if (post && path == "/v1/ios/register") {
        if (!appMatches(request, "apptoken")) return refuse(kCodeBadApp, "unknown application");
        auto userId = request.field("userid");
        auto token = request.field("devicetoken");
        if (!token || token->empty()) return refuse(kCodeBadArgument, "devicetoken missing");
        const User* user = nullptr;
        for (const auto& [device, candidate] : usersByDevice_) {
            if (userId == std::to_string(candidate.id)) user = &candidate;
        }
        if (!user) return refuse(kCodeUnknownUser, "unknown user");
        std::string regId;
        if (auto given = request.field("regid"); given && registrations_.count(*given)) regId = *given;
        else regId = randomText(40);
        Registration& reg = registrations_[regId];
        reg.userId = user->id;
        reg.deviceToken = *token;
        if (reg.secret.empty()) reg.secret = randomBase64(16);
        reg.at = nowMs();
        return ok(Json{{"regid", regId}, {"regsecret", reg.secret}, {"regat", reg.at}});
    }
    if (path == "/v2/message/regid" || path == "/v2/multi_messages/regids") {
        return send(request, "regid", "registration_id");
    }
    if (path == "/v2/message/alias" || path == "/v2/multi_messages/aliases") return send(request, "alias", "alias");
    if (path == "/v2/message/topic") return send(request, "topic", "topic");
    if (path == "/v1/stats/message/counters") return send(request, "counters", nullptr);
    if (request.method == "GET" && path == "/gslb/gslb/getbucket.asp") {
        if (request.queryItem("ver") != "3.0") return refuse(kCodeBadArgument, "unknown version");
        return ok(Json{{"buckets", Json{{"push", resolverHosts_}}}, {"ttl", 600}});
    }

    // Everything else needs a known registration.
    const bool list = path.rfind("/v1/client/api/", 0) == 0;
    if (!appMatches(request, list ? "appkey" : "apptoken")) return refuse(kCodeBadApp, "unknown application");
    auto regId = request.field("regid");
    if (!regId || !registrations_.count(*regId)) return refuse(kCodeReRegister, "unknown registration");

    if (post && path == "/v1/ios/unregister") {
        registrations_.erase(*regId);
        return ok(Json::object());
    }
    if (post && path == "/v1/ios/command/set-alias") return tags(request, &Registration::aliases, "alias", true, false);
    if (post && path == "/v1/ios/command/unset-alias") return tags(request, &Registration::aliases, "alias", false, false);
    if (post && path == "/v1/ios/command/set-account") return tags(request, &Registration::accounts, "useraccount", true, false);
    if (post && path == "/v1/ios/command/unset-account") return tags(request, &Registration::accounts, "useraccount", false, false);
    if (post && path == "/v1/ios/subscribe") return tags(request, &Registration::topics, "topic", true, true);
    if (post && path == "/v1/ios/unsubscribe") return tags(request, &Registration::topics, "topic", false, true);
    if (post && path == "/v1/ios/notify") {
        clicks_.push_back(Json{{"regid", *regId}, {"type", request.field("type").value_or("")},
                               {"messageid", request.field("messageid") ? Json(*request.field("messageid")) : Json()}});
        return ok(Json::object());
    }
    if (!post && path == "/v1/client/api/alias/all") return this->list(request, &Registration::aliases);
    if (!post && path == "/v1/client/api/topic/all") return this->list(request, &Registration::topics);
    if (!post && path == "/v1/client/api/account/all") return this->list(request, &Registration::accounts);
    return Reply{404, Json{{"result", "error"}, {"code", 404}, {"description", "no such endpoint"}}.dump()};
}

Reply PushService::tags(const Request& request, std::vector<std::string> Registration::*member, const char* field,
                        bool add, bool split) {
    auto value = request.field(field);
    if (!value || value->empty()) return refuse(kCodeBadArgument, std::string(field) + " missing");
    Registration& reg = registrations_[*request.field("regid")];
    std::vector<std::string>& target = reg.*member;
    for (const std::string& item : split ? splitCommas(*value) : std::vector<std::string>{*value}) {
        if (item.empty()) continue;
        if (add) addUnique(target, item);
        else target.erase(std::remove(target.begin(), target.end(), item), target.end());
    }
    return ok(Json::object());
}

Reply PushService::list(const Request& request, std::vector<std::string> Registration::*member) {
    const Registration& reg = registrations_[*request.field("regid")];
    return ok(Json{{"list", reg.*member}});
}

void PushService::setSendHook(std::function<void(const Json& send)> hook) {
    std::lock_guard lock(mutex_);
    sendHook_ = std::move(hook);
}

void PushService::setResolverHosts(std::vector<std::string> hosts) {
    std::lock_guard lock(mutex_);
    resolverHosts_ = std::move(hosts);
}

Reply PushService::send(const Request& request, const char* kind, const char* field) {
    auto auth = request.header("Authorization");
    std::string platform;
    if (auth == "key=" + app_.secretIos && !app_.secretIos.empty()) platform = "ios";
    else if (auth == "key=" + app_.secretAndroid && !app_.secretAndroid.empty()) platform = "android";
    if (platform.empty()) {
        Reply reply = refuse(kCodeUnauthorized, "unauthorized");
        reply.status = 401;
        return reply;
    }
    if (std::string(kind) == "counters") {
        auto start = request.field("start_date");
        auto end = request.field("end_date");
        if (!start || !end) return refuse(kCodeBadArgument, "dates missing");
        return ok(Json{{"counters", Json::array({Json{{"start", *start}, {"end", *end}, {"sent", sends_.size()}}})}});
    }
    auto targets = request.field(field);
    if (!targets || targets->empty()) return refuse(kCodeBadArgument, std::string(field) + " missing");
    const std::string id = "msg" + std::to_string(++nextMessage_);
    Json form = fieldsJson(request.form);
    sends_.push_back(Json{{"id", id}, {"kind", kind}, {"platform", platform}, {"targets", splitCommas(*targets)},
                          {"form", form}});
    if (sendHook_) sendHook_(sends_.back());
    return ok(Json{{"id", id}});
}

Reply PushService::control(const Request& request, const std::string& body) {
    const std::string what = request.path.substr(std::string(kControlPrefix).size());
    if (what == "requests" && request.method == "GET") {
        Json out = Json::array();
        for (const Request& seen : requests()) out.push_back(seen.toJson());
        return Reply{200, out.dump()};
    }
    if (what == "requests" && request.method == "DELETE") {
        clearRequests();
        return Reply{200, "{}"};
    }
    if (what == "state" && request.method == "GET") return Reply{200, state().dump()};
    if (what == "faults" && request.method == "GET") return Reply{200, faults().dump()};
    if (what == "faults" && request.method == "DELETE") {
        clearFaults();
        return Reply{200, "{}"};
    }
    if (what == "faults" && request.method == "POST") {
        Json json = Json::parse(body, nullptr, false);
        std::string error;
        auto fault = Fault::fromJson(json, &error);
        if (!fault) return Reply{400, Json{{"error", error}}.dump()};
        return Reply{200, Json{{"id", addFault(*fault)}}.dump()};
    }
    if (what == "style" && request.method == "POST") {
        const std::string style = request.field("style").value_or(body);
        if (style != "result" && style != "S") return Reply{400, Json{{"error", "style is result or S"}}.dump()};
        setReplyStyle(style == "S" ? ReplyStyle::S : ReplyStyle::Result);
        return Reply{200, "{}"};
    }
    return Reply{404, Json{{"error", "no such control"}}.dump()};
}

}  // namespace pushsim
