// The social login: the IoT cloud exchanges the social service's authorization
// code for an access token, and the account service turns that token into a
// session (login cookies) or, for an identity linked to no account yet, into
// a page where the user links it.
#include "cloud-sim/Crypto.h"
#include "cloud-sim/Http.h"
#include "cloud-sim/SimulatorImpl.h"

namespace cloudsim {

namespace {

// Both handlers share the map socialTokens under the simulator's mutex. The exchange turns a code
// into a random token and stores it with a user id, or with an empty id for an unlinked identity.
// The session step looks the token up and answers with login cookies, a link page or a frozen
// status. The exchange has to come first, because only tokens it stored are known to the session
// step.
constexpr char kSessionPath[] = "/pass/sns/login/load/entoken";
constexpr char kLinkPagePath[] = "/pass/sns/link";
// Codes of this form stand for a social identity that no account is linked to.
constexpr char kUnlinkedCodePrefix[] = "unbound-";
constexpr int kInvalidCode = 40029;
constexpr int kUnknownToken = 70016;
constexpr std::size_t kMaxSocialTokens = 1000;

// Status of a session reply.
constexpr int kStatusSignedIn = 0;
// Sent with code 0 like the other two, so a client has to read Status to tell the outcomes apart.
constexpr int kStatusLinkNeeded = 1;
constexpr int kStatusFrozen = 2;

// Hides the values of the code and the token in the request log. An empty secret stays empty, so
// the log still shows whether one was sent. Of a repeated key the last value is kept.
Json maskedQuery(const FormFields& fields) {
    Json out = Json::object();
    for (const auto& [key, value] : fields) {
        const bool secret = key == "code" || key == "access_token";
        out[key] = secret ? (value.empty() ? "" : "(set)") : value;
    }
    return out;
}

}  // namespace

Reply Simulator::Impl::serveSocialToken(const httplib::Request& req, Json& entry) {
    if (req.method != "GET") {
        entry["outcome"] = "method not allowed";
        return Reply::ofJson(Json{{"code", 405}, {"description", "GET expected"}}, 405);
    }
    const FormFields query = parseQueryOfTarget(req.target);
    entry["query"] = maskedQuery(query);
    const std::string code = fieldValue(query, "code").value_or("");
    std::lock_guard lock(mutex);
    // Three outcomes: no value means an invalid code, an empty string an unlinked identity, other
    // text the account's user id.
    std::optional<std::string> userId;
    // sizeof counts the closing NUL, hence the minus one. At least one character must follow the
    // prefix: "unbound-7" is accepted here, while a bare "unbound-" is looked up among the
    // accounts' codes.
    if (code.rfind(kUnlinkedCodePrefix, 0) == 0 && code.size() > sizeof(kUnlinkedCodePrefix) - 1) {
        userId = "";
    } else if (!code.empty()) {
        for (const auto& [id, account] : accounts) {
            // Accounts without a code are skipped. If two share one, the last in user id order
            // wins.
            if (!account.spec.weixinCode.empty() && account.spec.weixinCode == code) userId = id;
        }
    }
    if (!userId) {
        entry["outcome"] = "invalid code";
        return Reply::ofJson(Json{{"code", kInvalidCode}, {"message", "invalid authorization code"}});
    }
    // When the limit is reached all pending tokens are dropped, and their holders must exchange a
    // code again.
    if (socialTokens.size() >= kMaxSocialTokens) socialTokens.clear();
    const std::string token = "wx-" + hexLower(randomBytes(16));
    socialTokens[token] = *userId;
    entry["userId"] = *userId;
    entry["outcome"] = "ok";
    return Reply::ofJson(Json{{"code", 0},
                              {"message", "ok"},
                              {"result",
                               {{"access_token", token},
                                {"openid", "open-" + hexLower(sha1(toBytes("open:" + *userId + code))).substr(0, 16)},
                                {"expires_in", 7200}}}});
}

Reply Simulator::Impl::serveSocialSession(const httplib::Request& req, Json& entry) {
    if (req.method != "GET") {
        entry["outcome"] = "method not allowed";
        return Reply::ofJson(Json{{"code", 405}, {"description", "GET expected"}}, 405);
    }
    const FormFields query = parseQueryOfTarget(req.target);
    entry["query"] = maskedQuery(query);
    const std::string token = fieldValue(query, "access_token").value_or("");
    std::lock_guard lock(mutex);
    auto t = socialTokens.find(token);
    if (token.empty() || t == socialTokens.end()) {
        entry["outcome"] = "unknown token";
        return Reply::ofJson(Json{{"code", kUnknownToken}, {"description", "unknown social-login token"}});
    }
    // A copy, because the erase below destroys the string in the map.
    const std::string userId = t->second;
    // The token is kept here, so repeated requests get the same link, its "t" being derived from
    // the token.
    if (userId.empty()) {
        entry["outcome"] = "link needed";
        return Reply::ofJson(Json{{"code", 0},
                                  {"Status", kStatusLinkNeeded},
                                  {"WebViewCallback", "https://" + authority(scenario.hosts.account) + kLinkPagePath +
                                                          "?t=" + hexLower(sha1(toBytes(token))).substr(0, 24)}});
    }
    auto a = accounts.find(userId);
    // This also leaves the token in place: once the pass token is restored, the same token can
    // sign in.
    if (a == accounts.end() || a->second.passTokenRevoked) {
        entry["outcome"] = "account frozen";
        return Reply::ofJson(Json{{"code", 0}, {"Status", kStatusFrozen}, {"description", "account frozen"}});
    }
    // A token signs in once.
    socialTokens.erase(t);
    entry["userId"] = userId;
    entry["outcome"] = "ok";
    Reply reply = Reply::ofJson(Json{{"code", 0}, {"Status", kStatusSignedIn}, {"description", "ok"}});
    const std::string& accountHost = scenario.hosts.account;
    // Without a Domain this cookie goes back only to the host that set it, while the userId cookie
    // also reaches subdomains.
    reply.headers.emplace_back("Set-Cookie", "passToken=" + a->second.passToken + "; Path=/; Secure; HttpOnly");
    reply.headers.emplace_back("Set-Cookie", "userId=" + userId + "; Domain=" + accountHost + "; Path=/; Secure");
    return reply;
}

}  // namespace cloudsim
