/*
 * Gives the tests a running simulator, a libcurl client for it and the coding of cloud requests.
 * callCloud ties them together: encodeCloudRequest derives a key for one request from the session
 * security and a nonce, then hashes, encrypts and signs the JSON; HttpClient posts the form; and
 * the same key opens a 200 reply. Failures while setting up are thrown as runtime_error, whereas a
 * failed transfer is left in HttpResponse::error for the test to judge.
 */
#include "TestSupport.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace cloudsim::test {

const PemPair& testAuthority() {
    // Built on the first call and shared afterwards. If the lambda throws, the static stays unset
    // and the next call tries again.
    static const PemPair pem = [] {
        std::string error;
        auto ca = CertificateAuthority::create("cloud-sim tests", &error);
        if (!ca) throw std::runtime_error(error);
        return ca->pem();
    }();
    return pem;
}

Scenario demoScenario() {
    std::string error;
    auto scenario = loadScenario(std::string(CLOUD_SIM_DEMO_DIR) + "/scenario.json", &error);
    if (!scenario) throw std::runtime_error(error);
    return *scenario;
}

// Never returns null: a failed start is thrown with its error text.
std::unique_ptr<Simulator> startSimulator(Scenario scenario, int controlPort) {
    Options options;
    options.scenario = std::move(scenario);
    options.ca = testAuthority();
    options.controlPort = controlPort;
    options.threads = 4;
    std::string error;
    auto sim = Simulator::start(std::move(options), &error);
    if (!sim) throw std::runtime_error(error);
    return sim;
}

// Names must be asked for in lower case, as collectHeader stores them. A missing header and an
// empty one look the same here.
std::string HttpResponse::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> HttpResponse::headerValues(const std::string& name) const {
    std::vector<std::string> out;
    // Equal keys of a multimap keep the order of insertion, so repeated headers such as Set-Cookie
    // come out as they arrived.
    auto range = headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

HttpClient::HttpClient(const Simulator& sim) : caPem_(sim.caCertPem()) {
    for (const auto& host : sim.hostNames()) {
        std::string entry = host + ":" + std::to_string(sim.port()) + ":127.0.0.1";
        resolve_ = curl_slist_append(resolve_, entry.c_str());
    }
}

HttpClient::~HttpClient() { curl_slist_free_all(resolve_); }

HttpResponse HttpClient::get(const std::string& url, const std::string& cookies) const {
    return perform("GET", url, "", cookies, "");
}

HttpResponse HttpClient::post(const std::string& url, const std::string& body,
                              const std::string& cookies, const std::string& contentType) const {
    return perform("POST", url, body, cookies, contentType);
}

namespace {

// libcurl may deliver a body in several pieces, hence the append; returning anything but the full
// byte count would abort the transfer.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* out) {
    std::string line(data, size * count);
    // The status line and the blank line at the end also arrive here and are skipped for want of a
    // colon. Only the first colon splits, so a URL in the value stays whole.
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        static_cast<std::multimap<std::string, std::string>*>(out)->emplace(name, value);
    }
    return size * count;
}

}  // namespace

// Uses a new handle for each call, so neither connections nor cookies carry over. If no response
// arrives, status stays 0 and error tells why.
HttpResponse HttpClient::perform(const std::string& method, const std::string& url,
                                 const std::string& body, const std::string& cookies,
                                 const std::string& contentType) const {
    HttpResponse response;
    CURL* curl = curl_easy_init();
    curl_blob blob{const_cast<char*>(caPem_.data()), caPem_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve_);
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    // Drops the default certificate folder, so that the system's authorities cannot vouch for a
    // server here.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for timeouts, which matters with the simulator's threads in
    // the same process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs_);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
    if (!cookies.empty()) curl_easy_setopt(curl, CURLOPT_COOKIE, cookies.c_str());
    curl_slist* headers = nullptr;
    for (const auto& line : extraHeaders_) headers = curl_slist_append(headers, line.c_str());
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method != "GET" && method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Methods other than GET and POST also take this way: they are sent as a POST whose name
    // CURLOPT_CUSTOMREQUEST replaced.
    if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps only the pointer, so body must live until the transfer ends. The explicit
        // size lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
        // Set again because the append may have created the list: without extra headers it was
        // null until now.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    response.error = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    // The list may be freed only after the transfer, since libcurl does not copy it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return response;
}

namespace coder {

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus the zero that EVP_EncodeBlock
    // writes at the end: 16 bytes need 24 + 1, and n is then 24.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(n);
    return out;
}

std::string unbase64(const std::string& text) {
    std::string out(3 * text.size() / 4 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return "";
    // EVP_DecodeBlock counts padding as zero bytes: 24 characters ending in "==" give n = 18, of
    // which 16 are real.
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

static std::string digest(const EVP_MD* md, const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), length);
}

std::string sha1(const std::string& bytes) { return digest(EVP_sha1(), bytes); }
std::string sha256(const std::string& bytes) { return digest(EVP_sha256(), bytes); }

std::string formEncode(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || std::strchr("-._~", c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            // The upper four bits pick the first digit and the lower four the second: '+' is 0x2B
            // and becomes "%2B". Left bare, a '+' from Base64 would be read as a space.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string form(const std::map<std::string, std::string>& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!out.empty()) out += '&';
        out += formEncode(key) + "=" + formEncode(value);
    }
    return out;
}

std::string signature(const std::string& method, const std::string& path,
                      const std::map<std::string, std::string>& params, const std::string& security) {
    std::string text;
    bool first = true;
    auto part = [&](const std::string& p) {
        if (!first) text += '&';
        text += p;
        first = false;
    };
    // An empty method or path is left out together with its "&". POST, "/a", data=x and security
    // "k" give "POST&/a&data=x&k".
    if (!method.empty()) part(method);
    if (!path.empty()) part(path);
    for (const auto& [key, value] : params) part(key + "=" + value);
    part(security);
    return base64(sha1(text));
}

DropRc4::DropRc4(const std::string& base64Key) {
    std::string key = unbase64(base64Key);
    // Also catches text that is not Base64, which unbase64 turns into an empty string. The key
    // setup below relies on 32 bytes for its index.
    if (key.size() != 32) throw std::runtime_error("drop RC4 key must be 32 bytes");
    for (int k = 0; k < 256; ++k) s_[k] = static_cast<unsigned char>(k);
    unsigned char j = 0;
    for (int k = 0; k < 256; ++k) {
        j = static_cast<unsigned char>(j + s_[k] + static_cast<unsigned char>(key[k % 32]));
        std::swap(s_[k], s_[j]);
    }
    // The output is thrown away; what counts is that s_ and j_ have moved on.
    apply(std::string(1024, '\0'));
}

// Continues the key stream where the last call stopped, so the order of calls matters. XOR undoes
// itself, so a fresh object with the same key decrypts.
std::string DropRc4::apply(std::string bytes) {
    for (auto& c : bytes) {
        i_ = static_cast<unsigned char>(i_ + 1);
        j_ = static_cast<unsigned char>(j_ + s_[i_]);
        std::swap(s_[i_], s_[j_]);
        c = static_cast<char>(static_cast<unsigned char>(c) ^ s_[static_cast<unsigned char>(s_[i_] + s_[j_])]);
    }
    return bytes;
}

std::string nonce(double secondsSince1970) {
    std::string raw(12, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 8);
    // Whole minutes, rounded down: 3600 seconds give 60, stored as the bytes 0, 0, 0, 60. The
    // seconds must fit a signed 32-bit number.
    auto minutes = static_cast<std::uint32_t>(static_cast<std::int32_t>(secondsSince1970) / 60);
    raw[8] = static_cast<char>(minutes >> 24);
    raw[9] = static_cast<char>(minutes >> 16);
    raw[10] = static_cast<char>(minutes >> 8);
    raw[11] = static_cast<char>(minutes);
    return raw;
}

}  // namespace coder

CloudAccount demoAccount() {
    return {"1000001", "demo-service-token-1000001", "4F6idl71Y5k7pkge3QfitQ==", "sg"};
}

EncodedRequest encodeCloudRequest(const std::string& api, const std::string& dataJson,
                                  const std::string& ssecurity, double nowSeconds) {
    EncodedRequest request;
    request.nonceRaw = coder::nonce(nowSeconds);
    // SHA-256 yields the 32 bytes that DropRc4 insists on, and the nonce makes the key differ from
    // request to request.
    request.security = coder::base64(coder::sha256(coder::unbase64(ssecurity) + request.nonceRaw));
    // Taken over the plain JSON, then encrypted itself, while the outer signature below covers the
    // encrypted fields.
    const std::string innerHash =
        coder::signature("POST", api, {{"data", dataJson}}, request.security);
    coder::DropRc4 rc4(request.security);
    // Ascending key order: "data" first, then "rc4_hash__", on one key stream.
    std::map<std::string, std::string> encrypted{
        {"data", coder::base64(rc4.apply(dataJson))},
    };
    encrypted["rc4_hash__"] = coder::base64(rc4.apply(innerHash));
    request.fields = encrypted;
    request.fields["signature"] = coder::signature("POST", api, encrypted, request.security);
    // Sent unencrypted, because the receiver needs it to derive the same key. It is added after
    // signing, so the signature does not list it.
    request.fields["_nonce"] = coder::base64(request.nonceRaw);
    return request;
}

std::string cookieHeader(const CloudAccount& account) {
    return "userId=" + account.userId + "; serviceToken=" + account.serviceToken + "; locale=en";
}

CloudReply callCloud(const Simulator& sim, const HttpClient& client, const CloudAccount& account,
                     const std::string& api, Json params,
                     const std::function<void(EncodedRequest&)>& tamper,
                     const std::string& cookiesOverride, double nowOverride) {
    // Replaces an "accessKey" the caller may have set; to send another one, params must not be an
    // object or tamper must rewrite the fields.
    if (params.is_object()) params["accessKey"] = "IOE2q6a1t09o0764d27";
    // Takes the simulator's clock by default, so the nonce follows its time. An override of 0
    // means none.
    EncodedRequest request = encodeCloudRequest(api, params.dump(), account.ssecurity,
                                                nowOverride != 0 ? nowOverride : sim.now());
    // Runs after signing, so a changed field no longer fits its signature. Changing
    // request.security also changes the key used on the reply.
    if (tamper) tamper(request);
    CloudReply reply;
    reply.http = client.post(sim.cloudBaseUrl(account.country) + api, coder::form(request.fields),
                             cookiesOverride.empty() ? cookieHeader(account) : cookiesOverride);
    if (reply.http.status == 200) {
        // The reply has a key stream of its own from the start, so the cipher is made anew instead
        // of going on from the request's.
        coder::DropRc4 rc4(request.security);
        reply.plain = rc4.apply(coder::unbase64(reply.http.body));
        Json json = Json::parse(reply.plain, nullptr, false);
        // A 200 body that is not Base64 or not JSON ends here with json unset; with other statuses
        // plain stays empty as well.
        if (!json.is_discarded()) reply.json = json;
    }
    return reply;
}

}  // namespace cloudsim::test
