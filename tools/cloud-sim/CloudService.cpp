// The IoT cloud: the signed and encrypted request road, server side, and the APIs
// behind it.
#include <algorithm>
#include <cmath>

#include "cloud-sim/Crypto.h"
#include "cloud-sim/Http.h"
#include "cloud-sim/SimulatorImpl.h"

namespace cloudsim {

namespace {

// The prefix has no trailing slash, so dropping sizeof minus one characters (the NUL is not
// counted) keeps the slash of the rest: "/app/home/profile" becomes "/home/profile".
constexpr char kApiPrefix[] = "/app";
constexpr char kRpcPrefix[] = "/home/rpc/";
// A trigger for a sweep, not a hard limit: above this size serveCloud drops the nonces outside the
// time window and keeps the others, however many they are.
constexpr std::size_t kMaxNonces = 20000;

// Puts the same message into the log entry and the reply. The reply leaves encryptWith unset,
// unlike the one serveCloud gives after a full pass.
Reply protocolError(Json& entry, int code, const std::string& message) {
    entry["outcome"] = message;
    return Reply::ofJson(cloudError(code, message), 400);
}

// The reason goes into the log entry alone; the client gets the same "auth err" whatever the cause
// was.
Reply unauthorized(Json& entry, const std::string& why) {
    entry["outcome"] = "unauthorized: " + why;
    return Reply::ofJson(Json{{"code", 401}, {"message", "auth err"}}, 401);
}

// A null result leaves the "result" member out altogether, while an empty array or a zero is still
// sent.
Json okReply(Json result) {
    Json reply{{"code", codes::kOk}, {"message", "ok"}};
    if (!result.is_null()) reply["result"] = std::move(result);
    return reply;
}

// A text, or a number's decimal text, or a boolean; for RPC parameters, which
// the widget sends as texts.
std::optional<std::string> paramText(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) return value.dump();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    return std::nullopt;
}

// Goes through paramText, so true, 1, "1" and "on" all mean true. The match is exact: "ON" and the
// float 1.0, whose text is "1.0", give no value.
std::optional<bool> paramBool(const Json& value) {
    auto text = paramText(value);
    if (!text) return std::nullopt;
    if (*text == "on" || *text == "true" || *text == "1") return true;
    if (*text == "off" || *text == "false" || *text == "0") return false;
    return std::nullopt;
}

// JSON numbers are taken directly and other values by way of their text. A boolean becomes "true"
// or "false", which std::stod throws on, so it ends as no value.
std::optional<double> paramNumber(const Json& value) {
    if (value.is_number()) return value.get<double>();
    auto text = paramText(value);
    if (!text || text->empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        double v = std::stod(*text, &used);
        // The whole text has to be a number: "12px" stops after 2 of 4 characters and is refused.
        // std::stod also reads "inf" and "nan", hence the finite check.
        if (used != text->size() || !std::isfinite(v)) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool isOn(const Json& props) {
    auto it = props.find("on");
    if (it == props.end()) return true;  // a device without the flag counts as switched on
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    // A text that paramBool does not know counts as switched off, whereas a missing flag or
    // another JSON type counts as on.
    if (it->is_string()) return paramBool(*it).value_or(false);
    return true;
}

// "on" is written as a boolean whatever type it had before. "power" is kept in step only where the
// device already has it as a text, so no new property appears on the others.
void setOn(Json& props, bool on) {
    props["on"] = on;
    if (props.contains("power") && props["power"].is_string()) props["power"] = on ? "on" : "off";
}

// A member that is a text, or the empty text.
std::string textMember(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Items that are not texts are dropped without an error, and a value that is not an array gives an
// empty list. The callers read an empty "dids" list as "no filter".
std::vector<std::string> textList(const Json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& item : value) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

// For an array, each item must be an object carrying the key; a single item without it fails the
// whole request.
bool hasAccessKey(const Json& data, const std::string& accessKey) {
    auto keyOf = [&](const Json& object) {
        auto it = object.find("accessKey");
        return it != object.end() && it->is_string() && it->get<std::string>() == accessKey;
    };
    if (data.is_object()) return keyOf(data);
    if (data.is_array()) {
        for (const auto& item : data) {
            if (!item.is_object() || !keyOf(item)) return false;
        }
        return true;
    }
    return false;
}

}  // namespace

// Returns a pointer into the devices container, so changes made through it are kept. An empty DID
// finds nothing, which lets callers pass on a missing parameter. It takes no lock; serveCloud
// holds the mutex around the handlers that call it.
DeviceState* Simulator::Impl::findDevice(const std::string& did) {
    if (did.empty()) return nullptr;
    for (auto& device : devices) {
        if (equalsIgnoringCase(device.spec.did, did)) return &device;
    }
    return nullptr;
}

// True for the owner and for users the device is shared with. An unbound device has an empty
// owner, so it is not visible in this sense, and the listing handlers treat that case on their
// own.
bool Simulator::Impl::visibleTo(const DeviceState& device, const std::string& userId) const {
    if (device.spec.owner == userId) return true;
    return std::find(device.spec.sharedWith.begin(), device.spec.sharedWith.end(), userId) !=
           device.spec.sharedWith.end();
}

Json Simulator::Impl::deviceEntry(const DeviceState& device, const std::string& userId) const {
    const DeviceSpec& d = device.spec;
    const bool owned = d.owner == userId;
    // Owned wins over shared, so the two flags are never both 1. For an unbound device shown to a
    // user who is not in its share list, both are 0.
    const bool shared = !owned && visibleTo(device, userId);
    Json entry{{"did", d.did},          {"model", d.model},
               {"name", d.name},        {"isOnline", d.online},
               {"adminFlag", owned ? 1 : 0},
               {"shareFlag", shared ? 1 : 0},
               {"prop", d.props},       {"pid", d.pid},
               {"permitLevel", d.permitLevel}};
    auto addText = [&](const char* key, const std::string& value) {
        // An empty text leaves the member out instead of sending "".
        if (!value.empty()) entry[key] = value;
    };
    addText("token", d.token);
    addText("localip", d.localip);
    addText("desc", d.desc);
    addText("ssid", d.ssid);
    addText("bssid", d.bssid);
    addText("mac", d.mac);
    addText("parent_id", d.parentId);
    addText("parent_model", d.parentModel);
    if (d.extra.is_object()) entry["extra"] = d.extra;
    if (shared) {
        Json owner{{"userid", userIdValue(d.owner)}};
        // The owner's id is sent even if no such account exists; only the nickname and icon depend
        // on the lookup.
        auto it = accounts.find(d.owner);
        if (it != accounts.end()) {
            owner["nickname"] = it->second.spec.nickname;
            if (!it->second.spec.icon.empty()) owner["icon"] = it->second.spec.icon;
        }
        entry["owner"] = owner;
    }
    // Must stay last: members of the record replace the computed ones of the same name.
    for (const auto& [key, value] : d.record.items()) entry[key] = value;
    return entry;
}

// Picks the secret in three steps: the account's main one for the cloud service, then one
// configured for this service, then a derived one. The derived one needs no storage, since the
// same inputs give the same bytes.
std::string Simulator::Impl::securityForSid(const AccountState& account,
                                            const std::string& sid) const {
    if (sid == scenario.cloudSid) return account.spec.ssecurity;
    auto it = account.spec.serviceSecurities.find(sid);
    if (it != account.spec.serviceSecurities.end()) return it->second;
    // Another service: a secret of its own, stable per account and service.
    Bytes seed = base64Decode(account.spec.ssecurity).value_or(Bytes{});
    Bytes sidBytes = toBytes(sid);
    seed.insert(seed.end(), sidBytes.begin(), sidBytes.end());
    Bytes derived = sha256(seed);
    // SHA-256 gives 32 bytes, of which the first 16 are kept; their Base64 text has 24 characters.
    derived.resize(16);
    return base64Encode(derived);
}

// Adds a new token without cancelling the earlier ones, so several logins of one account can stay
// valid side by side. The 24 random bytes become 32 Base64 characters with no padding.
std::string Simulator::Impl::mintServiceToken(AccountState& account, const std::string& sid) {
    std::string value = base64Encode(randomBytes(24));
    double lifetime = account.spec.serviceTokenLifetime;
    // An expiry of 0 means the token never expires; serviceTokenValid relies on that, and a
    // lifetime of zero or less leads to it.
    account.tokens[sid].push_back({value, lifetime > 0 ? now() + lifetime : 0});
    auto& list = account.tokens[sid];
    // New tokens go to the back, so the front one is the oldest: minting the 17th for a service
    // drops the first.
    if (list.size() > 16) list.erase(list.begin());
    return value;
}

// A token is valid only for the service it was minted for. The reason is written only when the
// result is false, and the pointer has to be valid then.
bool Simulator::Impl::serviceTokenValid(const AccountState& account, const std::string& sid,
                                        const std::string& token, std::string* why) const {
    auto it = account.tokens.find(sid);
    if (it != account.tokens.end()) {
        for (const auto& candidate : it->second) {
            if (candidate.value != token) continue;
            // The expiry moment itself already counts as expired.
            if (candidate.expiresAt != 0 && candidate.expiresAt <= now()) {
                *why = "service token expired";
                return false;
            }
            return true;
        }
    }
    *why = "service token unknown";
    return false;
}

// Statistics uploads come as a plain form: no cookies, nonce, signature or encryption are
// involved, only the access key inside the JSON.
Reply Simulator::Impl::serveStat(const httplib::Request& req, Json& entry) {
    entry["api"] = "/stat/stat_info";
    if (req.method != "POST") return protocolError(entry, codes::kBadParams, "POST expected");
    FormFields form = parseForm(req.body);
    auto data = fieldValue(form, "data");
    if (!data) return protocolError(entry, codes::kMissingField, "missing form field data");
    // With exceptions switched off, bad JSON comes back as a discarded value, which the next check
    // turns into an error reply.
    Json params = Json::parse(*data, nullptr, false);
    if (params.is_discarded() || !params.is_object()) {
        return protocolError(entry, codes::kBadData, "data is not a JSON object");
    }
    entry["params"] = params;
    if (!hasAccessKey(params, scenario.accessKey)) {
        return protocolError(entry, codes::kBadAccessKey, "wrong access key");
    }
    {
        // The lock covers only the append, because parsing and checking work on the request's own
        // data.
        std::lock_guard lock(mutex);
        statUploads.push_back(params);
    }
    entry["outcome"] = "ok";
    Json reply{{"code", codes::kOk},
               {"message", "ok"},
               {"interval", scenario.statInterval},
               {"max_number", scenario.statMaxNumber}};
    return Reply::ofJson(reply);
}

// The checks run in a fixed order: path, HTTP method, cookies, token, region, form, nonce, outer
// signature, decryption, inner signature, access key. The first one to fail decides the error
// code. Only then is a handler run, and its reply is marked for encryption with the key of this
// request.
Reply Simulator::Impl::serveCloud(const httplib::Request& req, Json& entry) {
    const std::string& path = req.path;
    // rfind with position 0 tests the start of the text only, so a prefix further inside the path
    // does not count.
    if (path.rfind(std::string(kApiPrefix) + "/", 0) != 0) {
        entry["outcome"] = "unknown path";
        return Reply::ofJson(cloudError(-404, "unknown api " + path), 404);
    }
    const std::string api = path.substr(sizeof(kApiPrefix) - 1);
    entry["api"] = api;
    static const char* kApis[] = {"/home/device_list", "/home/device_new", "/user/get_user_config",
                                  "/device/extra_info", "/home/profile",
                                  "/zopush/add",        "/zopush/unreg",
                                  "/device/bltapplydid", "/device/bltbind",
                                  "/third/api",         "/third/api_result"};
    // The DID follows the prefix, so a bare "/home/rpc/" of 10 characters is not an RPC call and
    // ends as an unknown path.
    const bool isRpc = api.rfind(kRpcPrefix, 0) == 0 && api.size() > sizeof(kRpcPrefix) - 1;
    if (!isRpc && !isDeviceServiceApi(api) && std::find(std::begin(kApis), std::end(kApis), api) == std::end(kApis)) {
        entry["outcome"] = "unknown path";
        return Reply::ofJson(cloudError(-404, "unknown api " + api), 404);
    }
    if (req.method != "POST") return protocolError(entry, codes::kBadParams, "POST expected");

    // Who asks: the session cookies.
    auto cookies = parseCookies(req.get_header_value("Cookie"));
    Json cookieNames = Json::array();
    // Only the names are logged, which keeps the service token out of the log entry.
    for (const auto& [name, value] : cookies) cookieNames.push_back(name);
    entry["cookies"] = cookieNames;
    auto userCookie = cookies.find("userId");
    auto tokenCookie = cookies.find("serviceToken");
    if (userCookie == cookies.end() || userCookie->second.empty()) {
        return unauthorized(entry, "no userId cookie");
    }
    entry["userId"] = userCookie->second;
    if (tokenCookie == cookies.end() || tokenCookie->second.empty()) {
        return unauthorized(entry, "no serviceToken cookie");
    }

    std::string userId = userCookie->second;
    std::string rawSecurity;
    {
        // The account is read under the lock, and what the later steps need is copied out, so that
        // the hashing and decryption run without holding it.
        std::lock_guard lock(mutex);
        auto it = accounts.find(userId);
        if (it == accounts.end()) return unauthorized(entry, "unknown user");
        std::string why;
        if (!serviceTokenValid(it->second, scenario.cloudSid, tokenCookie->second, &why)) {
            return unauthorized(entry, why);
        }
        // The account's data live in its own region: the host must carry its country.
        const std::string& country = it->second.spec.country;
        const std::string host = hostWithoutPort(req.get_header_value("Host"));
        // An account with no country or with "cn" uses the plain API host; one with "de" must be
        // addressed at the same host with "de." in front. Ports are removed on both sides before
        // comparing.
        std::string expected = (country.empty() || country == "cn")
                                   ? hostWithoutPort(scenario.hosts.api)
                                   : hostWithoutPort(country + "." + scenario.hosts.api);
        if (host != expected) {
            return protocolError(entry, codes::kWrongRegion,
                                 "the account of region \"" + country + "\" is served on " +
                                     expected + ", not on " + host);
        }
        rawSecurity = it->second.spec.ssecurity;
    }

    // The form: data, rc4_hash__, signature, _nonce.
    FormFields form = parseForm(req.body);
    std::map<std::string, std::string> fields;
    for (const auto& [key, value] : form) {
        // A repeated field is refused because the map holds one value per key, and the signature
        // would otherwise cover a value picked from two.
        if (fields.count(key)) return protocolError(entry, codes::kBadParams, "form field " + key + " given twice");
        fields[key] = value;
    }
    Json fieldNames = Json::array();
    for (const auto& [key, value] : fields) fieldNames.push_back(key);
    entry["form"] = fieldNames;
    for (const char* required : {"data", "rc4_hash__", "signature", "_nonce"}) {
        if (!fields.count(required)) {
            return protocolError(entry, codes::kMissingField,
                                 std::string("missing form field ") + required);
        }
    }

    auto nonce = Nonce::fromBase64(fields["_nonce"]);
    if (!nonce) return protocolError(entry, codes::kBadNonce, "_nonce is not Base64 of 12 bytes");
    const std::int32_t minute = Nonce::minuteCount(now());
    // The subtraction is done in 64 bits so that a nonce with an extreme 32-bit minute count
    // cannot overflow. A positive skew means the client's clock is ahead.
    entry["nonceMinuteSkew"] = static_cast<std::int64_t>(nonce->minutes()) - minute;
    // The limit itself is still allowed: with a window of 5, a skew of 5 or -5 passes and 6 does
    // not.
    if (std::llabs(static_cast<std::int64_t>(nonce->minutes()) - minute) >
        scenario.nonceWindowMinutes) {
        return protocolError(entry, codes::kStaleNonce, "_nonce is out of the time window");
    }
    {
        std::lock_guard lock(mutex);
        // emplace reports false if the nonce is already stored. Storing and testing are one step
        // under the lock, so of two equal requests at the same time only one gets through. A nonce
        // is used up even if a later check fails.
        if (!seenNonces.emplace(fields["_nonce"], nonce->minutes()).second) {
            return protocolError(entry, codes::kReplayedNonce, "_nonce was used before");
        }
        if (seenNonces.size() > kMaxNonces) {
            for (auto it = seenNonces.begin(); it != seenNonces.end();) {
                // Forgetting these is harmless to the replay check, since the window test above
                // refuses such a nonce before the set is asked.
                if (std::llabs(static_cast<std::int64_t>(it->second) - minute) >
                    scenario.nonceWindowMinutes) {
                    it = seenNonces.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    auto secretBytes = base64Decode(rawSecurity);
    // The nonce goes into the session key, so each new nonce gives other signatures and another
    // key stream for the same account secret.
    const std::string security = sessionSecurity(secretBytes.value_or(Bytes{}), nonce->raw);

    // Outer signature: over the encrypted values.
    std::map<std::string, std::string> encrypted;
    for (const auto& [key, value] : fields) {
        // These two travel in the clear and are left out of the signed fields. The encrypted
        // rc4_hash__ stays in, so the outer signature covers it too.
        if (key != "signature" && key != "_nonce") encrypted[key] = value;
    }
    auto outer = requestSignature("POST", api, encrypted, security);
    if (!outer || *outer != fields["signature"]) {
        return protocolError(entry, codes::kBadSignature, "signature does not match");
    }

    // Decrypt the values in ascending key order with one running key stream.
    auto coder = Rc4DropCoder::fromBase64Key(security);
    std::map<std::string, std::string> plain;
    for (const auto& [key, value] : encrypted) {
        auto bytes = coder->decryptBase64(value);
        if (!bytes) return protocolError(entry, codes::kBadData, key + " is not Base64");
        plain[key] = toString(*bytes);
    }
    const std::string innerHash = plain["rc4_hash__"];
    // The inner signature was made before rc4_hash__ existed, so the field has to be removed
    // before the signature is computed again over the plain values.
    plain.erase("rc4_hash__");
    auto inner = requestSignature("POST", api, plain, security);
    if (!inner || *inner != innerHash) {
        return protocolError(entry, codes::kBadInnerSignature, "rc4_hash__ does not match");
    }
    Json params = Json::parse(plain["data"], nullptr, false);
    if (params.is_discarded() || !(params.is_object() || params.is_array())) {
        return protocolError(entry, codes::kBadData, "data is not JSON");
    }
    entry["params"] = params;
    if (!hasAccessKey(params, scenario.accessKey)) {
        return protocolError(entry, codes::kBadAccessKey, "wrong access key");
    }
    // The Bluetooth calls carry the device's login token and bind key: the
    // log shows that they were there, not what they were.
    if (entry["params"].is_object()) {
        // This changes the copy in the log entry; params keeps the real values, which the
        // Bluetooth handlers below compare and store.
        Json& logged = entry["params"];
        if (logged.contains("token")) logged["token"] = "(set)";
        if (logged.contains("props") && logged["props"].is_array()) {
            for (auto& prop : logged["props"]) {
                if (prop.is_object() && prop.contains("value")) prop["value"] = "(set)";
            }
        }
    }

    Json result;
    {
        // The lock is held for the whole handler, since the handlers read and change accounts and
        // devices without locking themselves.
        std::lock_guard lock(mutex);
        auto it = accounts.find(userId);
        AccountState& account = it->second;
        if (isRpc) {
            // What follows the prefix is the DID: "/home/rpc/123" addresses device "123".
            result = cloudRpc(account, api.substr(sizeof(kRpcPrefix) - 1), params);
        } else if (api == "/home/device_list") {
            result = cloudDeviceList(account, params);
        } else if (api == "/home/device_new") {
            result = cloudDeviceNew(account, params);
        } else if (api == "/user/get_user_config") {
            result = cloudUserConfig(account, params);
        } else if (api == "/device/extra_info") {
            result = cloudExtraInfo(account, params);
        } else if (api == "/home/profile") {
            result = cloudProfile(account, params);
        } else if (api == "/device/bltapplydid") {
            result = cloudBltApplyDid(account, params);
        } else if (api == "/device/bltbind") {
            result = cloudBltBind(account, params);
        } else if (isDeviceServiceApi(api)) {
            result = cloudDeviceService(account, api, params);
        } else if (api == "/zopush/add") {
            result = cloudPushAdd(account, params);
        } else if (api == "/third/api") {
            result = cloudThirdApi(account, params);
        } else if (api == "/third/api_result") {
            result = cloudThirdApiResult(account, params);
        } else {
            // Only "/zopush/unreg" is left for this branch. A new entry in kApis needs a branch of
            // its own above, or it would be handled as this one.
            result = cloudPushUnreg(account, params);
        }
    }
    // "ok" means that the request passed the protocol checks. The handler may still have refused
    // it, for example for an offline device, and that shows in "code".
    entry["outcome"] = "ok";
    entry["code"] = result.value("code", 0);
    Reply reply = Reply::ofJson(std::move(result));
    reply.contentType = "text/plain; charset=utf-8";
    // The reply uses the session key made from this request's nonce, so the client can derive it
    // from what it sent.
    reply.encryptWith = security;
    return reply;
}

// Devices that newly came online on the phone's network: unbound devices that
// were provisioned and sit on the asked network (same BSSID ignoring case, or
// same SSID), or whose MAC is the asked "NewDeviceMac".
Json Simulator::Impl::cloudDeviceNew(AccountState& account, const Json& params) {
    if (!params.is_object()) return cloudError(codes::kBadParams, "parameters must be an object");
    const std::string ssid = textMember(params, "ssid");
    const std::string bssid = textMember(params, "bssid");
    const std::string mac = textMember(params, "NewDeviceMac");
    Json list = Json::array();
    for (const auto& device : devices) {
        const DeviceSpec& d = device.spec;
        if (!d.owner.empty() || !d.provisioned || !d.online) continue;
        // The tests for empty texts matter: without them a missing parameter would match each
        // device whose own field is empty. The SSID is compared exactly, while BSSID and MAC
        // ignore case.
        const bool onNetwork = (!bssid.empty() && equalsIgnoringCase(bssid, d.bssid)) || (!ssid.empty() && ssid == d.ssid) ||
                               (!mac.empty() && equalsIgnoringCase(mac, d.mac));
        if (onNetwork) list.push_back(deviceEntry(device, account.spec.userId));
    }
    return okReply(Json{{"list", list}});
}

// Decides in two steps: first whether the user may see the device at all, then whether the
// optional "dids" filter keeps it. The filter can only narrow the list, never add to it.
Json Simulator::Impl::cloudDeviceList(AccountState& account, const Json& params) {
    if (!params.is_object()) return cloudError(codes::kBadParams, "parameters must be an object");
    const std::string& userId = account.spec.userId;
    std::vector<std::string> localDids = textList(params.value("localDidList", Json()));
    std::vector<std::string> dids = textList(params.value("dids", Json()));
    // Only the JSON boolean true switches this on; 1 or "true" does not.
    const bool checkMoreWifi = params.value("checkMoreWifi", Json(false)) == Json(true);
    const std::string ssid = textMember(params, "ssid");
    const std::string bssid = textMember(params, "bssid");
    auto listed = [](const std::vector<std::string>& list, const std::string& did) {
        return std::any_of(list.begin(), list.end(),
                           [&](const std::string& d) { return equalsIgnoringCase(d, did); });
    };

    Json list = Json::array();
    for (const auto& device : devices) {
        const DeviceSpec& d = device.spec;
        bool include = visibleTo(device, userId);
        if (!include && d.owner.empty()) {
            // Devices nobody has bound yet: shown when the phone sees them on its
            // network, or when it asks for newly connected ones on its Wi-Fi.
            include = listed(localDids, d.did) ||
                      (checkMoreWifi && ((!bssid.empty() && equalsIgnoringCase(bssid, d.bssid)) ||
                                         (!ssid.empty() && ssid == d.ssid)));
        }
        if (!include) continue;
        if (!dids.empty() && !listed(dids, d.did)) continue;
        list.push_back(deviceEntry(device, userId));
    }
    return okReply(Json{{"list", list}});
}

// Runs one device method against the stored properties, so a later get_prop or device list shows
// what a set call changed. An unknown device and one the user may not see get the same reply,
// which does not tell them apart.
Json Simulator::Impl::cloudRpc(AccountState& account, const std::string& did, const Json& params) {
    DeviceState* device = findDevice(did);
    if (!device || !visibleTo(*device, account.spec.userId)) {
        return cloudError(codes::kNotFound, "device not found");
    }
    if (!params.is_object() || !params.contains("method") || !params["method"].is_string()) {
        return cloudError(codes::kBadParams, "the payload needs a method");
    }
    const std::string method = params["method"].get<std::string>();
    Json args = params.value("params", Json::array());
    // A single value is accepted in place of a list: "on" becomes ["on"].
    if (!args.is_array()) args = Json::array({args});
    Json reply{{"code", codes::kOk}, {"message", "ok"}};
    if (params.contains("id")) reply["id"] = params["id"];
    // Being offline is reported before the method name is checked, so even an unknown method gets
    // this answer, and without the echoed id.
    if (!device->spec.online) return Json{{"code", codes::kDeviceOffline}, {"message", "device offline"}};

    const ModelSpec* model = nullptr;
    if (auto it = scenario.models.find(device->spec.model); it != scenario.models.end()) model = &it->second;
    // The device's own method list replaces that of its model; the two are not merged. If neither
    // is given, the branches below alone decide what is supported.
    const auto& allowed = device->spec.methods ? device->spec.methods : (model ? model->methods : std::nullopt);
    if (allowed && !allowed->count(method)) {
        return cloudError(codes::kMethodNotFound, "method not found");
    }
    // A reference into the stored device, not a copy: the assignments below change the device
    // itself.
    Json& props = device->spec.props;

    if (method == "get_prop") {
        Json values = Json::array();
        for (const auto& name : args) {
            auto key = paramText(name);
            // Each asked name gets one value in the same place, null if unknown: ["bright",
            // "nope"] may give [50, null]. The contains test also keeps operator[] from creating
            // the missing property.
            values.push_back(key && props.contains(*key) ? props[*key] : Json());
        }
        reply["result"] = values;
        return reply;
    }
    // Has to come before the general "set_" branch, which would write only "power" and leave the
    // "on" flag behind.
    if (method == "set_power") {
        auto on = args.empty() ? std::nullopt : paramBool(args[0]);
        if (!on) return cloudError(codes::kInvalidParams, "set_power takes on or off");
        setOn(props, *on);
        reply["result"] = Json::array({"ok"});
        return reply;
    }
    if (method == "toggle") {
        setOn(props, !isOn(props));
        reply["result"] = Json::array({"ok"});
        return reply;
    }
    // The rest of the name is the property: "set_bright" changes "bright". Only properties the
    // device already has can be set, and the type of the stored value decides how the argument is
    // read.
    if (method.rfind("set_", 0) == 0 && method.size() > 4) {
        const std::string name = method.substr(4);
        if (!props.contains(name)) return cloudError(codes::kMethodNotFound, "method not found");
        if (args.empty()) return cloudError(codes::kInvalidParams, method + " takes a value");
        Json& current = props[name];
        if (current.is_number()) {
            auto value = paramNumber(args[0]);
            if (!value) return cloudError(codes::kInvalidParams, method + " takes a number");
            if (model) {
                auto range = model->ranges.find(name);
                // Both ends of the range are allowed, and a property with no range in the model
                // takes any number.
                if (range != model->ranges.end() &&
                    (*value < range->second.first || *value > range->second.second)) {
                    return cloudError(codes::kInvalidParams, method + " value out of range");
                }
            }
            // An integer property stays an integer for a whole value, so "50" and 50.0 both store
            // 50. A value such as 50.5 is stored as a float, and the property is a float from then
            // on.
            if (current.is_number_integer() && std::floor(*value) == *value) {
                current = static_cast<std::int64_t>(*value);
            } else {
                current = *value;
            }
        } else if (current.is_boolean()) {
            auto value = paramBool(args[0]);
            if (!value) return cloudError(codes::kInvalidParams, method + " takes on or off");
            current = *value;
        } else {
            auto value = paramText(args[0]);
            if (!value) return cloudError(codes::kInvalidParams, method + " takes a text");
            current = *value;
        }
        reply["result"] = Json::array({"ok"});
        return reply;
    }
    return cloudError(codes::kMethodNotFound, "method not found");
}

// Answers only for component "korvanIos" and key "0". Other keys are skipped without an error, so
// the result may be an empty array.
Json Simulator::Impl::cloudUserConfig(AccountState& account, const Json& params) {
    if (!params.is_object()) return cloudError(codes::kBadParams, "parameters must be an object");
    const std::string component = textMember(params, "component_id");
    std::vector<std::string> keys = textList(params.value("keys", Json()));
    Json result = Json::array();
    for (const auto& key : keys) {
        if (component != "korvanIos" || key != "0") continue;
        Json rows = Json::array();
        for (const auto& row : account.spec.fastOperations) {
            // The row is copied before it is filled in, so the account's stored settings stay as
            // they were configured.
            Json filled = row;
            if (filled.is_object() && filled.contains("did") && filled["did"].is_string()) {
                const DeviceState* device = findDevice(filled["did"].get<std::string>());
                if (device) {
                    // Values given in the row win; the device only supplies those that are
                    // missing.
                    if (!filled.contains("model")) filled["model"] = device->spec.model;
                    if (!filled.contains("deviceImage") && !device->spec.picture.empty()) {
                        filled["deviceImage"] = device->spec.picture;
                    }
                }
            }
            rows.push_back(std::move(filled));
        }
        result.push_back({{"component_id", component}, {"key", key}, {"data", rows}});
    }
    return okReply(result);
}

// Lists the visible devices that have extra info. Without "dids" that is all of them; unknown DIDs
// in the filter are ignored.
Json Simulator::Impl::cloudExtraInfo(AccountState& account, const Json& params) {
    if (!params.is_object()) return cloudError(codes::kBadParams, "parameters must be an object");
    std::vector<std::string> dids = textList(params.value("dids", Json()));
    Json result = Json::array();
    for (const auto& device : devices) {
        if (!visibleTo(device, account.spec.userId) || device.spec.extraInfo.is_null()) continue;
        if (!dids.empty() && std::none_of(dids.begin(), dids.end(), [&](const std::string& d) {
                return equalsIgnoringCase(d, device.spec.did);
            })) {
            continue;
        }
        result.push_back({{"did", device.spec.did}, {"value", device.spec.extraInfo}});
    }
    return okReply(result);
}

// Without an "id" the caller's own profile is returned. The id may be a number as well as a text,
// since paramText turns both into the key used for accounts.
Json Simulator::Impl::cloudProfile(AccountState& account, const Json& params) {
    if (!params.is_object()) return cloudError(codes::kBadParams, "parameters must be an object");
    std::string userId = account.spec.userId;
    if (params.contains("id")) {
        auto id = paramText(params["id"]);
        if (!id) return cloudError(codes::kBadParams, "id must be a text");
        userId = *id;
    }
    auto it = accounts.find(userId);
    if (it == accounts.end()) return cloudError(codes::kNotFound, "user not found");
    Json profile{{"userid", userIdValue(userId)}, {"nickname", it->second.spec.nickname}};
    if (!it->second.spec.icon.empty()) profile["icon"] = it->second.spec.icon;
    return okReply(profile);
}

// There is one push id per "deviceid", so adding again replaces the old one. A missing "pushid" is
// stored as an empty text.
Json Simulator::Impl::cloudPushAdd(AccountState& account, const Json& params) {
    if (!params.is_object() || !params.contains("deviceid") || !params["deviceid"].is_string()) {
        return cloudError(codes::kBadParams, "deviceid is required");
    }
    std::string pushId = textMember(params, "pushid");
    account.pushBindings[params["deviceid"].get<std::string>()] = pushId;
    return okReply(1);
}

Json Simulator::Impl::cloudPushUnreg(AccountState& account, const Json& params) {
    if (!params.is_object() || !params.contains("deviceid") || !params["deviceid"].is_string()) {
        return cloudError(codes::kBadParams, "deviceid is required");
    }
    // Erasing an id that is not there does nothing, so unregistering twice still succeeds.
    account.pushBindings.erase(params["deviceid"].get<std::string>());
    return okReply(1);
}

namespace {

// Accepts one letter case only, as asked. An empty text passes, so callers that need a length test
// it separately.
bool isHex(const std::string& text, bool upper) {
    return std::all_of(text.begin(), text.end(), [upper](char c) {
        return (c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f'));
    });
}

// Six upper-case hex pairs joined by colons.
bool isColonMac(const std::string& mac) {
    // Six pairs of 2 digits and 5 colons make 17 characters; the colons sit at positions 2, 5, 8,
    // 11 and 14, where i % 3 is 2.
    if (mac.size() != 17) return false;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i % 3 == 2) {
            if (mac[i] != ':') return false;
        } else if (!isHex(std::string(1, mac[i]), true)) {
            return false;
        }
    }
    return true;
}

bool isTokenHex(const std::string& token) { return token.size() == 24 && isHex(token, false); }

}  // namespace

// First step of Bluetooth pairing: finds or creates the device by its MAC and keeps the login
// token, which cloudBltBind later asks for again. The owner is not set here, so the device still
// belongs to nobody until the bind.
Json Simulator::Impl::cloudBltApplyDid(AccountState& account, const Json& params) {
    if (!params.is_object()) return cloudError(codes::kBadParams, "parameters must be an object");
    const std::string mac = textMember(params, "mac");
    const std::string model = textMember(params, "model");
    const std::string token = textMember(params, "token");
    const std::string held = textMember(params, "did");
    if (!isColonMac(mac)) return cloudError(codes::kBadParams, "mac must be six upper-case hex pairs");
    if (model.empty()) return cloudError(codes::kBadParams, "model is required");
    if (!isTokenHex(token)) return cloudError(codes::kBadParams, "token must be 24 lower-case hex digits");
    DeviceState* device = nullptr;
    for (auto& candidate : devices) {
        if (!candidate.spec.mac.empty() && equalsIgnoringCase(candidate.spec.mac, mac)) device = &candidate;
    }
    // Refused only if someone else owns it; an owner may pair the same device again.
    if (device && !device->spec.owner.empty() && device->spec.owner != account.spec.userId) {
        return cloudError(codes::kNotFound, "device is bound to another account");
    }
    if (!device) {
        // A device the cloud has not seen: it keeps the DID it holds, or
        // gets a new one.
        DeviceState fresh;
        // A new DID is "blt.1." followed by 10 hex digits from 5 random bytes.
        fresh.spec.did = held.empty() ? "blt.1." + hexLower(randomBytes(5)) : held;
        fresh.spec.model = model;
        fresh.spec.name = model;
        // The MAC is what later applies search by, so a second apply for this device finds this
        // entry and returns the same DID.
        fresh.spec.mac = mac;
        devices.push_back(std::move(fresh));
        device = &devices.back();
    }
    // A repeated apply replaces the token, so the bind has to bring the one from the latest apply.
    device->bleToken = token;
    return okReply(Json{{"did", device->spec.did}});
}

// Second step of pairing: makes the account the owner, provided the token equals the one stored by
// cloudBltApplyDid.
Json Simulator::Impl::cloudBltBind(AccountState& account, const Json& params) {
    if (!params.is_object()) return cloudError(codes::kBadParams, "parameters must be an object");
    DeviceState* device = findDevice(textMember(params, "did"));
    if (!device || device->spec.mac.empty()) return cloudError(codes::kNotFound, "device not found");
    if (!device->spec.owner.empty() && device->spec.owner != account.spec.userId) {
        return cloudError(codes::kNotFound, "device is bound to another account");
    }
    // The same login token as the DID apply: the same device and pairing.
    const std::string token = textMember(params, "token");
    // An empty stored token means no apply took place, and it must not match a request whose token
    // is missing and so reads as empty too.
    if (device->bleToken.empty() || token != device->bleToken) {
        return cloudError(codes::kBadParams, "token does not match the DID apply");
    }
    std::string bindKey;
    const Json props = params.value("props", Json());
    if (props.is_array()) {
        for (const auto& prop : props) {
            if (prop.is_object() && textMember(prop, "type") == "prop" && textMember(prop, "key") == "bind_key") {
                // If several entries carry a bind_key, the last one counts.
                bindKey = textMember(prop, "value");
            }
        }
    }
    if (!isHex(bindKey, false)) return cloudError(codes::kBadParams, "bind_key must be lower-case hex");
    // From here on visibleTo is true for this user, so the device lists and RPC calls include it,
    // while cloudDeviceNew, which looks for unbound devices, no longer does.
    device->spec.owner = account.spec.userId;
    device->bleBindKey = bindKey;
    return okReply(true);
}

}  // namespace cloudsim
