// Test support: a simulator per test on its own port, a libcurl client that maps the
// simulated host names to it, and a hand-written encoder of cloud requests over
// OpenSSL, apart from the simulator's own coding.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud-sim/Simulator.h"

namespace cloudsim::test {

// One authority for the whole test process, so each simulator only issues a leaf.
const PemPair& testAuthority();

Scenario demoScenario();
std::unique_ptr<Simulator> startSimulator(Scenario scenario, int controlPort = -1);

struct HttpResponse {
    CURLcode error = CURLE_OK;
    long status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string header(const std::string& name) const;
    std::vector<std::string> headerValues(const std::string& name) const;
};

class HttpClient {
public:
    explicit HttpClient(const Simulator& sim);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResponse get(const std::string& url, const std::string& cookies = "") const;
    HttpResponse post(const std::string& url, const std::string& body,
                      const std::string& cookies = "",
                      const std::string& contentType = "application/x-www-form-urlencoded") const;
    HttpResponse send(const std::string& method, const std::string& url, const std::string& body = "",
                      const std::string& cookies = "",
                      const std::string& contentType = "application/json") const {
        return perform(method, url, body, cookies, contentType);
    }
    void setTimeoutMs(long ms) { timeoutMs_ = ms; }
    void setCaPem(std::string pem) { caPem_ = std::move(pem); }
    // Header lines ("Range: bytes=10-") sent with every request.
    void setExtraHeaders(std::vector<std::string> lines) { extraHeaders_ = std::move(lines); }

private:
    HttpResponse perform(const std::string& method, const std::string& url, const std::string& body,
                         const std::string& cookies, const std::string& contentType) const;
    curl_slist* resolve_ = nullptr;
    std::string caPem_;
    long timeoutMs_ = 10000;
    std::vector<std::string> extraHeaders_;
};

// ---- the test's own coding ----
namespace coder {
std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);
std::string sha1(const std::string& bytes);
std::string sha256(const std::string& bytes);
std::string formEncode(const std::string& text);
std::string form(const std::map<std::string, std::string>& fields);
// Base64(SHA1("&"-joined method, path, key=value in key order, security)).
std::string signature(const std::string& method, const std::string& path,
                      const std::map<std::string, std::string>& params, const std::string& security);
// RC4 with the first 1024 bytes of key stream dropped, keyed by Base64 text.
class DropRc4 {
public:
    explicit DropRc4(const std::string& base64Key);
    std::string apply(std::string bytes);

private:
    unsigned char s_[256];
    unsigned char i_ = 0, j_ = 0;
};
// 8 random bytes, then the big-endian minute count.
std::string nonce(double secondsSince1970);
}  // namespace coder

struct CloudAccount {
    std::string userId;
    std::string serviceToken;
    std::string ssecurity;  // Base64
    std::string country;
};
CloudAccount demoAccount();  // user 1000001 of the demo scenario, region "sg"

// A cloud request as the form fields a client would post, and the per-request
// session security that keys its reply.
struct EncodedRequest {
    std::map<std::string, std::string> fields;
    std::string security;
    std::string nonceRaw;
};
EncodedRequest encodeCloudRequest(const std::string& api, const std::string& dataJson,
                                  const std::string& ssecurity, double nowSeconds);

struct CloudReply {
    HttpResponse http;
    std::optional<Json> json;  // the decrypted reply, when it parsed
    std::string plain;         // the decrypted text
};

// Encodes, posts and decrypts; `tamper` may change the fields before they go.
CloudReply callCloud(const Simulator& sim, const HttpClient& client, const CloudAccount& account,
                     const std::string& api, Json params,
                     const std::function<void(EncodedRequest&)>& tamper = {},
                     const std::string& cookiesOverride = "", double nowOverride = 0);

// The session cookies of an account: "userId" and "serviceToken".
std::string cookieHeader(const CloudAccount& account);

}  // namespace cloudsim::test
