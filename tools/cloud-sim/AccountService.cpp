// The account service's login page with the pass token, and the service-token
// step on the token host.
#include "cloud-sim/Crypto.h"
#include "cloud-sim/Http.h"
#include "cloud-sim/SimulatorImpl.h"

namespace cloudsim {

namespace {

constexpr char kLoginPath[] = "/pass/serviceLogin";
constexpr char kTokenPath[] = "/sts";
constexpr double kTicketLifetime = 300;
constexpr std::size_t kMaxTickets = 10000;

Reply accountReply(Json json, int status = 200) {
    Reply reply = Reply::ofJson(std::move(json), status);
    reply.prefix = kLoginReplyMarker;
    reply.contentType = "application/json; charset=utf-8";
    return reply;
}

std::string mask(const std::string& value) { return value.empty() ? "" : "(set)"; }

}  // namespace

Reply Simulator::Impl::serveAccount(const httplib::Request& req, Json& entry) {
    if (req.path != kLoginPath) {
        entry["outcome"] = "unknown path";
        return Reply::ofJson(Json{{"code", 404}, {"description", "unknown path " + req.path}}, 404);
    }
    FormFields query = parseQueryOfTarget(req.target);
    if (req.method == "POST") {
        for (auto& item : parseForm(req.body)) query.push_back(std::move(item));
    } else if (req.method != "GET") {
        entry["outcome"] = "method not allowed";
        return Reply::ofJson(Json{{"code", 405}, {"description", "GET expected"}}, 405);
    }
    auto cookies = parseCookies(req.get_header_value("Cookie"));
    Json cookieNames = Json::array();
    for (const auto& [name, value] : cookies) cookieNames.push_back(name);
    entry["cookies"] = cookieNames;
    Json queryLog = Json::object();
    for (const auto& [key, value] : query) queryLog[key] = key == "signature" ? mask(value) : value;
    entry["query"] = queryLog;

    std::string sid = fieldValue(query, "sid").value_or("");
    if (sid.empty()) sid = "passport";
    const std::string callbackParam = fieldValue(query, "callback").value_or("");
    const std::string tokenBase = "https://" + authority(scenario.hosts.token) + kTokenPath;
    // Only a callback on the token host is followed; anything else gets the default.
    const std::string callback =
        callbackParam.rfind("https://" + authority(scenario.hosts.token) + "/", 0) == 0
            ? callbackParam
            : tokenBase;
    const std::string qs = percentEncode("?sid=" + sid + "&_json=true");
    const std::string sign = base64Encode(sha1(toBytes("qs:" + qs)));

    auto loginRequired = [&](const std::string& why) {
        entry["outcome"] = "login required: " + why;
        return accountReply(Json{{"code", codes::kLoginRequired},
                                 {"description", "login required"},
                                 {"sid", sid},
                                 {"qs", qs},
                                 {"_sign", sign},
                                 {"callback", callback}});
    };

    auto userCookie = cookies.find("userId");
    auto passCookie = cookies.find("passToken");
    if (userCookie == cookies.end() || passCookie == cookies.end() || passCookie->second.empty()) {
        return loginRequired("no pass token");
    }
    entry["userId"] = userCookie->second;
    entry["deviceIdCookie"] = cookies.count("deviceId") > 0;

    std::lock_guard lock(mutex);
    auto it = accounts.find(userCookie->second);
    if (it == accounts.end()) return loginRequired("unknown user");
    AccountState& account = it->second;
    if (account.passTokenRevoked) return loginRequired("pass token revoked");
    if (passCookie->second != account.passToken) return loginRequired("pass token unknown");

    // A session that holds a session security signs its login page request.
    if (auto signature = fieldValue(query, "signature")) {
        std::map<std::string, std::string> signedParams;
        for (const auto& [key, value] : query) {
            if (key != "signature") signedParams[key] = value;
        }
        std::vector<std::string> candidates{account.spec.ssecurity};
        for (const auto& [otherSid, security] : account.spec.serviceSecurities) {
            candidates.push_back(security);
        }
        candidates.push_back(securityForSid(account, sid));
        bool valid = false;
        for (const auto& security : candidates) {
            auto expected = requestSignature(req.method, kLoginPath, signedParams, security);
            valid = valid || (expected && *expected == *signature);
        }
        entry["signature"] = valid ? "valid" : "invalid";
        if (!valid) {
            entry["outcome"] = "bad signature";
            return Reply::ofJson(Json{{"code", 403}, {"description", "signature does not match"}},
                                 403);
        }
    }

    if (account.spec.rotatePassToken) account.passToken = base64Encode(randomBytes(18));
    ++account.logins;

    Ticket ticket;
    ticket.userId = account.spec.userId;
    ticket.sid = sid;
    ticket.nonce = randomPositiveInt64();
    ticket.security = securityForSid(account, sid);
    ticket.issuedAt = now();
    std::string ticketId = hexLower(randomBytes(12));
    if (tickets.size() >= kMaxTickets) {
        for (auto t = tickets.begin(); t != tickets.end();) {
            t = ticket.issuedAt - t->second.issuedAt > kTicketLifetime ? tickets.erase(t) : std::next(t);
        }
    }
    const std::string location = callback + (callback.find('?') == std::string::npos ? "?" : "&") +
                                 "sid=" + percentEncode(sid) + "&d=" + ticketId;
    Json reply{{"code", 0},
               {"description", "ok"},
               {"sid", sid},
               {"qs", qs},
               {"_sign", sign},
               {"callback", callback},
               {"location", location},
               {"nonce", ticket.nonce},
               {"ssecurity", ticket.security},
               {"passToken", account.passToken},
               {"userId", userIdValue(account.spec.userId)},
               {"cUserId", account.spec.cUserId}};
    if (!account.spec.notificationUrl.empty()) {
        reply["notificationUrl"] = account.spec.notificationUrl;
        reply["phone"] = account.spec.maskedPhone;
    }
    tickets.emplace(ticketId, std::move(ticket));
    entry["outcome"] = "ok";
    Reply out = accountReply(reply);
    out.headers.emplace_back("Set-Cookie", "cUserId=" + account.spec.cUserId + "; Path=/");
    return out;
}

Reply Simulator::Impl::serveToken(const httplib::Request& req, Json& entry) {
    if (req.path.rfind(kTokenPath, 0) != 0) {
        entry["outcome"] = "unknown path";
        return Reply::ofJson(Json{{"code", 404}, {"description", "unknown path " + req.path}}, 404);
    }
    if (req.method != "GET") {
        entry["outcome"] = "method not allowed";
        return Reply::ofJson(Json{{"code", 405}, {"description", "GET expected"}}, 405);
    }
    FormFields query = parseQueryOfTarget(req.target);
    Json queryLog = Json::object();
    for (const auto& [key, value] : query) queryLog[key] = key == "clientSign" ? mask(value) : value;
    entry["query"] = queryLog;
    auto forbidden = [&](const std::string& why) {
        entry["outcome"] = why;
        return Reply::ofJson(Json{{"code", 403}, {"description", why}}, 403);
    };

    auto ticketId = fieldValue(query, "d");
    auto sign = fieldValue(query, "clientSign");
    if (!ticketId || !sign) return forbidden("the token step needs d and clientSign");

    std::lock_guard lock(mutex);
    auto t = tickets.find(*ticketId);
    if (t == tickets.end()) return forbidden("unknown login ticket");
    Ticket& ticket = t->second;
    if (ticket.used) return forbidden("login ticket used before");
    if (now() - ticket.issuedAt > kTicketLifetime) return forbidden("login ticket expired");
    if (clientSign(ticket.nonce, ticket.security) != *sign) return forbidden("clientSign does not match");
    ticket.used = true;
    auto a = accounts.find(ticket.userId);
    if (a == accounts.end()) return forbidden("unknown user");
    entry["userId"] = ticket.userId;
    entry["sid"] = ticket.sid;

    std::string token = mintServiceToken(a->second, ticket.sid);
    Reply reply = Reply::ofText("ok");
    reply.headers.emplace_back("Set-Cookie", "serviceToken=" + token + "; Path=/");
    reply.headers.emplace_back("Set-Cookie", "cUserId=" + a->second.spec.cUserId + "; Path=/");
    entry["outcome"] = "ok";
    return reply;
}

}  // namespace cloudsim
