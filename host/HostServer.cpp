#include "host/HostServer.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>

#include "host/HostImages.h"
#include "platform/DispatchQueue.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace ombrik::host {

namespace {

constexpr const char* kLogTag = "host";
constexpr const char* kJson = "application/json";

// Runs `work` on the main queue and waits for its answer; none when the main
// queue did not get to it in time or the server is stopping. Work given up on
// never runs later: the caller has already been told it failed.
template <typename T>
std::optional<T> onMain(std::function<T()> work, double timeoutSeconds, const std::atomic<bool>& stopping) {
    enum State { kWaiting, kRunning, kAbandoned };
    struct Call {
        std::promise<T> promise;
        std::atomic<int> state{kWaiting};
    };
    auto call = std::make_shared<Call>();
    auto future = call->promise.get_future();
    platform::DispatchQueue::main()->async([call, work = std::move(work)] {
        int expected = kWaiting;
        if (!call->state.compare_exchange_strong(expected, kRunning)) return;
        call->promise.set_value(work());
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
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
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

void answerError(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(nlohmann::json{{"error", message}}.dump(), kJson);
}

std::optional<nlohmann::json> jsonBody(const httplib::Request& req, httplib::Response& res) {
    auto type = req.get_header_value("Content-Type");
    if (type.rfind(kJson, 0) != 0) {
        answerError(res, 415, "the body must be JSON");
        return std::nullopt;
    }
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        answerError(res, 400, "the body is not a JSON object");
        return std::nullopt;
    }
    return body;
}

}  // namespace

HostServer::HostServer(WidgetHost& host, ImageRoots roots, std::string page)
    : host_(host), roots_(std::move(roots)), page_(std::move(page)),
      server_(std::make_unique<httplib::Server>()) {
    installRoutes();
}

HostServer::~HostServer() { stop(); }

bool HostServer::bind(int port) {
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        return port_ > 0;
    }
    if (!server_->bind_to_port("127.0.0.1", port)) return false;
    port_ = port;
    return true;
}

void HostServer::start() {
    if (thread_.joinable()) return;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([this, ended] {
        if (!server_->listen_after_bind()) platform::log::error(kLogTag, "the web server stopped");
        *ended = true;
    });
    // stop() only reaches a server that is running.
    while (!server_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HostServer::stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true);
    host_.wakeWaiters();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

void HostServer::installRoutes() {
    auto& server = *server_;
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!isLoopbackHost(req.get_header_value("Host"))) {
            answerError(res, 403, "this host serves loopback names only");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(page_, "text/html; charset=utf-8");
    });

    server.Get("/tree", [this](const httplib::Request& req, httplib::Response& res) {
        std::uint64_t since = 0;
        if (req.has_param("since")) {
            try {
                since = std::stoull(req.get_param_value("since"));
            } catch (...) {
                answerError(res, 400, "since must be a version number");
                return;
            }
        }
        auto published = host_.waitForVersion(since, longPollSeconds_.load());
        res.set_header("Cache-Control", "no-store");
        res.set_content("{\"version\":" + std::to_string(published.version) +
                            ",\"tree\":" + (published.json.empty() ? "null" : published.json) + "}",
                        kJson);
    });

    server.Post("/tap", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = jsonBody(req, res);
        if (!body) return;
        auto x = body->find("x");
        auto y = body->find("y");
        if (x == body->end() || y == body->end() || !x->is_number() || !y->is_number()) {
            answerError(res, 400, "x and y must be numbers");
            return;
        }
        platform::Point point{x->get<double>(), y->get<double>()};
        auto handled = onMain<bool>([this, point] { return host_.tap(point); }, kMainQueueTimeoutSeconds, stopping_);
        if (!handled) {
            answerError(res, 503, "the widget did not answer");
            return;
        }
        res.set_content(nlohmann::json{{"handled", *handled}, {"version", host_.published().version}}.dump(),
                        kJson);
    });

    server.Post("/visibility", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = jsonBody(req, res);
        if (!body) return;
        auto visible = body->find("visible");
        if (visible == body->end() || !visible->is_boolean()) {
            answerError(res, 400, "visible must be true or false");
            return;
        }
        bool value = visible->get<bool>();
        auto done = onMain<bool>(
            [this, value] {
                host_.setPageVisible(value);
                return true;
            },
            kMainQueueTimeoutSeconds, stopping_);
        if (!done) {
            answerError(res, 503, "the widget did not answer");
            return;
        }
        res.set_content(nlohmann::json{{"visible", value}}.dump(), kJson);
    });

    server.Get(R"(/image/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
        auto path = resolveImagePath(roots_, req.matches[1].str());
        if (!path) {
            bool badName = path.error().code() == platform::files::kInvalidFileNameError;
            platform::log::warning(kLogTag, badName ? "image refused: bad name" : "image refused: not found");
            answerError(res, badName ? 400 : 404, badName ? "bad image name" : "no such image");
            return;
        }
        auto contents = platform::files::readFile(*path, kMaxImageBytes);
        if (!contents) {
            answerError(res, 404, "no such image");
            return;
        }
        res.set_header("Cache-Control", "no-cache");
        res.set_content(std::move(contents->bytes), "image/png");
    });
}

}  // namespace ombrik::host
