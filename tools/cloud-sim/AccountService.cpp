// The account service's login page with the pass token, and the service-token
// step on the token host.
#include "cloud-sim/Crypto.h"
#include "cloud-sim/Http.h"
#include "cloud-sim/SimulatorImpl.h"

namespace cloudsim {

namespace {

constexpr char kLoginPath[] = "/pass/serviceLogin";
constexpr char kCredentialsPath[] = "/pass/serviceLoginAuth2";
constexpr char kSecondStepPath[] = "/pass/loginStep2";
constexpr char kCaptchaPath[] = "/pass/getCode";
constexpr char kSendPhoneTicketPath[] = "/auth/sendPhoneTicket";
constexpr char kVerifyPhonePath[] = "/auth/verifyPhone";
constexpr char kAuthCheckPath[] = "/auth/check";
constexpr char kCoreInfoPath[] = "/pass/v2/safe/user/coreInfo";
constexpr char kTokenPath[] = "/sts";
// In the unit of now(). Both users of it compare with ">", so a ticket of age 300 still counts and
// one just above it does not.
constexpr double kTicketLifetime = 300;
// From this many stored tickets on, a login first sweeps out the expired ones. Tickets that are
// still fresh stay, so this starts a cleanup and does not cap the map.
constexpr std::size_t kMaxTickets = 10000;

// The login protocol's replies start with kLoginReplyMarker ahead of the JSON. Refusals such as a
// wrong password also use status 200 and tell the result in "code"; a wrong path or method is
// mostly answered without the marker, through Reply::ofJson.
Reply accountReply(Json json, int status = 200) {
    Reply reply = Reply::ofJson(std::move(json), status);
    reply.prefix = kLoginReplyMarker;
    reply.contentType = "application/json; charset=utf-8";
    return reply;
}

// Keeps one fact for the log: whether the field had a value.
std::string mask(const std::string& value) { return value.empty() ? "" : "(set)"; }

// The opaque state of a login page and the service's signature of it.
std::string queryStateFor(const std::string& sid) { return percentEncode("?sid=" + sid + "&_json=true"); }
// The state depends on the sid alone, so no page needs to be stored: a later step computes both
// values again from the sid it was sent and compares. Changing either format changes what
// loginPage hands out and what the later steps accept, together.
std::string signatureOfState(const std::string& qs) { return base64Encode(sha1(toBytes("qs:" + qs))); }

// A 1x1 PNG: what the captcha image looks like to a client (its magic bytes).
const std::string& captchaPng() {
    static const std::string png = [] {
        const unsigned char bytes[] = {
            0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
            0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4,
            0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0,
            0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45,
            0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
        // The length is passed because the image holds zero bytes, at which a plain C string would
        // end.
        return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    }();
    return png;
}

// The fields of a request: the query, then a POST's form body.
FormFields fieldsOf(const httplib::Request& req) {
    FormFields fields = parseQueryOfTarget(req.target);
    if (req.method == "POST") {
        // Query fields come first and body fields after them; a name sent in both places stays in
        // the list twice.
        for (auto& item : parseForm(req.body)) fields.push_back(std::move(item));
    }
    return fields;
}

// Field names whose values never reach the request log.
bool isSecretField(const std::string& key) {
    // Names are matched exactly, case included. A new field that carries a credential has to be
    // added here, or logFields writes its value out.
    return key == "signature" || key == "pwd" || key == "hash" || key == "captCode" || key == "code" ||
           key == "ticket" || key == "clientSign";
}

Json logFields(const FormFields& fields) {
    Json out = Json::object();
    // A repeated name overwrites the earlier one, so the log shows its last value only.
    for (const auto& [key, value] : fields) out[key] = isSecretField(key) ? mask(value) : value;
    return out;
}

}  // namespace

// Picks the handler by exact path; what remains is the login page, served here. The entry is the
// request's log record, which the handlers fill in as they go. No lock is taken at this level,
// because loginPage and the handlers that need account state take it themselves.
Reply Simulator::Impl::serveAccount(const httplib::Request& req, Json& entry) {
    if (req.path == kCredentialsPath) return serveCredentials(req, entry);
    if (req.path == kSecondStepPath) return serveSecondStep(req, entry);
    if (req.path == kCaptchaPath) return serveCaptchaImage(req, entry);
    if (req.path == kSendPhoneTicketPath) return servePhoneTicket(req, entry);
    if (req.path == kVerifyPhonePath) return serveVerifyPhone(req, entry);
    if (req.path == kAuthCheckPath) return serveAuthCheck(req, entry);
    if (req.path == kCoreInfoPath) return serveCoreInfo(req, entry);
    if (req.path == "/pass/sns/login/load/entoken") return serveSocialSession(req, entry);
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
    // Only cookie names are logged, since the pass token travels as a cookie value.
    Json cookieNames = Json::array();
    for (const auto& [name, value] : cookies) cookieNames.push_back(name);
    entry["cookies"] = cookieNames;
    Json queryLog = Json::object();
    for (const auto& [key, value] : query) queryLog[key] = key == "signature" ? mask(value) : value;
    entry["query"] = queryLog;
    return loginPage(req.method, kLoginPath, query, cookies, entry);
}

// Logs in with the pass token from the cookies, or answers with the page state that a client needs
// to post credentials. Method and path are parameters because the request signature covers them.
// It takes the lock itself, so serveAccount calls it without one.
Reply Simulator::Impl::loginPage(const std::string& method, const std::string& path, const FormFields& query,
                                 const std::map<std::string, std::string>& cookies, Json& entry) {
    std::string sid = fieldValue(query, "sid").value_or("");
    // credentials uses the same default. The two must agree, or the state handed out here for an
    // empty sid would not match there.
    if (sid.empty()) sid = "passport";
    const std::string callbackParam = fieldValue(query, "callback").value_or("");
    const std::string tokenBase = "https://" + authority(scenario.hosts.token) + kTokenPath;
    // Only a callback on the token host is followed; anything else gets the default.
    const std::string callback =
        callbackParam.rfind("https://" + authority(scenario.hosts.token) + "/", 0) == 0
            ? callbackParam
            : tokenBase;
    const std::string qs = queryStateFor(sid);
    const std::string sign = signatureOfState(qs);

    // The exact reason goes to the log only; the client gets the same text for each of these
    // cases, along with qs, _sign and callback for its next step.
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
    // An empty pass token counts as none, so it can't match an account whose own token is empty.
    if (userCookie == cookies.end() || passCookie == cookies.end() || passCookie->second.empty()) {
        return loginRequired("no pass token");
    }
    entry["userId"] = userCookie->second;
    entry["deviceIdCookie"] = cookies.count("deviceId") > 0;

    // Held until the return: account below is a reference into the shared map, and loginSucceeded
    // changes both the account and the tickets.
    std::lock_guard lock(mutex);
    auto it = accounts.find(userCookie->second);
    if (it == accounts.end()) return loginRequired("unknown user");
    AccountState& account = it->second;
    if (account.passTokenRevoked) return loginRequired("pass token revoked");
    if (passCookie->second != account.passToken) return loginRequired("pass token unknown");

    // A session that holds a session security signs its login page request.
    if (auto signature = fieldValue(query, "signature")) {
        // The signature can't cover itself, so it is left out. The values go in as parsed from the
        // request, and in this map a repeated name keeps its last value.
        std::map<std::string, std::string> signedParams;
        for (const auto& [key, value] : query) {
            if (key != "signature") signedParams[key] = value;
        }
        // The client may sign with any security it could hold for this account: the general one,
        // one of the per-service ones, or the one for the requested sid. A single match is enough.
        std::vector<std::string> candidates{account.spec.ssecurity};
        for (const auto& [otherSid, security] : account.spec.serviceSecurities) {
            candidates.push_back(security);
        }
        candidates.push_back(securityForSid(account, sid));
        bool valid = false;
        for (const auto& security : candidates) {
            // No computed signature counts as no match, hence the test before the comparison.
            auto expected = requestSignature(method, path, signedParams, security);
            valid = valid || (expected && *expected == *signature);
        }
        entry["signature"] = valid ? "valid" : "invalid";
        // A bad signature is a plain 403 without page state, unlike a missing or stale pass token,
        // which leads back to the login page. A request with no signature field skips this check.
        if (!valid) {
            entry["outcome"] = "bad signature";
            return Reply::ofJson(Json{{"code", 403}, {"description", "signature does not match"}},
                                 403);
        }
    }

    return loginSucceeded(account, sid, callback, entry);
}


// The common end of the pass token, password, second step and phone ticket logins. The caller must
// hold the lock, since this changes the account and the ticket map without taking it.
Reply Simulator::Impl::loginSucceeded(AccountState& account, const std::string& sid, const std::string& callback,
                                      Json& entry) {
    // An account that must see the security notice first is not logged in
    // yet: the reply names the page (and the masked phone), hands out no pass
    // token, ticket or location, and rotates nothing.
    if (!account.spec.notificationUrl.empty()) {
        // The code is 0 here as for a full login, so a client has to tell the two apart by
        // notificationUrl and the absent location.
        const std::string qs = queryStateFor(sid);
        entry["outcome"] = "security notice";
        return accountReply(Json{{"code", 0},
                                 {"description", "security notice"},
                                 {"sid", sid},
                                 {"qs", qs},
                                 {"_sign", signatureOfState(qs)},
                                 {"callback", callback},
                                 {"notificationUrl", account.spec.notificationUrl},
                                 {"phone", account.spec.maskedPhone}});
    }
    // Must come before the reply is built, which hands out the new token; from here on loginPage
    // refuses the old one. The 18 random bytes make 24 base64 characters with no padding.
    if (account.spec.rotatePassToken) account.passToken = base64Encode(randomBytes(18));
    ++account.logins;
    // Uses up the pending second step: another code for this account is refused until credentials
    // sets the flag again.
    account.secondStepPending = false;
    const std::string qs = queryStateFor(sid);
    const std::string sign = signatureOfState(qs);

    // Keeps what serveToken needs to check the client's answer: the nonce and security that the
    // reply below also gives to the client. The location carries only the ticket's id, 12 random
    // bytes as 24 hex digits.
    Ticket ticket;
    ticket.userId = account.spec.userId;
    ticket.sid = sid;
    ticket.nonce = randomPositiveInt64();
    ticket.security = securityForSid(account, sid);
    ticket.issuedAt = now();
    std::string ticketId = hexLower(randomBytes(12));
    if (tickets.size() >= kMaxTickets) {
        for (auto t = tickets.begin(); t != tickets.end();) {
            // erase returns the iterator after the removed entry, so the loop goes on without
            // touching an invalid one. The new ticket's issue time serves as the current time: an
            // entry 301 older goes, one 300 older stays.
            t = ticket.issuedAt - t->second.issuedAt > kTicketLifetime ? tickets.erase(t) : std::next(t);
        }
    }
    // A callback that already has a query is extended with "&": ".../sts" becomes
    // ".../sts?sid=passport&d=ID", and ".../sts?x=1" becomes ".../sts?x=1&sid=passport&d=ID".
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
    // The ticket is moved away only now, because the reply above still reads its nonce and
    // security.
    tickets.emplace(ticketId, std::move(ticket));
    entry["outcome"] = "ok";
    Reply out = accountReply(reply);
    out.headers.emplace_back("Set-Cookie", "cUserId=" + account.spec.cUserId + "; Path=/");
    return out;
}

// The credentials of a login page: the page's signed state, the user, the
// password (plain or hashed), then the captcha answer and a second step when
// the account asks for them.
Reply Simulator::Impl::serveCredentials(const httplib::Request& req, Json& entry) {
    if (req.method != "POST") {
        entry["outcome"] = "method not allowed";
        return Reply::ofJson(Json{{"code", 405}, {"description", "POST expected"}}, 405);
    }
    const FormFields fields = fieldsOf(req);
    entry["query"] = logFields(fields);
    return credentials(fields, entry);
}

// Checks in a fixed order: page state, user, password form, captcha, password, second step. The
// first failure decides the reply, and only a request that passes them all reaches loginSucceeded.
Reply Simulator::Impl::credentials(const FormFields& fields, Json& entry) {
    std::string sid = fieldValue(fields, "sid").value_or("");
    if (sid.empty()) sid = "passport";
    // The closing slash belongs to the prefix, so a host name that merely begins with the token
    // host's does not match. Any other callback is replaced by the default, which is this prefix
    // without its slash plus kTokenPath.
    const std::string tokenPrefix = "https://" + authority(scenario.hosts.token) + "/";
    const std::string callbackParam = fieldValue(fields, "callback").value_or("");
    const std::string callback =
        callbackParam.rfind(tokenPrefix, 0) == 0 ? callbackParam : tokenPrefix.substr(0, tokenPrefix.size() - 1) + kTokenPath;
    const std::string qs = queryStateFor(sid);
    // Every refusal carries the page state again, for the next try.
    auto refuse = [&](int code, const std::string& why, Json extra = Json::object()) {
        entry["outcome"] = why;
        Json reply{{"code", code}, {"description", why}, {"sid", sid},
                   {"qs", qs},     {"_sign", signatureOfState(qs)}, {"callback", callback}};
        // Extra fields go in last and would replace a standard field of the same name; the captcha
        // refusal adds captchaUrl this way.
        for (auto& [key, value] : extra.items()) reply[key] = value;
        return accountReply(std::move(reply));
    };
    // Both values are computed again from the sid in this request, so a state issued for another
    // sid fails. A missing field counts as empty and can't match.
    if (fieldValue(fields, "qs").value_or("") != qs ||
        fieldValue(fields, "_sign").value_or("") != signatureOfState(qs)) {
        return refuse(codes::kLoginRequired, "login page state missing or not signed");
    }
    const std::string user = fieldValue(fields, "user").value_or("");
    std::lock_guard lock(mutex);
    auto it = accounts.find(user);
    if (it == accounts.end()) return refuse(codes::kWrongPassword, "unknown user or wrong password");
    AccountState& account = it->second;
    entry["userId"] = user;
    // Kept as optionals, since a field that was sent empty differs from one that was not sent.
    // Sending both forms is refused, so it is clear which one is judged.
    const auto pwd = fieldValue(fields, "pwd");
    const auto hash = fieldValue(fields, "hash");
    entry["passwordForm"] = pwd ? "plain" : hash ? "hash" : "none";
    if (pwd && hash) return refuse(codes::kWrongPassword, "both pwd and hash");
    // An account without a password never passes here. The hashed form is compared as text with
    // upper-case hex digits, so the same digest in lower case is wrong.
    const bool right = !account.spec.password.empty() &&
                       ((pwd && *pwd == account.spec.password) ||
                        (hash && *hash == md5HexUpper(account.spec.password)));
    // Comes before the password result is reported: a client without the right captcha answer
    // hears about the captcha, whether or not its password was right. An empty answer is always
    // "captcha needed".
    if (account.spec.captchaRequired) {
        const std::string answer = fieldValue(fields, "captCode").value_or("");
        if (answer.empty() || answer != account.spec.captchaCode) {
            return refuse(codes::kCaptchaNeeded, answer.empty() ? "captcha needed" : "wrong captcha",
                          Json{{"captchaUrl", std::string(kCaptchaPath) + "?icodeType=login"}});
        }
    }
    if (!right) return refuse(codes::kWrongPassword, "unknown user or wrong password");
    entry["serviceParam"] = fieldValue(fields, "serviceParam").value_or("");
    // A non-empty otpCode is what turns the second step on. The flag records that the password was
    // accepted, and serveSecondStep lets nobody through without it. The refusal carries the page
    // state which that step has to send back.
    if (!account.spec.otpCode.empty()) {
        account.secondStepPending = true;
        return refuse(codes::kSecondStepNeeded, "second step needed");
    }
    return loginSucceeded(account, sid, callback, entry);
}

Reply Simulator::Impl::serveSecondStep(const httplib::Request& req, Json& entry) {
    if (req.method != "POST") {
        entry["outcome"] = "method not allowed";
        return Reply::ofJson(Json{{"code", 405}, {"description", "POST expected"}}, 405);
    }
    const FormFields fields = fieldsOf(req);
    entry["query"] = logFields(fields);
    const std::string sid = fieldValue(fields, "sid").value_or("");
    // An empty sid is refused below, but the refusal still carries a usable state, the one for
    // "passport".
    const std::string qs = queryStateFor(sid.empty() ? "passport" : sid);
    const std::string callbackParam = fieldValue(fields, "callback").value_or("");
    auto refuse = [&](int code, const std::string& why) {
        entry["outcome"] = why;
        return accountReply(Json{{"code", code}, {"description", why}, {"sid", sid}, {"qs", qs},
                                 {"_sign", signatureOfState(qs)}, {"callback", callbackParam}});
    };
    // The sid is tested on its own because an empty one falls back to the "passport" state, which
    // a client could match.
    if (sid.empty() || fieldValue(fields, "qs").value_or("") != qs ||
        fieldValue(fields, "_sign").value_or("") != signatureOfState(qs)) {
        return refuse(codes::kLoginRequired, "login page state missing or not signed");
    }
    const std::string tokenPrefix = "https://" + authority(scenario.hosts.token) + "/";
    // Unlike credentials, this step does not replace a foreign callback with the default but
    // refuses the request.
    if (callbackParam.rfind(tokenPrefix, 0) != 0) return refuse(codes::kLoginRequired, "callback not allowed");
    std::lock_guard lock(mutex);
    auto it = accounts.find(fieldValue(fields, "user").value_or(""));
    // The end test comes first, as the flag can only be read from a found account. Unknown users
    // and accounts with nothing pending get the same answer.
    if (it == accounts.end() || !it->second.secondStepPending) {
        return refuse(codes::kLoginRequired, "no second step pending");
    }
    AccountState& account = it->second;
    entry["userId"] = account.spec.userId;
    entry["trust"] = fieldValue(fields, "trust").value_or("");
    // A wrong code leaves the flag set, so the client can try again without repeating the
    // password.
    if (fieldValue(fields, "code").value_or("") != account.spec.otpCode) {
        return refuse(codes::kWrongOtpCode, "wrong one-time code");
    }
    return loginSucceeded(account, sid, callbackParam, entry);
}

Reply Simulator::Impl::serveCaptchaImage(const httplib::Request& req, Json& entry) {
    if (req.method != "GET") {
        entry["outcome"] = "method not allowed";
        return Reply::ofJson(Json{{"code", 405}, {"description", "GET expected"}}, 405);
    }
    entry["query"] = logFields(fieldsOf(req));
    entry["outcome"] = "ok";
    // The same picture for every request. The expected answer comes from the account's
    // captchaCode, not from the image.
    return Reply::ofText(captchaPng(), 200, "image/png");
}

Reply Simulator::Impl::servePhoneTicket(const httplib::Request& req, Json& entry) {
    const FormFields fields = fieldsOf(req);
    entry["query"] = logFields(fields);
    std::lock_guard lock(mutex);
    auto it = accounts.find(fieldValue(fields, "user").value_or(""));
    // An account without a phoneTicket has no phone to send to. A wrong method gets this same
    // refusal here, not the 405 of the other handlers.
    if (req.method != "POST" || it == accounts.end() || it->second.spec.phoneTicket.empty()) {
        entry["outcome"] = "no safe phone";
        return accountReply(Json{{"code", codes::kWrongTicket}, {"description", "no safe phone for the user"}});
    }
    // No message leaves the simulator: sending is just this count, which serveVerifyPhone wants
    // above zero.
    ++it->second.phoneTicketsSent;
    entry["outcome"] = "ok";
    return accountReply(Json{{"code", 0}, {"description", "ticket sent"}});
}

// A right ticket hands out a check location; the GET of that location logs in.
Reply Simulator::Impl::serveVerifyPhone(const httplib::Request& req, Json& entry) {
    const FormFields fields = fieldsOf(req);
    entry["query"] = logFields(fields);
    std::lock_guard lock(mutex);
    auto it = accounts.find(fieldValue(fields, "user").value_or(""));
    // The right ticket alone is not enough; servePhoneTicket must have run for the account before.
    // The end test precedes both uses of the iterator.
    if (req.method != "POST" || it == accounts.end() || it->second.phoneTicketsSent == 0 ||
        fieldValue(fields, "ticket").value_or("") != it->second.spec.phoneTicket) {
        entry["outcome"] = "wrong ticket";
        return accountReply(Json{{"code", codes::kWrongTicket}, {"description", "wrong or unsent ticket"}});
    }
    // The id stands for the verified user in the location's "t" field. The map keeps the user id
    // and no reference to the account, so serveAuthCheck looks the account up again.
    const std::string id = hexLower(randomBytes(12));
    checkTickets[id] = it->second.spec.userId;
    entry["outcome"] = "ok";
    return accountReply(Json{{"code", 0},
                             {"description", "verified"},
                             {"location", "https://" + authority(scenario.hosts.account) + kAuthCheckPath +
                                              "?t=" + id}});
}

Reply Simulator::Impl::serveAuthCheck(const httplib::Request& req, Json& entry) {
    const FormFields fields = fieldsOf(req);
    entry["query"] = logFields(fields);
    std::lock_guard lock(mutex);
    auto t = checkTickets.find(fieldValue(fields, "t").value_or(""));
    if (req.method != "GET" || t == checkTickets.end()) {
        entry["outcome"] = "unknown check ticket";
        return accountReply(Json{{"code", codes::kLoginRequired}, {"description", "unknown check ticket"}});
    }
    // The account is looked up before the erase, which invalidates t. The check ticket goes even
    // when the user is unknown, so each location works once.
    auto a = accounts.find(t->second);
    checkTickets.erase(t);
    if (a == accounts.end()) {
        entry["outcome"] = "unknown user";
        return accountReply(Json{{"code", codes::kLoginRequired}, {"description", "unknown user"}});
    }
    // This way in has no login page and so no sid or callback from the client; the scenario's
    // cloud sid and the default token address stand in.
    const std::string callback = "https://" + authority(scenario.hosts.token) + kTokenPath;
    return loginSucceeded(a->second, scenario.cloudSid, callback, entry);
}

// The user's core info for the user API service: the service token in the
// cookies, "userId" in the fixed-IV form, signed over its encrypted value, and
// the answer in the same form. An unknown or expired token answers code 401.
Reply Simulator::Impl::serveCoreInfo(const httplib::Request& req, Json& entry) {
    if (req.method != "GET") {
        entry["outcome"] = "method not allowed";
        return Reply::ofJson(Json{{"code", 405}, {"description", "GET expected"}}, 405);
    }
    const FormFields query = parseQueryOfTarget(req.target);
    entry["query"] = logFields(query);
    const auto cookies = parseCookies(req.get_header_value("Cookie"));
    std::lock_guard lock(mutex);
    auto user = cookies.find("userId");
    // Without a userId cookie this yields the end iterator, so both cases share the refusal below.
    // That refusal is plain JSON, because without an account there is no security to encrypt with.
    auto a = user == cookies.end() ? accounts.end() : accounts.find(user->second);
    if (a == accounts.end()) {
        entry["outcome"] = "unknown user";
        return Reply::ofJson(Json{{"code", 403}, {"description", "unknown user"}}, 403);
    }
    AccountState& account = a->second;
    // One security serves the whole exchange: it decrypts the request's userId, checks the
    // signature and encrypts the answer.
    const std::string security = securityForSid(account, scenario.userApiSid);
    // From here on refusals are encrypted too, so a client has to decrypt the body before it can
    // read the code. If encryption fails, the body is empty.
    auto sealed = [&](Json json) {
        Reply reply = Reply::ofText(fixedIvEncrypt(json.dump(), security, scenario.aesIv).value_or(""));
        return reply;
    };
    auto token = cookies.find("serviceToken");
    std::string why;
    // The token is checked for the user API's sid. The end test comes first, since the cookie's
    // value is read in the second half.
    if (token == cookies.end() || !serviceTokenValid(account, scenario.userApiSid, token->second, &why)) {
        entry["outcome"] = "service token refused";
        return sealed(Json{{"code", 401}, {"description", "service token refused"}});
    }
    std::map<std::string, std::string> signedParams;
    for (const auto& [key, value] : query) {
        if (key != "signature") signedParams[key] = value;
    }
    auto expected = requestSignature("GET", kCoreInfoPath, signedParams, security);
    auto signature = fieldValue(query, "signature");
    // Valid needs a computed signature, a sent one and equality; a request without a signature is
    // logged as invalid and refused below.
    entry["signature"] = expected && signature && *expected == *signature ? "valid" : "invalid";
    auto encryptedUser = fieldValue(query, "userId");
    auto plainUser = encryptedUser ? fixedIvDecrypt(*encryptedUser, security, scenario.aesIv) : std::nullopt;
    entry["userIdEncrypted"] = plainUser.has_value();
    // The decrypted id must also be that of the account found through the cookie, so a well-formed
    // request that names another user is refused.
    if (entry["signature"] != "valid" || !plainUser || *plainUser != account.spec.userId) {
        entry["outcome"] = "bad request";
        return sealed(Json{{"code", 10017}, {"description", "bad parameters or signature"}});
    }
    entry["outcome"] = "ok";
    // An account without a country reports the region "CN"; the locale is the same for all
    // accounts.
    return sealed(Json{{"code", 0},
                       {"data",
                        {{"userId", userIdValue(account.spec.userId)},
                         {"userName", account.spec.nickname},
                         {"icon", account.spec.icon},
                         {"locale", "en_US"},
                         {"region", account.spec.country.empty() ? "CN" : account.spec.country},
                         {"userAddresses", account.spec.addresses}}}});
}

Reply Simulator::Impl::serveToken(const httplib::Request& req, Json& entry) {
    // Only the start of the path is compared, so a callback with a longer path such as "/sts/more"
    // is served as well.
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
    // "d" is the ticket id that loginSucceeded put into the location; clientSign has to be added
    // by the client itself.
    if (!ticketId || !sign) return forbidden("the token step needs d and clientSign");

    std::lock_guard lock(mutex);
    auto t = tickets.find(*ticketId);
    if (t == tickets.end()) return forbidden("unknown login ticket");
    Ticket& ticket = t->second;
    // Used tickets stay in the map until a sweep, which is how a second use can be told from an
    // unknown id.
    if (ticket.used) return forbidden("login ticket used before");
    if (now() - ticket.issuedAt > kTicketLifetime) return forbidden("login ticket expired");
    // The location alone is not enough: the signature is made from the nonce and security, which
    // the client got in the body of the login reply.
    if (clientSign(ticket.nonce, ticket.security) != *sign) return forbidden("clientSign does not match");
    // Marked only after the signature matched, so a wrong clientSign does not use the ticket up.
    // Test and mark happen under one lock, so two requests at once can't both redeem it.
    ticket.used = true;
    auto a = accounts.find(ticket.userId);
    if (a == accounts.end()) return forbidden("unknown user");
    entry["userId"] = ticket.userId;
    entry["sid"] = ticket.sid;

    // The token is minted for the sid stored at login; a "sid" in this request's query is only
    // logged.
    std::string token = mintServiceToken(a->second, ticket.sid);
    Reply reply = Reply::ofText("ok");
    // The token is handed out in this cookie alone; the body is just "ok".
    reply.headers.emplace_back("Set-Cookie", "serviceToken=" + token + "; Path=/");
    reply.headers.emplace_back("Set-Cookie", "cUserId=" + a->second.spec.cUserId + "; Path=/");
    entry["outcome"] = "ok";
    return reply;
}

}  // namespace cloudsim
