#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/TlsSettings.h"
#include "testing/TestCertificateAuthority.h"

namespace httplib {
class Server;
}

namespace ombrik::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as the server saw it.
struct RecordedRequest {
    std::string method;
    // The path without the query, percent-escapes kept as sent.
    std::string path;
    // The raw query (without "?"), empty when there is none.
    std::string query;
    // Query items and URL-encoded form fields, decoded.
    Fields queryItems;
    Fields formFields;
    // Header fields as sent (names as the client wrote them).
    Fields headers;
    // Cookies of every Cookie header, in order.
    Fields cookies;
    std::string body;
    std::string remoteAddress;
    int remotePort = 0;

    std::optional<std::string> header(const std::string& name) const;
    std::optional<std::string> cookie(const std::string& name) const;
    std::optional<std::string> formField(const std::string& name) const;
    std::optional<std::string> queryItem(const std::string& name) const;
};

// What the server answers to one request.
struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string contentType = "text/plain";
    Fields headers;
    // Each one a Set-Cookie field.
    std::vector<std::string> setCookies;
    // Real time to wait before answering (keep it short; for time-outs use
    // `hold` and the manual clock instead).
    double delaySeconds = 0;
    // Wait, without answering, until releaseHeldReplies() or the server stops.
    bool hold = false;
    // Send the head, then drop the connection before the body.
    bool closeConnection = false;
    // Send the body gzip-compressed with "Content-Encoding: gzip".
    bool gzip = false;
    // Send the body deflate-compressed (zlib) with "Content-Encoding: deflate".
    bool deflate = false;

    static ScriptedReply json(std::string body, int status = 200);
    static ScriptedReply text(std::string body, int status = 200);
    static ScriptedReply redirect(std::string location, int status = 302);
};

// A scripted HTTP(S) server on a loopback address for tests. Routes are set
// per test; every request is recorded. The HTTPS form makes a throw-away CA
// when it starts and serves a certificate it signed for the given host
// names, and writes the CA (and the server's certificate and key) into a
// temporary folder it owns, so that clients can be pointed at the CA file.
class ScriptedHttpServer {
public:
    struct Options {
        // The names the certificate covers; the first one is the default
        // host of url().
        std::vector<std::string> hostNames = {"iot.test", "sg.iot.test", "account.test", "localhost"};
        // Any 127.x.y.z address (or ::1).
        std::string address = "127.0.0.1";
        // 0 for a free port.
        std::uint16_t port = 0;
        // Worker threads: each keep-alive connection holds one.
        std::size_t threads = 64;
    };
    using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

    virtual ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    bool isHttps() const { return https_; }
    const std::string& address() const { return options_.address; }
    std::uint16_t port() const { return port_; }
    const std::vector<std::string>& hostNames() const { return options_.hostNames; }
    // scheme://host:port + path; the host is the first host name unless given.
    std::string url(const std::string& path = "/", const std::string& host = {}) const;
    // scheme://address:port + path.
    std::string addressUrl(const std::string& path = "/") const;

    // The folder the server owns (removed when it stops) and, for HTTPS, the
    // CA file in it.
    const std::filesystem::path& directory() const { return directory_; }
    std::string caFile() const;
    const TestCertificateAuthority* certificateAuthority() const { return ca_.get(); }

    // Trusts this server's CA (HTTPS) and maps every host name to its address.
    void configure(platform::TlsSettings& settings) const;

    // Answers requests for that method and path (the query is not part of it).
    void on(const std::string& method, const std::string& path, ScriptedReply reply);
    void on(const std::string& method, const std::string& path, Handler handler);
    // One reply per request in order; the last one repeats.
    void onSequence(const std::string& method, const std::string& path, std::vector<ScriptedReply> replies);
    // For requests no route takes; 404 with an empty body by default.
    void setFallback(Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // Waits (real time) until at least `count` requests have arrived.
    bool waitForRequests(std::size_t count, double timeoutSeconds = 30) const;
    void clearRequests();

    // Lets every held reply go (and the ones that arrive later, until hold is
    // set again by a new route).
    void releaseHeldReplies();
    std::size_t heldReplyCount() const;

    void stop();

protected:
    ScriptedHttpServer(bool https, Options options);

private:
    void handle(const void* request, void* response);
    void writeReply(const ScriptedReply& reply, void* response);

    bool https_;
    Options options_;
    std::uint16_t port_ = 0;
    std::filesystem::path directory_;
    std::unique_ptr<TestCertificateAuthority> ca_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::pair<std::string, std::string>, Handler> routes_;
    Handler fallback_;
    std::vector<RecordedRequest> requests_;
    std::uint64_t releaseGeneration_ = 0;
    std::size_t held_ = 0;
    bool stopping_ = false;
};

class LoopbackHttpsServer : public ScriptedHttpServer {
public:
    LoopbackHttpsServer() : LoopbackHttpsServer(Options{}) {}
    explicit LoopbackHttpsServer(Options options) : ScriptedHttpServer(true, std::move(options)) {}
};

class LoopbackHttpServer : public ScriptedHttpServer {
public:
    LoopbackHttpServer() : LoopbackHttpServer(Options{}) {}
    explicit LoopbackHttpServer(Options options) : ScriptedHttpServer(false, std::move(options)) {}
};

// Creates a private folder under the system's temporary directory; removes
// it with everything in it when destroyed.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix = "ombrik");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace ombrik::test
