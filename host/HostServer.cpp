/*
 * Serves the widget over loopback HTTP: the page, its view tree, its font and images, and the taps
 * and visibility changes sent back. Requests enter through one handler that picks the route. Taps
 * and visibility changes are carried to the main queue and waited for, while tree requests read
 * the latest published state and may be parked until a newer one arrives. The list of parked
 * requests is shared between request handling and the publish listener under a mutex. The server
 * must be bound before it starts, and stopping it detaches the listener.
 */
#include "host/HostServer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>

#include "host/HostImages.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/TextFont.h"

namespace ombrik::host {

namespace {

constexpr const char* kLogTag = "host";
constexpr const char* kJson = "application/json";
constexpr const char* kFontPath = "/font/text.ttf";
constexpr std::size_t kMaxFontBytes = 16 * 1024 * 1024;

// Runs `work` on the main queue and waits for its answer; none when the main
// queue did not get to it in time or the server is stopping. Work given up on
// never runs later: the caller has already been told it failed.
template <typename T>
std::optional<T> onMain(std::function<T()> work, double timeoutSeconds, const std::atomic<bool>& stopping) {
    // Settles the race between the main queue and a caller that gives up. Each side tries to move
    // the state away from kWaiting and only one can succeed, so the work either runs and is
    // reported or is skipped for good.
    enum State { kWaiting, kRunning, kAbandoned };
    struct Call {
        std::promise<T> promise;
        std::atomic<int> state{kWaiting};
    };
    // Shared with the queued block, because that block may still be waiting in the queue after the
    // caller has given up and returned.
    auto call = std::make_shared<Call>();
    auto future = call->promise.get_future();
    platform::DispatchQueue::main()->async([call, work = std::move(work)] {
        int expected = kWaiting;
        if (!call->state.compare_exchange_strong(expected, kRunning)) return;
        call->promise.set_value(work());
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // Waits in slices of 50 ms rather than once for the whole timeout, so that a stopping server
    // is noticed soon.
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (stopping.load() || std::chrono::steady_clock::now() >= deadline) {
            int expected = kWaiting;
            if (call->state.compare_exchange_strong(expected, kAbandoned)) return std::nullopt;
            // Already running: its answer comes at once.
            future.wait();
            break;
        }
    }
    return future.get();
}

bool isLoopbackHost(const std::string& header) {
    std::string host = header;
    if (!host.empty() && host.front() == '[') {
        auto end = host.find(']');
        if (end == std::string::npos) return false;
        std::string rest = host.substr(end + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        host = host.substr(1, end - 1);
        return host == "::1";
    }
    auto colon = host.find(':');
    if (colon != std::string::npos) {
        std::string port = host.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
        host = host.substr(0, colon);
    }
    if (host == "localhost") return true;
    // 127.0.0.0/8 in dotted form.
    if (host.rfind("127.", 0) != 0) return false;
    // The prefix alone would let 127.0.0.1.example.com through; here it fails at its first letter.
    // Exactly three dots are required, so 127.1 fails as well.
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

using Exchange = platform::HttpServer::Exchange;
using Response = platform::HttpServerResponse;

Response jsonResponse(const nlohmann::json& body) { return Response::text(200, kJson, body.dump()); }

// On failure the error has already been sent, so the caller must just return and not respond
// again.
std::optional<nlohmann::json> jsonBody(const platform::HttpServerRequest& req, Exchange& exchange) {
    auto type = req.headers.value("Content-Type").value_or("");
    // A prefix match, so "application/json; charset=utf-8" passes. An HTML form cannot post with
    // this type.
    if (type.rfind(kJson, 0) != 0) {
        exchange.respond(Response::jsonError(415, "the body must be JSON"));
        return std::nullopt;
    }
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        exchange.respond(Response::jsonError(400, "the body is not a JSON object"));
        return std::nullopt;
    }
    return body;
}

// The tree is pasted in as text, so it must already be valid JSON. An empty one becomes null to
// keep the whole valid: version 3 without a tree gives {"version":3,"tree":null}.
Response treeResponse(const WidgetHost::Published& published) {
    Response response = Response::text(200, kJson,
                                       "{\"version\":" + std::to_string(published.version) +
                                           ",\"tree\":" + (published.json.empty() ? "null" : published.json) + "}");
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

}  // namespace

std::size_t HostServer::connectionCap(long descriptorLimit) {
    const long room = descriptorLimit - static_cast<long>(kReservedDescriptors);
    // Room is signed because a limit below the reserve makes it negative. This test must come
    // before the cast below, which would turn a negative number into a huge one.
    if (room <= static_cast<long>(kMinConnections)) return kMinConnections;
    return std::min(kMaxConnections, static_cast<std::size_t>(room));
}

platform::HttpServer::Limits HostServer::defaultLimits() {
    platform::HttpServer::Limits limits;
    limits.workers = 4;
    limits.queuedRequests = 64;
    const auto descriptors = platform::process::descriptorLimit();
    // When the descriptor limit cannot be read, the upper bound is used as it is.
    limits.maxConnections = descriptors ? connectionCap(descriptors->soft) : kMaxConnections;
    limits.maxParked = 512;
    limits.maxHeadBytes = 8 * 1024;
    limits.maxBodyBytes = 4 * 1024;
    limits.requestDeadlineSeconds = 10;
    limits.writeDeadlineSeconds = 30;
    return limits;
}

HostServer::HostServer(WidgetHost& host, ImageRoots roots, std::string page)
    : HostServer(host, std::move(roots), std::move(page), defaultLimits()) {}

HostServer::HostServer(WidgetHost& host, ImageRoots roots, std::string page, platform::HttpServer::Limits limits)
    : host_(host), roots_(std::move(roots)), page_(std::move(page)),
      server_(std::make_unique<platform::HttpServer>(
          [this](const std::shared_ptr<Exchange>& exchange) { handle(exchange); }, limits)) {
    // The listener and the request handler both hold a bare this, so the destructor calls stop()
    // before the members go away.
    host_.setPublishListener([this](const WidgetHost::Published& published) { this->published(published); });
}

HostServer::~HostServer() { stop(); }

bool HostServer::bind(int port) {
    if (!server_->bind("127.0.0.1", port)) return false;
    // Read back from the server because port 0 asks the system to pick a free one.
    port_ = server_->port();
    return true;
}

void HostServer::start() { server_->start(); }

// The order matters. The stopping flag goes up first, so calls waiting for the main queue give up
// and new tree requests are answered instead of parked. Then the listener is removed and the
// server stopped. The list is cleared last, which also drops requests that registered in the
// meantime. A second call, such as the destructor's after an explicit stop, does nothing.
void HostServer::stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true);
    host_.setPublishListener(nullptr);
    host_.wakeWaiters();
    server_->stop();
    std::lock_guard lock(waitersMutex_);
    waiters_.clear();
}

// Picks the requests to answer under the lock but answers them after releasing it, so a slow
// response does not hold up handleTree, which needs the same lock to register.
void HostServer::published(const WidgetHost::Published& published) {
    std::vector<std::shared_ptr<Exchange>> ready;
    {
        std::lock_guard lock(waitersMutex_);
        std::erase_if(waiters_, [&](const Waiter& waiter) {
            auto exchange = waiter.exchange.lock();
            if (!exchange || !exchange->isOpen()) return true;
            // A waiter that already has version 7 stays parked when 7 is published and is answered
            // by 8.
            if (waiter.since >= published.version) return false;
            ready.push_back(std::move(exchange));
            return true;
        });
    }
    for (const auto& exchange : ready) exchange->respond(treeResponse(published));
}

// A long poll: the client names the version it has and gets the tree at once if a newer one
// exists. Without since the value is 0, so any version above 0 is sent immediately.
void HostServer::handleTree(const std::shared_ptr<Exchange>& exchange) {
    std::uint64_t since = 0;
    if (auto text = exchange->request().queryValue("since")) {
        // Nineteen digits are at most 9999999999999999999, which fits 64 unsigned bits. Twenty
        // might not, and stoull would throw.
        if (text->empty() || text->size() > 19 || text->find_first_not_of("0123456789") != std::string::npos) {
            exchange->respond(Response::jsonError(400, "since must be a version number"));
            return;
        }
        since = std::stoull(*text);
    }
    auto current = host_.published();
    if (current.version > since || stopping_.load()) {
        exchange->respond(treeResponse(current));
        return;
    }
    // Parked without a thread: answered by the next publish, at its time, or
    // early when too many wait.
    exchange->park(platform::now() + longPollSeconds_.load(), [this] { return treeResponse(host_.published()); });
    {
        std::lock_guard lock(waitersMutex_);
        // Finished requests are also removed here, not only on publish. With a widget that
        // publishes nothing, the list would otherwise grow with every poll that ran out of time.
        std::erase_if(waiters_, [](const Waiter& waiter) {
            auto other = waiter.exchange.lock();
            return !other || !other->isOpen();
        });
        waiters_.push_back(Waiter{since, exchange});
    }
    // A version published between the look and the registration.
    current = host_.published();
    // Such a version's listener call found no waiter to answer, so without this second look the
    // request would sit until the next publish or its timeout. Looking before registering would
    // leave the same gap open.
    if (current.version > since) exchange->respond(treeResponse(current));
}

std::shared_ptr<const std::string> HostServer::font() {
    // Held during the read, so that several first requests at once load the file only once. A
    // failed read is not remembered, and the next request tries again.
    std::lock_guard lock(fontMutex_);
    if (!font_) {
        auto contents = platform::files::readFile(platform::TextFont::sharedFontFile(), kMaxFontBytes);
        if (!contents) return nullptr;
        ++fontReads_;
        font_ = std::make_shared<const std::string>(std::move(contents->bytes));
    }
    return font_;
}

// The host name is checked before any route is looked at. Each route then answers or parks the
// exchange and returns, so whatever reaches the end gets a 404, including a known path with the
// wrong method, such as GET /tap.
void HostServer::handle(const std::shared_ptr<Exchange>& exchange) {
    const auto& req = exchange->request();
    if (!isLoopbackHost(req.headers.value("Host").value_or(""))) {
        exchange->respond(Response::jsonError(403, "this host serves loopback names only"));
        return;
    }
    const bool isGet = req.method == "GET";
    const bool isPost = req.method == "POST";

    if (isGet && req.path == "/") {
        Response response = Response::text(200, "text/html; charset=utf-8", page_);
        response.headers.emplace_back("Cache-Control", "no-store");
        exchange->respond(std::move(response));
        return;
    }

    if (isGet && req.path == "/tree") {
        handleTree(exchange);
        return;
    }

    if (isPost && req.path == "/tap") {
        auto body = jsonBody(req, *exchange);
        if (!body) return;
        auto x = body->find("x");
        auto y = body->find("y");
        if (x == body->end() || y == body->end() || !x->is_number() || !y->is_number()) {
            exchange->respond(Response::jsonError(400, "x and y must be numbers"));
            return;
        }
        platform::Point point{x->get<double>(), y->get<double>()};
        // No value means that the tap was never run and gives a 503. A false value means that it
        // ran and was not handled, which is still a normal answer.
        auto handled = onMain<bool>([this, point] { return host_.tap(point); }, kMainQueueTimeoutSeconds, stopping_);
        if (!handled) {
            exchange->respond(Response::jsonError(503, "the widget did not answer"));
            return;
        }
        exchange->respond(jsonResponse({{"handled", *handled}, {"version", host_.published().version}}));
        return;
    }

    if (isPost && req.path == "/visibility") {
        auto body = jsonBody(req, *exchange);
        if (!body) return;
        auto visible = body->find("visible");
        if (visible == body->end() || !visible->is_boolean()) {
            exchange->respond(Response::jsonError(400, "visible must be true or false"));
            return;
        }
        bool value = visible->get<bool>();
        // The true returned here carries no meaning; onMain needs some value to show that the call
        // has run.
        auto done = onMain<bool>(
            [this, value] {
                host_.setPageVisible(value);
                return true;
            },
            kMainQueueTimeoutSeconds, stopping_);
        if (!done) {
            exchange->respond(Response::jsonError(503, "the widget did not answer"));
            return;
        }
        exchange->respond(jsonResponse({{"visible", value}}));
        return;
    }

    if (isGet && req.path == kFontPath) {
        // The font the host measures text with, so that the page draws each
        // text in the width its frame was given.
        auto contents = font();
        if (!contents) {
            exchange->respond(Response::jsonError(404, "no font"));
            return;
        }
        Response response = Response::text(200, "font/ttf", {});
        // The response shares the cached bytes instead of copying a font of up to 16 MB for each
        // request.
        response.sharedBody = std::move(contents);
        response.headers.emplace_back("Cache-Control", "max-age=3600");
        exchange->respond(std::move(response));
        return;
    }

    constexpr std::string_view kImagePrefix = "/image/";
    if (isGet && req.path.rfind(kImagePrefix, 0) == 0) {
        // For /image/group/a/b.png the route passed on is group/a/b.png.
        auto path = resolveImagePath(roots_, req.path.substr(kImagePrefix.size()));
        if (!path) {
            bool badName = path.error().code() == platform::files::kInvalidFileNameError;
            platform::log::warning(kLogTag, badName ? "image refused: bad name" : "image refused: not found");
            exchange->respond(Response::jsonError(badName ? 400 : 404, badName ? "bad image name" : "no such image"));
            return;
        }
        auto contents = platform::files::readFile(*path, kMaxImageBytes);
        // The file can vanish between the check and this read, so a failure here gets the same
        // answer as a missing image.
        if (!contents) {
            exchange->respond(Response::jsonError(404, "no such image"));
            return;
        }
        Response response = Response::text(200, "image/png", std::move(contents->bytes));
        // Browsers may keep the picture but must ask again before using it, since the file behind
        // a name can change. The font above may be reused for an hour without asking.
        response.headers.emplace_back("Cache-Control", "no-cache");
        exchange->respond(std::move(response));
        return;
    }

    exchange->respond(Response::jsonError(404, "not found"));
}

}  // namespace ombrik::host
