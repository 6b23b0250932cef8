#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/CookieStore.h"
#include "platform/Error.h"
#include "platform/HttpMessage.h"
#include "platform/TlsSettings.h"
#include "platform/Url.h"
#include "platform/UrlProtocol.h"

namespace platform {

// One HTTP exchange over a libcurl easy handle, the part both HTTP clients
// share: it sets the handle up for each hop, attaches and stores cookies,
// follows redirects itself (so that every hop gets its own cookies and
// headers), bounds the reply's size and turns libcurl's failures into
// URL-loading errors. The clients drive the handles; an exchange has one
// owner at a time.
class CurlExchange {
public:
    struct Limits {
        std::size_t maxBodyBytes = 64u * 1024u * 1024u;
        int maxRedirects = 10;
    };

    CurlExchange(HttpRequest request, TlsSettings::Snapshot tls, std::shared_ptr<CookieStore> cookies,
                 Limits limits);
    // The same for a request its sender keeps too (shared, not copied).
    CurlExchange(std::shared_ptr<const HttpRequest> request, TlsSettings::Snapshot tls,
                 std::shared_ptr<CookieStore> cookies, Limits limits);
    ~CurlExchange();
    CurlExchange(const CurlExchange&) = delete;
    CurlExchange& operator=(const CurlExchange&) = delete;

    // The options a handle keeps from one request to the next (those every
    // request sets alike, for one set of trusted authorities). A client that
    // reuses its handles keeps one beside each, so that a handle set up
    // before is not reset and set up again in full for every request.
    struct HandleSetUp {
        bool made = false;
        std::string caFile;
    };

    // Sets the handle up for the current hop: reset first, unless `kept`
    // says it already holds the options every request shares with this one
    // (every option that differs between requests is set anew either way).
    // Answers an error for a request that can't be sent (bad URL, scheme,
    // method or header).
    Status setUp(CURL* easy, HandleSetUp* kept = nullptr);

    enum class Outcome { Finished, Redirected, Failed };
    // Reads the hop's result once libcurl is done with it. Redirected means
    // the next hop is ready for setUp.
    [[nodiscard]] Outcome complete(CURL* easy, CURLcode code);

    const HttpRequest& originalRequest() const { return *original_; }
    const HttpRequest& currentRequest() const { return current_; }
    const HttpResponse& response() const { return response_; }
    // The reply's head, taken over once the exchange is done with it.
    HttpResponse& takeableResponse() { return response_; }
    bool hasResponse() const { return hasResponse_; }
    Bytes& body() { return body_; }
    const Error& error() const { return error_; }

    // One line of a reply's head (with its line end) into the fields: a
    // status line starts them afresh, a folded line continues the last one.
    static void applyHeaderLine(HttpHeaders& headers, std::string_view line);

    // Makes libcurl's process-wide set-up happen once, and arranges for the
    // process's exit to close the network first (see ExitGate).
    static void globalInit();

    // Blocking transfers run on threads of their own, which may still be
    // running while the process exits, after its main function returned.
    // The TLS library tears its state down at exit; a transfer may not run
    // under that. Once the process exits, the gate lets no new transfer in,
    // and the exit waits for those that run (they end early when they see
    // `closing()`). A transfer holds a Pass for as long as it touches libcurl.
    class ExitPass {
    public:
        ExitPass();
        ~ExitPass();
        ExitPass(const ExitPass&) = delete;
        ExitPass& operator=(const ExitPass&) = delete;
        // False once the process exits: the transfer must not start.
        explicit operator bool() const { return admitted_; }

    private:
        bool admitted_ = false;
    };
    // Whether the process is exiting and running transfers should end.
    static bool closing();
    // The URL-loading error for a libcurl result.
    static Error errorFor(CURLcode code, const std::string& detail, const std::string& url);

private:
    Outcome completeHop(CURL* easy, CURLcode code);
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
    void releaseLists();

    // Tells the registered URL protocol that took the current hop how it ended.
    void endLoad(Outcome outcome);

    // The registered URL protocol's load of the current hop, if one took it.
    std::shared_ptr<UrlProtocolLoad> load_;
    std::shared_ptr<const HttpRequest> original_;
    HttpRequest current_;
    // The current hop's URL as parsed when the hop was set up.
    std::optional<Url> hopUrl_;
    TlsSettings::Snapshot tls_;
    std::shared_ptr<CookieStore> cookies_;
    Limits limits_;
    int redirects_ = 0;

    HttpResponse response_;
    bool hasResponse_ = false;
    Bytes body_;
    bool bodyTooLarge_ = false;
    bool headersTooLarge_ = false;
    std::size_t headerBytes_ = 0;
    Error error_;

    // Where the current hop's body goes when the request has a body sink.
    enum class SinkState { Undecided, Taking, Keeping };
    SinkState sinkState_ = SinkState::Undecided;
    bool sinkFailed_ = false;
    CURL* easy_ = nullptr;
    // Whether the body that starts now goes to the request's sink.
    SinkState decideSink();
    // Room for the whole body when its length is announced, at its first
    // piece (`first` bytes long).
    void reserveForBody(std::size_t first);

    curl_slist* headerList_ = nullptr;
    curl_slist* resolveList_ = nullptr;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace platform
