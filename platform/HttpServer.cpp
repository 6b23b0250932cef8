/*
 * Runs a small HTTP/1 server that takes one request per connection, with one I/O thread and a pool
 * of workers. The I/O thread accepts, reads and parses, then queues an exchange; a worker hands it
 * to the handler, which answers at once or parks it for later. Answers from any thread are posted
 * back to the I/O thread, which writes them and closes the connection. Connections, their phases
 * and their sockets belong to that thread, while the queue and the parked list are shared under
 * State::mutex. Call bind() before start(); stop() ends both kinds of thread.
 */
#include "platform/HttpServer.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/Url.h"

namespace platform {

namespace {

constexpr const char* kLogTag = "http-server";
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kMaxHeaderFields = 100;
// Deadlines are checked by a periodic sweep, not by a timer per connection, so a time-out can take
// effect about this much late.
constexpr auto kSweepInterval = std::chrono::milliseconds(50);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// A code without an entry still gives a well-formed status line: 302 becomes "HTTP/1.1 302
// Status".
const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 415: return "Unsupported Media Type";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Status";
    }
}

// Header text that came from this program: no line breaks get through.
std::string headerSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n') out += c;
    }
    return out;
}

}  // namespace

// The query is parsed again on each call and the first pair with the name wins, so a later
// duplicate is not seen. A missing name gives none, which differs from a name with an empty value.
std::optional<std::string> HttpServerRequest::queryValue(std::string_view name) const {
    for (const auto& [key, value] : url::parseQuery(query, true)) {
        if (key == name) return value;
    }
    return std::nullopt;
}

HttpServerResponse HttpServerResponse::text(int status, std::string contentType, std::string body) {
    HttpServerResponse response;
    response.status = status;
    response.contentType = std::move(contentType);
    response.body = std::move(body);
    return response;
}

// The JSON library escapes quotes and control characters in the message. The message must be valid
// UTF-8, because dump() throws on other bytes.
HttpServerResponse HttpServerResponse::jsonError(int status, std::string_view message) {
    return text(status, "application/json", nlohmann::json{{"error", std::string(message)}}.dump());
}

// Expects the whole head including the blank line that ends it. Success gives a Head and 0;
// failure gives no Head and the status to answer with. The head's size, the number of fields and
// the announced body length are all bounded here, before any more of the body is awaited.
std::pair<std::optional<HttpServer::Head>, int> HttpServer::parseHead(std::string_view head, const Limits& limits) {
    if (head.size() > limits.maxHeadBytes) return {std::nullopt, 431};
    Head out;
    // Takes one line off the front of head, without its line break. Head therefore shrinks as
    // parsing goes on, and what is left after the blank line can be tested at the end.
    auto nextLine = [&head]() -> std::optional<std::string_view> {
        auto end = head.find("\r\n");
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = head.substr(0, end);
        head.remove_prefix(end + 2);
        return line;
    };
    auto requestLine = nextLine();
    if (!requestLine) return {std::nullopt, 400};
    // For "GET /a%20b?x=1 HTTP/1.1" the first space is at 3 and the last at 14, so the target is
    // the 10 characters from 4. A single space makes both positions equal and is refused. With
    // more than two, the extra ones land in the target, where the character check below refuses
    // them.
    auto firstSpace = requestLine->find(' ');
    auto lastSpace = requestLine->rfind(' ');
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace) return {std::nullopt, 400};
    std::string_view method = requestLine->substr(0, firstSpace);
    std::string_view target = requestLine->substr(firstSpace + 1, lastSpace - firstSpace - 1);
    std::string_view version = requestLine->substr(lastSpace + 1);
    if (!isHttpToken(method)) return {std::nullopt, 400};
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return {std::nullopt, version.rfind("HTTP/", 0) == 0 ? 505 : 400};
    }
    if (target.empty() || target.front() != '/') return {std::nullopt, 400};
    for (char c : target) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return {std::nullopt, 400};
    }
    out.request.method = std::string(method);
    out.request.target = std::string(target);
    auto question = target.find('?');
    // Splitting comes before decoding, so an encoded question mark stays part of the path.
    // "/a%20b?x=1" gives the path "/a b" and the query "x=1", which is kept encoded for
    // queryValue(). Without a question mark, substr() takes the whole target.
    auto decoded = url::percentDecode(target.substr(0, question));
    if (!decoded) return {std::nullopt, 400};
    out.request.path = std::move(*decoded);
    if (question != std::string_view::npos) out.request.query = std::string(target.substr(question + 1));

    std::optional<std::size_t> contentLength;
    std::size_t fields = 0;
    while (true) {
        auto line = nextLine();
        if (!line) return {std::nullopt, 400};
        if (line->empty()) break;
        if (++fields > kMaxHeaderFields) return {std::nullopt, 431};
        auto colon = line->find(':');
        if (colon == std::string_view::npos || colon == 0) return {std::nullopt, 400};
        std::string_view name = line->substr(0, colon);
        if (!isHttpToken(name)) return {std::nullopt, 400};
        std::string_view value = trimHttpSpaces(line->substr(colon + 1));
        for (char c : value) {
            auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && u != '\t') || u == 0x7f) return {std::nullopt, 400};
        }
        if (equalsIgnoringCase(name, "Content-Length")) {
            // Digits alone are allowed, so signs and lists fail. Eighteen digits at most stay
            // below 10^18, which fits in 64 bits, so stoull() can't throw for range.
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos) {
                return {std::nullopt, 400};
            }
            std::size_t length = std::stoull(std::string(value));
            // Repeating the same length is accepted. Two different lengths would leave the end of
            // the body ambiguous, so they are refused.
            if (contentLength && *contentLength != length) return {std::nullopt, 400};
            contentLength = length;
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            // Bodies come with their length, so that their size is known
            // before any of them is read.
            return {std::nullopt, 411};
        }
        out.request.headers.add(std::string(name), std::string(value));
    }
    if (!head.empty()) return {std::nullopt, 400};
    // A request without Content-Length has no body. The limit is inclusive: a body of exactly
    // maxBodyBytes passes.
    out.contentLength = contentLength.value_or(0);
    if (out.contentLength > limits.maxBodyBytes) return {std::nullopt, 413};
    return {std::move(out), 0};
}

// The length is taken from sharedBody when there is one, the same choice serialize() and Outgoing
// make for the bytes, so the header matches what is sent. "Connection: close" is stated because no
// second request is read from a connection.
std::string HttpServer::serializeHead(const HttpServerResponse& response) {
    const std::size_t length = response.sharedBody ? response.sharedBody->size() : response.body.size();
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    if (!response.contentType.empty()) out += "Content-Type: " + headerSafe(response.contentType) + "\r\n";
    out += "Content-Length: " + std::to_string(length) + "\r\n";
    for (const auto& [name, value] : response.headers) out += headerSafe(name) + ": " + headerSafe(value) + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out;
}

std::string HttpServer::serialize(const HttpServerResponse& response) {
    std::string out = serializeHead(response);
    out += response.sharedBody ? *response.sharedBody : response.body;
    return out;
}

// --- State ----------------------------------------------------------------

namespace {
class ExchangeImpl;

// An answer on its way out: its head and its body, the body possibly shared
// with other answers.
struct Outgoing {
    std::string head;
    std::string body;
    std::shared_ptr<const std::string> sharedBody;

    static Outgoing of(HttpServerResponse response) {
        Outgoing out;
        // The head is built before the body is moved out, since Content-Length is read from the
        // response's body.
        out.head = HttpServer::serializeHead(response);
        if (response.sharedBody) out.sharedBody = std::move(response.sharedBody);
        else out.body = std::move(response.body);
        return out;
    }
    // The view points into this object or its shared body. It must be taken after the Outgoing has
    // reached its final place, as moving a short string can move its characters too.
    std::string_view bodyView() const { return sharedBody ? std::string_view(*sharedBody) : std::string_view(body); }
};

struct Connection;
using ConnectionList = std::list<std::shared_ptr<Connection>>;

// One client's socket and its progress. The phase goes from Reading to Waiting once the request is
// complete, then to Writing, and ends at Closed; a refused request goes straight from Reading to
// Writing. The deadline counts in Reading and Writing, while a Waiting request is bounded by its
// worker or by its parking deadline.
struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    enum class Phase { Reading, Waiting, Writing, Closed };
    asio::ip::tcp::socket socket;
    Phase phase = Phase::Reading;
    double deadline = 0;
    std::string buffer;
    std::array<char, kReadChunk> chunk{};
    std::optional<HttpServer::Head> head;
    // Offset in buffer of the first byte after the head's blank line; meaningful once head is set.
    std::size_t bodyStart = 0;
    std::shared_ptr<ExchangeImpl> exchange;
    Outgoing out;
    // Its place in the server's list, oldest first.
    ConnectionList::iterator position;
};
}  // namespace

// Everything the threads share, held by shared pointer so that pending callbacks and running
// threads keep it alive. Members from the mutex down to stopping are guarded by that mutex. The
// three atomic counts are written while handling connections and read by counters() from other
// threads.
struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
    Handler handler;
    Limits limits;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    asio::steady_timer sweepTimer{io};
    asio::steady_timer acceptTimer{io};
    std::thread ioThread;
    std::vector<std::thread> workers;
    int port = 0;
    bool started = false;
    bool stopped = false;

    // I/O thread only. Open connections, oldest first.
    ConnectionList connections;
    // Failed accepts: one is logged, those after it are counted and reported
    // at most once a minute.
    bool acceptFailureLogged = false;
    std::size_t acceptFailuresUnlogged = 0;
    double acceptFailureLoggedAt = 0;

    mutable std::mutex mutex;
    std::condition_variable workAvailable;
    std::deque<std::shared_ptr<ExchangeImpl>> queue;
    std::list<std::shared_ptr<ExchangeImpl>> parked;  // oldest first
    bool stopping = false;
    std::atomic<std::size_t> connectionCount{0};
    std::atomic<std::size_t> evictedCount{0};
    std::atomic<std::size_t> acceptFailureCount{0};

    void doAccept();
    void startRead(const std::shared_ptr<Connection>& connection);
    void onRead(const std::shared_ptr<Connection>& connection, std::size_t bytes);
    void dispatch(const std::shared_ptr<Connection>& connection);
    void write(const std::shared_ptr<Connection>& connection, Outgoing out);
    void accepted(asio::ip::tcp::socket socket);
    bool evictOldest();
    void acceptFailed(const asio::error_code& ec);
    void reportAcceptFailures();
    void refuse(const std::shared_ptr<Connection>& connection, int status, std::string_view message);
    void close(const std::shared_ptr<Connection>& connection);
    void scheduleSweep();
    void sweep();
    void workerLoop();
};

namespace {

// One request's side of the conversation, usable from any thread. It refers weakly to the server
// and the connection, so a handler that keeps it for long holds neither open. The flag answered_
// lets exactly one answer through, whether that comes from the handler, the sweep, an eviction or
// a full parked list.
class ExchangeImpl final : public HttpServer::Exchange, public std::enable_shared_from_this<ExchangeImpl> {
public:
    ExchangeImpl(std::weak_ptr<HttpServer::State> state, std::weak_ptr<Connection> connection,
                 HttpServerRequest request)
        : state_(std::move(state)), connection_(std::move(connection)), request_(std::move(request)) {}

    const HttpServerRequest& request() const override { return request_; }

    bool respond(HttpServerResponse response) override {
        // The atomic exchange picks the winner when several threads answer at once; the losers get
        // false. True means this was the first answer, not that it reaches the client, who may
        // have left already.
        if (answered_.exchange(true)) return false;
        auto state = state_.lock();
        if (!state) return true;
        unpark(*state);
        // The queued write holds the state weakly: an answer given after the
        // server stopped stays queued on a context that no longer runs, and
        // must not keep that context (and the state that owns it) alive.
        asio::post(state->io, [weak = state_, connection = connection_, out = Outgoing::of(std::move(response))]() mutable {
            auto s = weak.lock();
            auto c = connection.lock();
            // The phase is looked at on the I/O thread, when the write is about to start. A
            // connection closed since the answer was posted is no longer Waiting, and the answer
            // is dropped.
            if (s && c && c->phase == Connection::Phase::Waiting) s->write(c, std::move(out));
        });
        return true;
    }

    // Whether the request waits parked (not yet answered).
    bool isParked(HttpServer::State& state) const {
        std::lock_guard lock(state.mutex);
        return inList_ && !answered_;
    }

    // Takes the parked request's early answer, to be written by the caller
    // (on the I/O thread) instead of through respond(); none when it was
    // answered meanwhile.
    std::optional<HttpServerResponse> takeEarlyAnswer(HttpServer::State& state) {
        std::function<HttpServerResponse()> early;
        {
            std::lock_guard lock(state.mutex);
            early = early_;
        }
        // Claiming the answer before early() runs means a handler that answers from now on gets
        // false, and its answer is never written next to this one.
        if (answered_.exchange(true)) return std::nullopt;
        unpark(state);
        return early ? early() : HttpServerResponse::jsonError(503, "no answer in time");
    }

    // Keeps the request waiting until someone answers or the deadline passes, when early()
    // supplies the answer. Going over maxParked pushes out the oldest: with a limit of 2, parking
    // a third answers the first one early. With a limit of 0 the request just parked is itself
    // answered.
    void park(double deadline, std::function<HttpServerResponse()> early) override {
        auto state = state_.lock();
        if (!state) return;
        std::shared_ptr<ExchangeImpl> evicted;
        {
            std::lock_guard lock(state->mutex);
            // Set even when the request turns out to be answered or closed already, because
            // workerLoop() reads it to tell whether the handler dealt with the request by parking.
            wasParked_ = true;
            if (answered_ || closed_ || inList_) return;
            deadline_ = deadline;
            early_ = std::move(early);
            position_ = state->parked.insert(state->parked.end(), shared_from_this());
            inList_ = true;
            if (state->parked.size() > state->limits.maxParked) {
                evicted = state->parked.front();
                state->parked.pop_front();
                // The entry is already off the list, so its position_ is dead. Clearing the flag
                // under the same lock keeps unpark() from erasing it a second time.
                evicted->inList_ = false;
            }
        }
        // Done after the lock is released: answering locks the same mutex, which is not recursive,
        // and runs the caller's early().
        if (evicted) evicted->answerEarly();
    }

    bool isOpen() const override { return !answered_ && !closed_; }

    // The client went away: nothing will be written.
    void clientGone(HttpServer::State& state) {
        // The flag is set before unpark() takes the lock. A park() racing with this either sees it
        // and stays off the list, or has inserted first and is removed here.
        closed_ = true;
        unpark(state);
    }

    // Copies early_ under the lock and calls it outside. It may run although another answer has
    // just won; respond() then discards its result.
    void answerEarly() {
        std::function<HttpServerResponse()> early;
        {
            auto state = state_.lock();
            if (!state) return;
            std::lock_guard lock(state->mutex);
            early = early_;
        }
        respond(early ? early() : HttpServerResponse::jsonError(503, "no answer in time"));
    }

    bool wasParked(HttpServer::State& state) const {
        std::lock_guard lock(state.mutex);
        return wasParked_;
    }
    // Guarded by the state's mutex.
    double deadline_ = 0;

private:
    // Does nothing when the request isn't listed, so each path that answers or closes can call it
    // without checking first.
    void unpark(HttpServer::State& state) {
        std::lock_guard lock(state.mutex);
        if (!inList_) return;
        state.parked.erase(position_);
        inList_ = false;
    }

    std::weak_ptr<HttpServer::State> state_;
    std::weak_ptr<Connection> connection_;
    HttpServerRequest request_;
    std::atomic<bool> answered_{false};
    std::atomic<bool> closed_{false};
    // Guarded by the state's mutex.
    bool wasParked_ = false;
    bool inList_ = false;
    std::list<std::shared_ptr<ExchangeImpl>>::iterator position_;
    std::function<HttpServerResponse()> early_;
};

}  // namespace

namespace {

// Writes what the socket takes at once of a short answer and closes it.
void answerAndClose(asio::ip::tcp::socket& socket, std::string_view head, std::string_view body = {}) {
    asio::error_code ignored;
    // Non-blocking mode keeps the I/O thread from waiting on a slow client. What doesn't fit in
    // the socket's send buffer is lost, so this suits short answers.
    socket.non_blocking(true, ignored);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    socket.write_some(buffers, ignored);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

bool isOutOfDescriptors(const asio::error_code& ec) {
    const int value = ec.value();
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

constexpr double kAcceptFailureLogSeconds = 60;

}  // namespace

void HttpServer::State::doAccept() {
    acceptor.async_accept([self = shared_from_this()](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        // An aborted wait or a closed acceptor means the server is stopping, so no further accept
        // is started.
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        if (ec) {
            self->acceptFailed(ec);
            // Out of descriptors: the oldest connection that waits on its
            // client gives its own up, and the waiting one is taken at once.
            // Otherwise (nothing to give up, or another failure) try again
            // shortly.
            if (isOutOfDescriptors(ec) && self->evictOldest()) {
                self->doAccept();
                return;
            }
            self->acceptTimer.expires_after(kAcceptRetry);
            self->acceptTimer.async_wait([self](const asio::error_code& e) {
                if (!e) self->doAccept();
            });
            return;
        }
        self->accepted(std::move(socket));
        self->doAccept();
    });
}

void HttpServer::State::accepted(asio::ip::tcp::socket socket) {
    // Makes room until one slot is free. At a limit of 100 with 100 open, one eviction leaves 99
    // and the new client becomes the hundredth. The loop ends early when evictOldest() finds
    // nothing it may close.
    while (connections.size() >= limits.maxConnections && evictOldest()) {
    }
    if (connections.size() >= limits.maxConnections) {
        // Every open connection has its request in hand: refused without
        // taking a slot, with a short answer if the socket takes it at once.
        answerAndClose(socket, HttpServer::serialize(HttpServerResponse::jsonError(503, "too many connections")));
        return;
    }
    auto connection = std::make_shared<Connection>(io);
    connection->socket = std::move(socket);
    connection->deadline = platform::now() + limits.requestDeadlineSeconds;
    // The list entry and the position stored in the connection go together: close() erases through
    // it without a search.
    connection->position = connections.insert(connections.end(), connection);
    connectionCount = connections.size();
    startRead(connection);
}

bool HttpServer::State::evictOldest() {
    // Oldest first within each kind: a request still to arrive (idle or
    // unfinished), then an answer a slow reader has not taken yet, then a
    // parked request. A request with a worker is never cut short.
    std::shared_ptr<Connection> reading, writing, parkedOne;
    for (const auto& connection : connections) {
        if (connection->phase == Connection::Phase::Reading) {
            reading = connection;
            // The list is ordered by age and this kind is given up first, so the first match
            // settles the choice. The other kinds are just remembered, since an unfinished request
            // may still follow.
            break;
        }
        if (!writing && connection->phase == Connection::Phase::Writing) writing = connection;
        if (!parkedOne && connection->phase == Connection::Phase::Waiting && connection->exchange &&
            connection->exchange->isParked(*this)) {
            parkedOne = connection;
        }
    }
    if (reading) {
        answerAndClose(reading->socket,
                       HttpServer::serialize(HttpServerResponse::jsonError(503, "closed to make room")));
        close(reading);
    } else if (writing) {
        // The answer under way is cut off. Its pending write completes later with an error and
        // finds the connection already closed.
        close(writing);
    } else if (parkedOne) {
        // Written here directly, because an answer posted by respond() would find the connection
        // closed by the time it ran. No answer comes back when another thread answered in between;
        // the connection is given up all the same.
        auto answer = parkedOne->exchange->takeEarlyAnswer(*this);
        if (answer) {
            // What the socket takes at once: a parked answer is small.
            const Outgoing out = Outgoing::of(std::move(*answer));
            answerAndClose(parkedOne->socket, out.head, out.bodyView());
        }
        close(parkedOne);
    } else {
        return false;
    }
    ++evictedCount;
    return true;
}

void HttpServer::State::acceptFailed(const asio::error_code& ec) {
    ++acceptFailureCount;
    const double now = platform::now();
    // With failures at 0 s and five more within the minute, the first is logged and the five are
    // counted; the sweep reports them at about 60 s and a new minute begins. The flag is needed so
    // that the initial zero time isn't taken for a past report.
    if (acceptFailureLogged && now - acceptFailureLoggedAt < kAcceptFailureLogSeconds) {
        ++acceptFailuresUnlogged;
        return;
    }
    std::string message = "accept failed: " + ec.message();
    if (acceptFailuresUnlogged > 0) {
        message += " (and " + std::to_string(acceptFailuresUnlogged) + " times since the last report)";
    } else {
        message += " (further failures are counted and reported at most once a minute)";
    }
    platform::log::warning(kLogTag, message);
    acceptFailureLogged = true;
    acceptFailureLoggedAt = now;
    acceptFailuresUnlogged = 0;
}

// Called from the sweep, so that counted failures are reported even when no further accept fails.
void HttpServer::State::reportAcceptFailures() {
    if (acceptFailuresUnlogged == 0 || platform::now() - acceptFailureLoggedAt < kAcceptFailureLogSeconds) return;
    platform::log::warning(kLogTag, "accept failed " + std::to_string(acceptFailuresUnlogged) +
                                        " more times since the last report");
    acceptFailureLoggedAt = platform::now();
    acceptFailuresUnlogged = 0;
}

void HttpServer::State::startRead(const std::shared_ptr<Connection>& connection) {
    // The callback holds the connection, which keeps the chunk it reads into alive. One read is
    // pending at a time, and each path that wants more bytes starts the next one itself.
    connection->socket.async_read_some(
        asio::buffer(connection->chunk),
        [self = shared_from_this(), connection](const asio::error_code& ec, std::size_t bytes) {
            if (connection->phase == Connection::Phase::Closed) return;
            if (ec) {
                // The client closed or the connection broke.
                if (connection->phase != Connection::Phase::Writing) self->close(connection);
                return;
            }
            self->onRead(connection, bytes);
        });
}

void HttpServer::State::onRead(const std::shared_ptr<Connection>& connection, std::size_t bytes) {
    if (connection->phase != Connection::Phase::Reading) {
        // Bytes after the request are not read as another one; reading goes
        // on only to notice when the client leaves.
        startRead(connection);
        return;
    }
    connection->buffer.append(connection->chunk.data(), bytes);
    if (!connection->head) {
        // The search covers the whole buffer again, so an end mark split between two chunks is
        // found.
        auto end = connection->buffer.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (connection->buffer.size() > limits.maxHeadBytes) {
                refuse(connection, 431, "the request head is too large");
                return;
            }
            startRead(connection);
            return;
        }
        // The four added characters are the blank line parseHead() requires. Bytes after them
        // belong to the body and are not passed on.
        auto [head, status] = HttpServer::parseHead(std::string_view(connection->buffer).substr(0, end + 4), limits);
        if (!head) {
            refuse(connection, status, status == 413 ? "the body is too large" : "bad request");
            return;
        }
        connection->head = std::move(head);
        connection->bodyStart = end + 4;
    }
    // With a head of 100 bytes and a length of 50, a buffer of 130 holds 30 bytes of body and
    // reading goes on; at 150 the request is complete. A length of 0 is complete at once.
    if (connection->buffer.size() - connection->bodyStart < connection->head->contentLength) {
        startRead(connection);
        return;
    }
    dispatch(connection);
}

void HttpServer::State::dispatch(const std::shared_ptr<Connection>& connection) {
    HttpServerRequest request = std::move(connection->head->request);
    // Bytes past the announced length are left out. The length is still readable after the move
    // above, which took just the request from the head.
    request.body = connection->buffer.substr(connection->bodyStart, connection->head->contentLength);
    connection->buffer.clear();
    connection->buffer.shrink_to_fit();
    // Must come before the exchange can be answered: the write posted by respond() is dropped
    // unless the connection is Waiting.
    connection->phase = Connection::Phase::Waiting;
    auto exchange = std::make_shared<ExchangeImpl>(weak_from_this(), connection, std::move(request));
    connection->exchange = exchange;
    bool queued = false;
    {
        std::lock_guard lock(mutex);
        if (!stopping && queue.size() < limits.queuedRequests) {
            queue.push_back(exchange);
            queued = true;
        }
    }
    if (!queued) {
        HttpServerResponse busy = HttpServerResponse::jsonError(503, "the server is busy");
        busy.headers.emplace_back("Retry-After", "1");
        // Even a refusal goes through respond(), so the exchange counts as answered and its write
        // runs after this function returns.
        exchange->respond(std::move(busy));
    } else {
        workAvailable.notify_one();
    }
    // Keeps a read pending while the request is worked on; it is how a client's departure is
    // noticed before the answer is ready.
    startRead(connection);
}

void HttpServer::State::write(const std::shared_ptr<Connection>& connection, Outgoing out) {
    if (connection->phase == Connection::Phase::Closed || connection->phase == Connection::Phase::Writing) return;
    connection->phase = Connection::Phase::Writing;
    connection->deadline = platform::now() + limits.writeDeadlineSeconds;
    // Stored in the connection before the buffers are made, because they refer to these strings
    // and must stay valid until the write completes.
    connection->out = std::move(out);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(connection->out.head),
                                                    asio::buffer(connection->out.bodyView())};
    asio::async_write(connection->socket, buffers,
                      [self = shared_from_this(), connection](const asio::error_code&, std::size_t) {
                          asio::error_code ignored;
                          connection->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                          self->close(connection);
                      });
}

void HttpServer::State::refuse(const std::shared_ptr<Connection>& connection, int status, std::string_view message) {
    write(connection, Outgoing::of(HttpServerResponse::jsonError(status, message)));
}

void HttpServer::State::close(const std::shared_ptr<Connection>& connection) {
    if (connection->phase == Connection::Phase::Closed) return;
    // Marked before the socket is closed, so that callbacks still pending recognise the connection
    // as finished and a second close() does nothing.
    connection->phase = Connection::Phase::Closed;
    asio::error_code ignored;
    connection->socket.close(ignored);
    // Also reached after a completed answer, where it merely marks the exchange closed. For an
    // unanswered one it takes the request off the parked list and makes isOpen() false for the
    // handler.
    if (connection->exchange) connection->exchange->clientGone(*this);
    connection->exchange.reset();
    connections.erase(connection->position);
    connectionCount = connections.size();
}

void HttpServer::State::scheduleSweep() {
    sweepTimer.expires_after(kSweepInterval);
    sweepTimer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec) return;
        self->sweep();
        self->scheduleSweep();
    });
}

void HttpServer::State::sweep() {
    reportAcceptFailures();
    const double now = platform::now();
    // Collected first, since close() erases from the list being walked. A late reader gets a 408
    // and a fresh deadline for taking it; a late writer is closed at once.
    std::vector<std::shared_ptr<Connection>> late;
    for (const auto& connection : connections) {
        if ((connection->phase == Connection::Phase::Reading || connection->phase == Connection::Phase::Writing) &&
            now >= connection->deadline) {
            late.push_back(connection);
        }
    }
    for (const auto& connection : late) {
        if (connection->phase == Connection::Phase::Reading) {
            refuse(connection, 408, "the request did not arrive in time");
        } else {
            close(connection);
        }
    }
    // Collected under the lock and answered after it, as answerEarly() locks the same mutex. The
    // shared pointers keep the exchanges alive if they leave the list meanwhile.
    std::vector<std::shared_ptr<ExchangeImpl>> due;
    {
        std::lock_guard lock(mutex);
        for (const auto& exchange : parked) {
            if (now >= exchange->deadline_) due.push_back(exchange);
        }
    }
    for (const auto& exchange : due) exchange->answerEarly();
}

void HttpServer::State::workerLoop() {
    while (true) {
        std::shared_ptr<ExchangeImpl> exchange;
        {
            std::unique_lock lock(mutex);
            workAvailable.wait(lock, [this] { return stopping || !queue.empty(); });
            // Stopping is tested before the queue, so requests still queued at that moment are not
            // started.
            if (stopping) return;
            exchange = std::move(queue.front());
            queue.pop_front();
        }
        // The client may have left while the request was queued; the handler is then spared the
        // work.
        if (!exchange->isOpen()) continue;
        try {
            handler(exchange);
        } catch (const std::exception& e) {
            platform::log::error(kLogTag, std::string("a handler failed: ") + e.what());
        }
        // A handler must answer or park before it returns; otherwise the client gets this 500. If
        // it has answered, respond() just returns false. A handler that parked and then threw
        // leaves the request to its parking deadline.
        if (!exchange->wasParked(*this)) {
            exchange->respond(HttpServerResponse::jsonError(500, "no answer"));
        }
    }
}

// --- HttpServer -----------------------------------------------------------

HttpServer::HttpServer(Handler handler) : HttpServer(std::move(handler), Limits{}) {}

HttpServer::HttpServer(Handler handler, Limits limits) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    // With no worker, queued requests would never be taken.
    if (limits.workers == 0) limits.workers = 1;
    state_->limits = limits;
}

HttpServer::~HttpServer() { stop(); }

// Opens, binds and listens, so clients can already queue in the system before start() accepts
// them. A failure on the way closes the acceptor, and start() then does nothing.
bool HttpServer::bind(const std::string& address, int port) {
    asio::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec || port < 0 || port > 65535) return false;
    asio::ip::tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    auto& acceptor = state_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return false;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor.close(ec);
        return false;
    }
    // Asks the system for the real port: binding to port 0 lets it choose a free one, which port()
    // then reports.
    state_->port = acceptor.local_endpoint(ec).port();
    return !ec;
}

int HttpServer::port() const { return state_->port; }

void HttpServer::start() {
    auto& state = *state_;
    if (state.started || !state.acceptor.is_open()) return;
    state.started = true;
    // The first accept and the sweep are set up before the I/O thread exists, because run()
    // returns at once when a context has no work.
    state.doAccept();
    state.scheduleSweep();
    state.ioThread = std::thread([s = state_] { s->io.run(); });
    for (std::size_t i = 0; i < state.limits.workers; ++i) {
        state.workers.emplace_back([s = state_] { s->workerLoop(); });
    }
}

// Joins the I/O thread and the workers, so it must not be called from a handler. It waits for
// handlers already running to return; queued requests are dropped and their connections closed.
void HttpServer::stop() {
    auto& state = *state_;
    if (state.stopped) return;
    state.stopped = true;
    {
        std::lock_guard lock(state.mutex);
        // Changed under the mutex so that a worker between testing its condition and going to
        // sleep can't miss the wake-up.
        state.stopping = true;
        state.queue.clear();
    }
    state.workAvailable.notify_all();
    if (state.ioThread.joinable()) {
        // Posted, not done here, because the acceptor, timers and connections belong to the I/O
        // thread until it has ended.
        asio::post(state.io, [s = state_] {
            asio::error_code ignored;
            s->acceptor.close(ignored);
            s->sweepTimer.cancel();
            s->acceptTimer.cancel();
            // A copy, since close() erases from the list. It also keeps each connection alive
            // through its own closing.
            auto open = s->connections;
            for (const auto& connection : open) s->close(connection);
            s->io.stop();
        });
        state.ioThread.join();
    } else {
        asio::error_code ignored;
        state.acceptor.close(ignored);
    }
    for (auto& worker : state.workers) worker.join();
    state.workers.clear();
    // What is still queued on the I/O context (cancelled reads, timers, late
    // answers) holds the state: it runs here, finding everything closed. A
    // handler may still have opened or kept a connection, so this goes on
    // until nothing is left to run and nothing is open.
    for (int round = 0; round < 16; ++round) {
        asio::error_code ignored;
        state.acceptor.close(ignored);
        state.sweepTimer.cancel();
        state.acceptTimer.cancel();
        auto open = state.connections;
        for (const auto& connection : open) state.close(connection);
        // A stopped context runs nothing until it is restarted. After that, poll() runs what is
        // ready without waiting, and 0 means nothing was left.
        state.io.restart();
        if (state.io.poll() == 0) break;
    }
    std::lock_guard lock(state.mutex);
    state.parked.clear();
}

// The atomic counts are read without the lock and the two sizes under it, so on a busy server the
// numbers may belong to slightly different moments.
HttpServer::Counters HttpServer::counters() const {
    Counters counters;
    counters.connections = state_->connectionCount.load();
    counters.evicted = state_->evictedCount.load();
    counters.acceptFailures = state_->acceptFailureCount.load();
    std::lock_guard lock(state_->mutex);
    counters.parked = state_->parked.size();
    counters.queued = state_->queue.size();
    return counters;
}

}  // namespace platform
