// The push service's HTTP API as the simulator plays it: registration, token
// registration, tags, lists, click reports and the server-side send API, with
// scriptable faults and every request recorded. Written on its own from the
// wire format; it shares no code with the push kit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pushsim {

using Json = nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string path;
    Fields query;
    Fields form;
    Fields headers;
    std::optional<std::string> queryItem(const std::string& name) const;
    std::optional<std::string> formField(const std::string& name) const;
    // A form field, else a query item.
    std::optional<std::string> field(const std::string& name) const;
    std::optional<std::string> header(const std::string& name) const;
    Json toJson() const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // Close the connection without an answer.
    bool drop = false;
    // Real milliseconds to wait before answering.
    int stallMs = 0;
};

// A fault fires for matching requests: after `skip` of them, `count` times
// (-1: always).
struct Fault {
    std::string path;    // exact path, a prefix ending in "*", or "" for any
    std::string method;  // "" for any
    int skip = 0;
    int count = -1;
    int status = 0;                   // answer with this HTTP status (and `body`, else the normal reply)
    std::optional<std::string> body;  // a raw body instead of the normal reply
    std::string contentType;          // with `body`: its content type
    bool drop = false;                // close without a reply
    int stallMs = 0;                  // wait before answering
    Json serviceCode;                 // refuse with this "code" (a number or a text)
    int seen = 0;
    int fired = 0;
    bool matches(const Request& request) const;
    static std::optional<Fault> fromJson(const Json& json, std::string* error);
    Json toJson() const;
};

// The two reply forms: {"result": "ok", "data": {…}} or {"S": "Ok", "R": {…}}.
enum class ReplyStyle { Result, S };

struct App {
    std::string appId = "2882303761517400865";
    std::string appToken = "5601740096865";
    std::string packageName = "test.ombrik.widget";
    std::string secretIos = "ios-secret";
    std::string secretAndroid = "android-secret";
};

class PushService {
public:
    // The service's refusal codes.
    static constexpr int kCodeBadApp = 10001;
    static constexpr int kCodeBadArgument = 10002;
    static constexpr int kCodeUnknownUser = 10003;
    static constexpr int kCodeUnauthorized = 401;
    // The registration is unknown: register again.
    static constexpr int kCodeReRegister = 66007;
    static constexpr const char* kControlPrefix = "/_sim/";

    explicit PushService(App app = {});

    const App& app() const { return app_; }
    void setReplyStyle(ReplyStyle style);
    ReplyStyle replyStyle() const;
    // The time the service stamps registrations with (ms since 1970); the
    // system clock unless set.
    void setNowMs(std::int64_t ms);

    int addFault(Fault fault);
    void clearFaults();
    Json faults() const;

    // Records the request, applies the first fault that fires and serves it.
    Reply handle(const Request& request);
    // The control API under /_sim/ (not recorded).
    Reply control(const Request& request, const std::string& body);

    std::vector<Request> requests() const;
    std::vector<Request> requests(const std::string& path) const;
    void clearRequests();
    // Users, registrations, clicks and sends.
    Json state() const;
    // Called with every accepted send (its id, kind, platform, targets and
    // form), so that a stream server can deliver it; on the request's thread.
    void setSendHook(std::function<void(const Json& send)> hook);
    // The host list the resolver answers (GET /gslb/gslb/getbucket.asp?ver=3.0).
    void setResolverHosts(std::vector<std::string> hosts);
    // Forgets a registration id as if it had expired at the service.
    bool dropRegistration(const std::string& regId);

private:
    struct User {
        std::uint64_t id = 0;
        std::string security;
        std::string token;
    };
    struct Registration {
        std::uint64_t userId = 0;
        std::string deviceToken;
        std::string secret;
        std::int64_t at = 0;
        std::vector<std::string> aliases;
        std::vector<std::string> accounts;
        std::vector<std::string> topics;
    };

    Reply serve(const Request& request);
    Reply ok(const Json& data) const;
    Reply refuse(const Json& code, const std::string& description) const;
    bool appMatches(const Request& request, const char* tokenField) const;
    std::int64_t nowMs() const;
    Reply tags(const Request& request, std::vector<std::string> Registration::*list, const char* field, bool add,
               bool split);
    Reply list(const Request& request, std::vector<std::string> Registration::*list);
    Reply send(const Request& request, const char* kind, const char* field);

    App app_;
    mutable std::mutex mutex_;
    ReplyStyle style_ = ReplyStyle::Result;
    std::optional<std::int64_t> nowMs_;
    std::vector<Fault> faults_;
    std::vector<Request> requests_;
    std::map<std::string, User> usersByDevice_;
    std::map<std::string, Registration> registrations_;
    std::uint64_t nextUser_ = 0;
    std::uint64_t nextMessage_ = 0;
    Json clicks_ = Json::array();
    Json sends_ = Json::array();
    std::function<void(const Json&)> sendHook_;
    std::vector<std::string> resolverHosts_ = {"push.test"};
};

}  // namespace pushsim
