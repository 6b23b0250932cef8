// The cloud's side roads: the third API's jobs (on the signed IoT-cloud road), the
// router cloud (encrypted with the router service's own secret), and the web host
// (an echo of any request, the store-statistics upload, files with byte ranges).
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "cloud-sim/Crypto.h"
#include "cloud-sim/Http.h"
#include "cloud-sim/SimulatorImpl.h"

namespace cloudsim {

namespace {

// Sent by cloudThirdApiResult for as long as a job still has polls to wait.
constexpr int kResultNotReady = -17;
// What follows this prefix in the path is the name under which putFile stored the content.
constexpr char kFilesPrefix[] = "/files/";
constexpr char kEchoPath[] = "/echo";
constexpr char kStoreStatPath[] = "/app/stat/visit";
constexpr char kRechargeBalancePath[] = "/recharge/balance";

Json okReply(Json result) {
    Json reply{{"code", codes::kOk}, {"message", "ok"}};
    // A null result leaves the key out of the reply altogether, instead of sending "result": null.
    if (!result.is_null()) reply["result"] = std::move(result);
    return reply;
}

// Returns a copy, so the value stays good when the configuration changes later. A key that is
// present with null gives null, not the fallback.
Json configValue(const Json& config, const char* key, Json fallback) {
    auto it = config.find(key);
    return it == config.end() ? fallback : *it;
}

std::int64_t configInt(const Json& config, const char* key, std::int64_t fallback) {
    Json value = configValue(config, key, Json(fallback));
    // A value that is not a number counts as absent: "3" as a text gives the fallback.
    return value.is_number() ? value.get<std::int64_t>() : fallback;
}

// The same words go into the request's entry and into the reply, so a log line can be matched with
// what the client saw.
Reply refused(Json& entry, int status, int code, const std::string& why) {
    entry["outcome"] = why;
    return Reply::ofJson(cloudError(code, why), status);
}

Json fieldsJson(const FormFields& fields) {
    Json out = Json::object();
    // Assignment lets the last value of a repeated name win: "a=1&a=2" gives {"a": "2"}.
    // fieldValue returns the first one instead.
    for (const auto& [key, value] : fields) out[key] = value;
    return out;
}

// The ETag of one version of a file.
std::string etagOf(const ServedFile& file) {
    // The version is part of the text, so storing the same content again still gives a new ETag.
    // The quotes belong to the value, and If-Range is compared with them included.
    return "\"v" + std::to_string(file.version) + "-" + md5HexUpper(file.content).substr(0, 12) + "\"";
}

// "bytes=N-" (the only form the downloader sends); nothing for any other.
std::optional<std::uint64_t> openRangeStart(const std::string& header) {
    const std::string prefix = "bytes=";
    // The "+ 2" asks for at least one digit and the closing "-". "bytes=0-99" and "bytes=-500" do
    // not end in "-" and give nothing.
    if (header.rfind(prefix, 0) != 0 || header.size() < prefix.size() + 2 || header.back() != '-') return std::nullopt;
    const std::string digits = header.substr(prefix.size(), header.size() - prefix.size() - 1);
    // "bytes=500-" has 10 characters, of which 10 - 6 - 1 = 3 are digits. At most 18 digits are
    // taken, because such a number fits in 64 bits and stoull cannot throw. The digit test also
    // stops lists such as "bytes=0-,5-".
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoull(digits);
}

}  // namespace

// ---- the third API ----

Json Simulator::Impl::cloudThirdApi(AccountState& account, const Json& params) {
    if (!params.is_object()) return cloudError(codes::kBadParams, "parameters must be an object");
    // A configured "firstCode" refuses the job before a sid is drawn, so a refused request leaves
    // no job behind to poll.
    const std::int64_t firstCode = configInt(thirdApi, "firstCode", 0);
    if (firstCode != 0) {
        return Json{{"code", firstCode}, {"message", configValue(thirdApi, "message", Json("job refused"))}};
    }
    ThirdApiJob job;
    job.sid = nextThirdApiSid++;
    job.params = params.value("params", Json());
    job.dids = params.value("dids", Json());
    // The type is looked at first because value() with a text default throws when the key holds
    // another type; a number as "app_id" becomes "".
    job.appId = params.value("app_id", Json("")).is_string() ? params.value("app_id", std::string()) : "";
    thirdApiJobs[job.sid] = job;
    // "interval" and "max_retry" are passed on just as setThirdApi stored them, with 3 and 5 when
    // they were not set.
    return okReply(Json{{"sid", job.sid},
                        {"interval", configValue(thirdApi, "interval", Json(3))},
                        {"max_retry", configValue(thirdApi, "maxRetry", Json(5))}});
}

Json Simulator::Impl::cloudThirdApiResult(AccountState& account, const Json& params) {
    // The params are const, and reading a missing key of a const Json with [] is not allowed, so
    // contains() has to come first in this chain.
    if (!params.is_object() || !params.contains("sid") || !params["sid"].is_number_integer()) {
        return cloudError(codes::kBadParams, "sid is required");
    }
    auto it = thirdApiJobs.find(params["sid"].get<std::int64_t>());
    if (it == thirdApiJobs.end()) return cloudError(codes::kNotFound, "job not found");
    // A reference, so that the count of polls stays in thirdApiJobs between calls.
    ThirdApiJob& job = it->second;
    ++job.polls;
    const std::int64_t readyAfter = configInt(thirdApi, "readyAfter", 2);
    // The poll is counted before this test. With the default of 2, the first and second polls are
    // told to wait and the third gets the result; 0 answers the first poll at once, and a negative
    // value keeps the job waiting for good.
    if (readyAfter < 0 || job.polls <= readyAfter) {
        return Json{{"code", kResultNotReady}, {"message", "result not ready"}};
    }
    const std::int64_t resultCode = configInt(thirdApi, "resultCode", 0);
    if (resultCode != 0) {
        return Json{{"code", resultCode}, {"message", configValue(thirdApi, "message", Json("job failed"))}};
    }
    // With no result set, or a null one, the job's own input is sent back, which lets a client
    // check that its parameters arrived.
    Json result = configValue(thirdApi, "result", Json());
    if (result.is_null()) result = Json{{"sid", job.sid}, {"app_id", job.appId}, {"dids", job.dids}, {"params", job.params}};
    return okReply(result);
}

// ---- the router cloud ----

Reply Simulator::Impl::serveRouter(const httplib::Request& req, Json& entry) {
    entry["target"] = req.target;
    if (req.method != "GET" && req.method != "POST") {
        return refused(entry, 405, codes::kBadParams, "GET or POST expected");
    }
    auto cookies = parseCookies(req.get_header_value("Cookie"));
    Json cookieNames = Json::array();
    // Only the names are listed here; the values of the cookies are left out of this field.
    for (const auto& [name, value] : cookies) cookieNames.push_back(name);
    entry["cookies"] = cookieNames;
    auto userCookie = cookies.find("userId");
    auto tokenCookie = cookies.find("serviceToken");
    // The client gets the same body whatever the cause; the reason itself goes into the entry
    // alone.
    auto unauthorized = [&](const std::string& why) {
        entry["outcome"] = "unauthorized: " + why;
        return Reply::ofJson(Json{{"code", 401}, {"message", "auth err"}}, 401);
    };
    if (userCookie == cookies.end() || userCookie->second.empty()) return unauthorized("no userId cookie");
    if (tokenCookie == cookies.end() || tokenCookie->second.empty()) return unauthorized("no serviceToken cookie");
    entry["userId"] = userCookie->second;

    std::string rawSecurity;
    {
        // The lock covers the account lookup, the token check and the copy of the secret. The
        // iterator is not used after this block, so the cryptographic work below runs without
        // holding other requests up.
        std::lock_guard lock(mutex);
        auto it = accounts.find(userCookie->second);
        if (it == accounts.end()) return unauthorized("unknown user");
        std::string why;
        if (!serviceTokenValid(it->second, scenario.routerSid, tokenCookie->second, &why)) return unauthorized(why);
        rawSecurity = securityForSid(it->second, scenario.routerSid);
    }

    // GET carries the coded parameters in the query, POST in a form body.
    FormFields form = req.method == "GET" ? parseQueryOfTarget(req.target) : parseForm(req.body);
    std::map<std::string, std::string> fields;
    for (const auto& [key, value] : form) {
        // The signatures are computed over a map with one value per name, so a repeated field
        // would leave open which value was signed.
        if (fields.count(key)) return refused(entry, 400, codes::kBadParams, "field " + key + " given twice");
        fields[key] = value;
    }
    for (const char* required : {"rc4_hash__", "signature", "_nonce"}) {
        if (!fields.count(required)) {
            return refused(entry, 400, codes::kMissingField, std::string("missing field ") + required);
        }
    }
    auto nonce = Nonce::fromBase64(fields["_nonce"]);
    if (!nonce) return refused(entry, 400, codes::kBadNonce, "_nonce is not Base64 of 12 bytes");
    const std::int32_t minute = Nonce::minuteCount(now());
    // The nonce's minutes are widened to 64 bits before the subtraction, so that an extreme value
    // cannot overflow. The limit itself still passes: with a window of 15, a difference of 15 is
    // accepted and 16 is stale, in either direction.
    if (std::llabs(static_cast<std::int64_t>(nonce->minutes()) - minute) > scenario.nonceWindowMinutes) {
        return refused(entry, 400, codes::kStaleNonce, "_nonce is out of the time window");
    }
    {
        std::lock_guard lock(mutex);
        // emplace reports false when the nonce is already there, so test and entry are one step
        // under the lock. This happens before the signatures are checked: a request refused
        // further down has used up its nonce, and a second try needs a new one.
        if (!seenNonces.emplace(fields["_nonce"], nonce->minutes()).second) {
            return refused(entry, 400, codes::kReplayedNonce, "_nonce was used before");
        }
    }
    // The key of this one request, made from the session secret and the nonce. Both signatures,
    // the decryption and the reply use it.
    const std::string security = sessionSecurity(base64Decode(rawSecurity).value_or(Bytes{}), nonce->raw);
    std::map<std::string, std::string> encrypted;
    for (const auto& [key, value] : fields) {
        // The signature cannot cover itself, and the nonce travels outside the coded fields.
        // "rc4_hash__" stays in: it is coded like the parameters and is covered by the outer
        // signature.
        if (key != "signature" && key != "_nonce") encrypted[key] = value;
    }
    // The outer signature is taken over the values still in coded form, so a mismatch is found
    // before anything is decrypted.
    auto outer = requestSignature(req.method, req.path, encrypted, security);
    if (!outer || *outer != fields["signature"]) {
        return refused(entry, 400, codes::kBadSignature, "signature does not match");
    }
    auto coder = Rc4DropCoder::fromBase64Key(security);
    std::map<std::string, std::string> plain;
    // The map goes through its keys in sorted order, so the coder gets the values in that order
    // however the client sent them, with "rc4_hash__" among them.
    for (const auto& [key, value] : encrypted) {
        auto bytes = coder->decryptBase64(value);
        if (!bytes) return refused(entry, 400, codes::kBadData, key + " is not Base64");
        plain[key] = toString(*bytes);
    }
    const std::string innerHash = plain["rc4_hash__"];
    // The inner hash was made over the parameters without itself, so it has to leave the map
    // before the hash is computed again. It must not show up in the logged parameters either.
    plain.erase("rc4_hash__");
    auto inner = requestSignature(req.method, req.path, plain, security);
    if (!inner || *inner != innerHash) {
        return refused(entry, 400, codes::kBadInnerSignature, "rc4_hash__ does not match");
    }
    Json params = Json::object();
    for (const auto& [key, value] : plain) params[key] = value;
    entry["params"] = params;

    Json result;
    const auto upper = plain.find("deviceID");
    const auto lower = plain.find("deviceId");
    // The router id has to come under both spellings, with the same text that is not empty. A
    // failure here is a normal result with an error code, sent back like any other answer and not
    // through refused().
    if (upper == plain.end() || lower == plain.end() || upper->second.empty() || upper->second != lower->second) {
        result = cloudError(codes::kBadParams, "the router id is missing");
    } else {
        Json rest = params;
        rest.erase("deviceID");
        rest.erase("deviceId");
        result = okReply(Json{{"routerId", upper->second}, {"method", req.method}, {"path", req.path}, {"params", rest}});
    }
    // Says that the request passed the checks of the road. A missing router id also ends here and
    // shows in the code below.
    entry["outcome"] = "ok";
    // The code has to be read before the next line moves the result away.
    entry["code"] = result.value("code", 0);
    Reply reply = Reply::ofJson(std::move(result));
    reply.contentType = "text/plain; charset=utf-8";
    // Nothing is encrypted here: the key is handed over together with the reply.
    reply.encryptWith = security;
    return reply;
}

// ---- the web host ----

Reply Simulator::Impl::serveWeb(const httplib::Request& req, Json& entry) {
    entry["target"] = req.target;
    const std::string contentType = req.get_header_value("Content-Type");
    if (req.path == kStoreStatPath) {
        if (req.method != "POST") return refused(entry, 405, codes::kBadParams, "POST expected");
        auto data = fieldValue(parseForm(req.body), "data");
        if (!data) return refused(entry, 400, codes::kMissingField, "missing form field data");
        // The parse does not throw; bad text gives a discarded value, which the next test refuses
        // together with JSON that is not a list.
        Json records = Json::parse(*data, nullptr, false);
        if (records.is_discarded() || !records.is_array()) {
            return refused(entry, 400, codes::kBadData, "data is not a JSON array");
        }
        entry["params"] = records;
        {
            std::lock_guard lock(mutex);
            storeStatUploads.push_back(records);
        }
        return Reply::ofJson(Json{{"code", codes::kOk}, {"message", "ok"}});
    }
    // The recharge service's balance of a city: GET with "cityName".
    if (req.path == kRechargeBalancePath) {
        if (req.method != "GET") return refused(entry, 405, codes::kBadParams, "GET expected");
        auto city = fieldValue(parseQueryOfTarget(req.target), "cityName");
        if (!city || city->empty()) return refused(entry, 400, codes::kMissingField, "missing query item cityName");
        entry["params"] = Json{{"cityName", *city}};
        entry["outcome"] = "ok";
        // A balance of its own for each city, the same every time.
        const std::size_t cents = std::hash<std::string>{}(*city) % 100000;
        return Reply::ofJson(Json{{"code", codes::kOk},
                                  {"message", "ok"},
                                  {"result", {{"cityName", *city}, {"balanceCents", cents}, {"currency", "CNY"}}}});
    }
    // "/echo" answers JSON, "/echo/html" the same text as "text/html", "/echo/text" as "text/plain".
    if (req.path == kEchoPath || req.path == "/echo/html" || req.path == "/echo/text") {
        Json echo{{"method", req.method},
                  {"path", req.path},
                  {"query", fieldsJson(parseQueryOfTarget(req.target))},
                  {"contentType", contentType}};
        // Compares the beginning only, so "application/json; charset=utf-8" counts too. A body of
        // another type that is not empty is read as a form.
        if (contentType.rfind("application/json", 0) == 0) {
            echo["json"] = Json::parse(req.body, nullptr, false);
            // A discarded value has no valid JSON form, so a text takes its place before the echo
            // is sent.
            if (echo["json"].is_discarded()) echo["json"] = "(not JSON)";
        } else if (!req.body.empty()) {
            echo["form"] = fieldsJson(parseForm(req.body));
        }
        if (req.has_header("Cookie")) echo["cookies"] = req.get_header_value("Cookie");
        // Copied into the entry first, because the next line moves the echo into the reply.
        entry["params"] = echo;
        Reply reply = Reply::ofJson(std::move(echo));
        if (req.path == "/echo/html") reply.contentType = "text/html; charset=utf-8";
        if (req.path == "/echo/text") reply.contentType = "text/plain; charset=utf-8";
        return reply;
    }
    entry["outcome"] = "unknown path";
    return Reply::ofJson(cloudError(-404, "unknown path " + req.path), 404);
}

bool Simulator::Impl::serveWebFile(const httplib::Request& req, httplib::Response& res, Json& entry,
                                   bool dropMidBody) {
    // False means that the path is not a file path and the response is untouched, so the caller
    // can go on. From here on the result is true, for errors as well, with the response filled in.
    if (req.path.rfind(kFilesPrefix, 0) != 0) return false;
    // Ranges are answered here; the HTTP library must not cut the body a second time.
    const_cast<httplib::Request&>(req).ranges.clear();
    // sizeof counts the closing NUL, hence the "- 1": the prefix has 7 characters, and
    // "/files/a.bin" gives "a.bin". The name is just a key into the stored files; no disk is read.
    const std::string name = req.path.substr(sizeof(kFilesPrefix) - 1);
    const std::string range = req.get_header_value("Range");
    const std::string ifRange = req.get_header_value("If-Range");
    if (!range.empty()) entry["range"] = range;
    if (!ifRange.empty()) entry["ifRange"] = ifRange;
    auto send = [&](std::string body) {
        if (!dropMidBody) {
            res.set_content(std::move(body), "application/octet-stream");
            return;
        }
        // The provider runs after this function has returned, so it holds the body through a
        // shared pointer.
        auto shared = std::make_shared<std::string>(std::move(body));
        res.set_content_provider(shared->size(), "application/octet-stream",
                                 [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // The full size was announced, but half is written: of 9
                                     // bytes the client gets 4. A body of one byte is dropped
                                     // before anything is written.
                                     if (offset == 0 && shared->size() > 1) sink.write(shared->data(), shared->size() / 2);
                                     return false;  // the rest never comes: the connection closes
                                 });
        entry["outcome"] = "dropped in the body";
    };
    std::optional<ServedFile> file;
    {
        std::lock_guard lock(mutex);
        auto it = files.find(name);
        // Takes a copy under the lock, so a putFile during the answer cannot mix the content of
        // one version with the ETag of another.
        if (it != files.end()) file = it->second;
    }
    if (!file || req.method != "GET") {
        res.status = file ? 405 : 404;
        res.set_content(file ? "GET expected" : "no such file", "text/plain");
        entry["status"] = res.status;
        entry["outcome"] = file ? "method not allowed" : "no such file";
        return true;
    }
    const std::string etag = etagOf(*file);
    res.set_header("ETag", etag);
    res.set_header("Accept-Ranges", file->honoursRanges ? "bytes" : "none");
    const std::uint64_t size = file->content.size();
    // A range in a form that openRangeStart does not take leaves this empty, and the whole file is
    // sent with 200 as if no range had been asked for.
    auto start = range.empty() ? std::nullopt : openRangeStart(range);
    // A validator that no longer matches asks for the whole new file.
    const bool sameVersion = ifRange.empty() || ifRange == etag;
    if (file->honoursRanges && start && sameVersion) {
        if (*start >= size) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            entry["outcome"] = "range not satisfiable";
        } else {
            res.status = 206;
            res.set_header("Content-Range",
                           "bytes " + std::to_string(*start) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
            // Has to be set before send(), which replaces it when the body is dropped halfway. The
            // same order holds in the branch for the whole file.
            entry["outcome"] = "ok";
            send(file->content.substr(*start));
        }
    } else {
        res.status = 200;
        entry["outcome"] = "ok";
        send(file->content);
    }
    entry["status"] = res.status;
    return true;
}

// ---- controls ----

std::optional<Simulator::IssuedToken> Simulator::issueServiceToken(const std::string& userId, const std::string& sid) {
    // Held over both calls, so the token and the secret belong to the same state of the account.
    // An unknown user gives nullopt.
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->accounts.find(userId);
    if (it == impl_->accounts.end()) return std::nullopt;
    IssuedToken issued;
    issued.serviceToken = impl_->mintServiceToken(it->second, sid);
    issued.ssecurity = impl_->securityForSid(it->second, sid);
    return issued;
}

void Simulator::setThirdApi(const Json& config) {
    std::lock_guard lock(impl_->mutex);
    if (!config.is_object()) return;
    // Merges key by key: settings that are not named keep their earlier value. To take back a
    // "result", "firstCode" or "resultCode", set it to null, which the readers above treat like a
    // missing one.
    for (const auto& [key, value] : config.items()) impl_->thirdApi[key] = value;
}

void Simulator::putFile(const std::string& name, std::string content, bool honoursRanges) {
    std::lock_guard lock(impl_->mutex);
    auto [it, added] = impl_->files.try_emplace(name);
    ServedFile& file = it->second;
    // Only a replacement raises the version; a new name keeps the one it starts with. The ETag
    // changes with it, so a download resumed with the old ETag in If-Range gets the whole new
    // file.
    if (!added) ++file.version;
    file.content = std::move(content);
    file.honoursRanges = honoursRanges;
}

}  // namespace cloudsim
