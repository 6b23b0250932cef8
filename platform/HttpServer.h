#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/HttpMessage.h"

namespace platform {

// One request as the server read it: the whole head and body.
struct HttpServerRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // percent-decoded
    std::string query;   // as sent, without "?"
    HttpHeaders headers;
    std::string body;

    // The decoded value of the first query item of that name.
    std::optional<std::string> queryValue(std::string_view name) const;
};

struct HttpServerResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    // A body shared by many answers (a large file served as it is): when set,
    // it is written in place of `body`, straight from this one copy.
    std::shared_ptr<const std::string> sharedBody;
    std::vector<std::pair<std::string, std::string>> headers;

    static HttpServerResponse text(int status, std::string contentType, std::string body);
    // {"error": message}
    static HttpServerResponse jsonError(int status, std::string_view message);
};

// A small HTTP/1.1 server for loopback pages that must keep answering under
// load and hostile clients:
// - one I/O thread reads and writes every connection without blocking, so a
//   slow or silent client costs a socket and a buffer, never a thread;
// - the whole request head and body must arrive within a deadline (408);
//   the head is limited in size (431) and the body by its Content-Length,
//   checked before any of it is read (413); chunked bodies are refused (411);
// - complete requests go to a fixed pool of workers through a bounded queue;
//   when the queue is full the request is answered at once (503);
// - at most a number of connections are open: a new one beyond it makes room
//   by closing the oldest connection whose request has not arrived whole
//   (idle or unfinished), else the oldest whose answer is still being written
//   to a slow reader, else the oldest parked request (given its early answer);
//   only when every open connection has its request being handled is the new
//   one answered 503 and closed;
// - when accepting fails for want of descriptors, the oldest such connection
//   is closed and accepting goes on at once; a run of failures is logged once,
//   then as a count;
// - a handler may leave its request parked (a long poll): it holds no thread
//   and is answered later from any thread, at its deadline, or early when
//   too many are parked (the oldest first); a parked request whose client
//   goes away is dropped at once.
// Every connection carries one request and is closed after the answer.
// Deadlines follow the platform clock.
class HttpServer {
public:
    struct Limits {
        std::size_t workers = 4;
        std::size_t queuedRequests = 64;
        std::size_t maxConnections = 1024;
        std::size_t maxParked = 512;
        std::size_t maxHeadBytes = 16 * 1024;
        std::size_t maxBodyBytes = 16 * 1024;
        double requestDeadlineSeconds = 10;
        double writeDeadlineSeconds = 10;
    };

    // A request waiting for its answer. Safe from any thread.
    class Exchange {
    public:
        virtual ~Exchange() = default;
        virtual const HttpServerRequest& request() const = 0;
        // The answer; only the first one counts. Answers whether it was taken.
        virtual bool respond(HttpServerResponse response) = 0;
        // Leaves the request waiting without a thread until respond(); at
        // `deadline` (platform clock) or when evicted for room, it is
        // answered with `early()` (called on the server's I/O thread).
        virtual void park(double deadline, std::function<HttpServerResponse()> early) = 0;
        // Whether the client is still connected and no answer went out.
        virtual bool isOpen() const = 0;
    };

    // Runs on a worker; answers through the exchange, now or later.
    using Handler = std::function<void(const std::shared_ptr<Exchange>&)>;

    struct Counters {
        std::size_t connections = 0;
        std::size_t parked = 0;
        std::size_t queued = 0;
        // Since the start: connections closed to make room, and accepts that
        // failed.
        std::size_t evicted = 0;
        std::size_t acceptFailures = 0;
    };

    explicit HttpServer(Handler handler);
    HttpServer(Handler handler, Limits limits);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds a loopback or other local address; port 0 picks a free one.
    [[nodiscard]] bool bind(const std::string& address, int port);
    int port() const;
    // Starts the I/O thread and the workers.
    void start();
    // Answers nothing more, closes every connection and joins the threads.
    // Handlers still running finish first.
    void stop();

    Counters counters() const;

    // The request head ("GET /x HTTP/1.1\r\nHost: ...\r\n\r\n" without the
    // body), or the status to refuse it with.
    struct Head {
        HttpServerRequest request;
        std::size_t contentLength = 0;
    };
    static std::pair<std::optional<Head>, int> parseHead(std::string_view head, const Limits& limits);
    // The bytes of a response (with "Connection: close" and its length).
    static std::string serialize(const HttpServerResponse& response);
    // The same without the body (the length is the body's, shared or not).
    static std::string serializeHead(const HttpServerResponse& response);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
