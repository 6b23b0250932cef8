// The account service's encrypted channel: the channel token over HTTPS, and
// the login page and credentials over plain HTTP with every non-public
// parameter and cookie in the random-IV form, signed with "_caSign" and
// answered in the same form.
#include "cloud-sim/Crypto.h"
#include "cloud-sim/Http.h"
#include "cloud-sim/SimulatorImpl.h"

namespace cloudsim {

namespace {

constexpr char kTokenPath[] = "/ca/getTokenCA";
constexpr char kLoginPath[] = "/pass/serviceLoginCA";
constexpr char kCredentialsPath[] = "/pass/serviceLoginAuth2CA";
// This name is used twice: as the data field that hands out the token and as the cookie that
// brings it back.
constexpr char kTokenCookie[] = "passport_ca_token";

// Names starting with an underscore travel unencrypted. An empty name does not count as public, so
// its value has to decrypt.
bool isPublicParam(const std::string& name) { return !name.empty() && name[0] == '_'; }

bool isPublicCookie(const std::string& name) {
    // The rfind call with position 0 is a prefix test: "__x" passes, "x__" does not.
    return name == kTokenCookie || name == "deviceId" || name == "sdkVersion" || name.rfind("__", 0) == 0;
}

// The same number serves as HTTP status and as "code" in the body, and the reason goes to both the
// log entry and the client.
Reply channelError(int status, const std::string& why, Json& entry) {
    entry["outcome"] = why;
    return Reply::ofJson(Json{{"code", status}, {"description", why}}, status);
}

}  // namespace

Reply Simulator::Impl::serveChannelToken(const httplib::Request& req, Json& entry) {
    if (req.path != kTokenPath || req.method != "GET") return channelError(404, "unknown path " + req.path, entry);
    const FormFields query = parseQueryOfTarget(req.target);
    entry["query"] = Json{{"_ver", fieldValue(query, "_ver").value_or("")}};
    // Only the presence of the cookie is logged, not its value.
    entry["deviceIdCookie"] = parseCookies(req.get_header_value("Cookie")).count("deviceId") > 0;
    std::lock_guard lock(mutex);
    // The scripted failures count down only for requests whose Host maps to "channel". With a
    // count of 2, two fetches there get 503 and the third gets a token, while other hosts are
    // served throughout.
    if (serviceOfHost(hostWithoutPort(req.get_header_value("Host"))) == "channel" && channelTokenFetchFailures > 0) {
        --channelTokenFetchFailures;
        return channelError(503, "token fetch fails on the channel host", entry);
    }
    const std::string token = hexLower(randomBytes(16));
    const std::string security = base64Encode(randomBytes(16));
    // serveChannel looks the key up by this token and does not remove it, so one token serves many
    // requests.
    channelTokens[token] = security;
    entry["outcome"] = "ok";
    Reply reply = Reply::ofJson(
        Json{{"code", 0}, {"description", "ok"}, {"data", {{kTokenCookie, token}, {"casecurity", security}}}});
    reply.prefix = kLoginReplyMarker;
    return reply;
}

Reply Simulator::Impl::serveChannel(const httplib::Request& req, Json& entry) {
    const bool page = req.path == kLoginPath && req.method == "GET";
    const bool credentialsPost = req.path == kCredentialsPath && req.method == "POST";
    if (!page && !credentialsPost) return channelError(404, "unknown path " + req.path, entry);
    // Query and body parameters go into one list, so the signature check and the decryption below
    // treat them alike.
    FormFields fields = parseQueryOfTarget(req.target);
    if (req.method == "POST") {
        for (auto& item : parseForm(req.body)) fields.push_back(std::move(item));
    }
    const auto cookies = parseCookies(req.get_header_value("Cookie"));
    entry["caTag"] = req.get_header_value("caTag");

    // The key and the disabled time are copied out under the lock, so that the signature and
    // cipher work can run without it.
    std::string security;
    std::int64_t disabledFor = 0;
    {
        std::lock_guard lock(mutex);
        auto tokenCookie = cookies.find(kTokenCookie);
        if (tokenCookie != cookies.end()) {
            auto known = channelTokens.find(tokenCookie->second);
            if (known != channelTokens.end()) security = known->second;
        }
        disabledFor = channelDisabledSeconds;
        // A scripted refusal makes a known token look unknown for this request only. The stored
        // entry stays, and the count drops even when the token was unknown anyway.
        if (channelTokenRefusals > 0) {
            --channelTokenRefusals;
            security.clear();
        }
    }
    // A missing cookie, an unknown token and a scripted refusal all end here with the same answer.
    // This test comes before the disabled one, so a client without a valid token sees "passportCA"
    // even while the channel is disabled.
    if (security.empty()) {
        Reply reply = channelError(401, "unknown channel token", entry);
        reply.headers.emplace_back("WWW-Authenticate", "passportCA");
        return reply;
    }
    if (disabledFor > 0) {
        Reply reply = channelError(401, "channel disabled", entry);
        reply.headers.emplace_back("WWW-Authenticate", "passportCA-Disabled");
        reply.headers.emplace_back("CA-DISABLE-SECONDS", std::to_string(disabledFor));
        return reply;
    }

    // "_caSign" covers every parameter as sent, the encrypted values included.
    std::map<std::string, std::string> signedParams;
    // The map orders the parameters by name, and for a repeated name the last value counts. The
    // nonce stays in, so it is signed too.
    for (const auto& [key, value] : fields) {
        if (key != "_caSign") signedParams[key] = value;
    }
    const auto caSign = fieldValue(fields, "_caSign");
    const auto expected = requestSignature(req.method, req.path, signedParams, security);
    // A request without "_caSign", or one for which no signature could be computed, counts as
    // invalid as well.
    entry["caSign"] = caSign && expected && *caSign == *expected ? "valid" : "invalid";
    if (entry["caSign"] != "valid") return channelError(403, "_caSign does not match", entry);
    if (!fieldValue(fields, "_nonce")) return channelError(400, "no _nonce", entry);

    FormFields plain;
    Json encryptedNames = Json::array();
    Json plainNames = Json::array();
    for (const auto& [key, value] : fields) {
        // These two belong to the channel itself and are not passed on to the login handlers.
        if (key == "_caSign" || key == "_nonce") continue;
        if (isPublicParam(key)) {
            plainNames.push_back(key);
            plain.emplace_back(key, value);
            continue;
        }
        // One parameter that does not decrypt refuses the whole request, whereas such a cookie is
        // only logged and dropped further down.
        auto decrypted = randomIvDecrypt(value, security);
        if (!decrypted) return channelError(400, "parameter " + key + " is not in the channel's form", entry);
        encryptedNames.push_back(key);
        plain.emplace_back(key, *decrypted);
    }
    entry["encryptedParams"] = encryptedNames;
    entry["plainParams"] = plainNames;
    std::map<std::string, std::string> plainCookies;
    Json encryptedCookies = Json::array();
    Json publicCookies = Json::array();
    Json clearCookies = Json::array();
    for (const auto& [name, value] : cookies) {
        if (isPublicCookie(name)) {
            publicCookies.push_back(name);
            plainCookies[name] = value;
            continue;
        }
        auto decrypted = randomIvDecrypt(value, security);
        if (!decrypted) {
            // A cookie the client's store added on its own: it is not part of
            // the channel's request and is not taken.
            clearCookies.push_back(name);
            continue;
        }
        encryptedCookies.push_back(name);
        plainCookies[name] = *decrypted;
    }
    entry["encryptedCookies"] = encryptedCookies;
    entry["publicCookies"] = publicCookies;
    entry["clearCookies"] = clearCookies;

    // The handlers get decrypted values only and need no knowledge of the channel. Refusals above
    // have already returned, so those go out unencrypted.
    Reply reply = page ? loginPage("GET", req.path, plain, plainCookies, entry) : credentials(plain, entry);
    // The answer goes back in the channel's form: the body and every cookie value.
    std::string text = reply.prefix + (reply.hasJson ? reply.json.dump() : reply.text);
    // The prefix is already part of the encrypted text, so it is cleared below to keep it from
    // being sent a second time in clear. hasJson is turned off because the body is now plain text.
    reply.text = randomIvEncrypt(text, security).value_or("");
    reply.hasJson = false;
    reply.prefix.clear();
    reply.contentType = "text/plain; charset=utf-8";
    for (auto& [name, value] : reply.headers) {
        if (name != "Set-Cookie") continue;
        // Only the value is encrypted; name and attributes stay readable. For "userId=42; Path=/",
        // eq is 6 and end is 9, so 9 - 6 - 1 = 2 characters, "42", are replaced and "; Path=/" is
        // put back after them.
        const std::size_t eq = value.find('=');
        const std::size_t end = value.find(';');
        if (eq == std::string::npos) continue;
        const std::string cookieValue = value.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
        const std::string rest = end == std::string::npos ? "" : value.substr(end);
        value = value.substr(0, eq + 1) + randomIvEncrypt(cookieValue, security).value_or("") + rest;
    }
    return reply;
}

}  // namespace cloudsim
