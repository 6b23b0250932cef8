/*
 * Runs an httplib server on its own thread and answers requests from a table of routes that tests
 * fill in. Each request is copied into a record, stored and matched by method and path under
 * mutex_, then handed to its handler outside the lock; the reply may be held or delayed before it
 * is written. The condition variable changed_ announces both new requests and the release of held
 * replies. The constructor returns once the server is running, and stop() wakes held replies
 * before it joins the thread.
 */
#include "testing/LoopbackHttpServer.h"

#include <httplib.h>
#include <stdlib.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "platform/HttpMessage.h"
#include "platform/Url.h"

namespace ombrik::test {

namespace {

// Returns the first match, so later fields of the same name are visible only in the list itself.
// Only header lookups ignore case.
std::optional<std::string> find(const Fields& fields, const std::string& name, bool ignoreCase) {
    for (const auto& [k, v] : fields) {
        if (ignoreCase ? platform::HttpHeaders::namesEqual(k, name) : k == name) return v;
    }
    return std::nullopt;
}

std::string compress(const std::string& data, bool gzip) {
    z_stream stream{};
    // Window bits of 15 produce a zlib stream; adding 16 makes zlib write a gzip header and
    // trailer instead.
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
    // the stream; the unused tail is cut off afterwards.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

std::string httpDate(std::time_t t) {
    std::tm tm{};
    // The reentrant form matters because several worker threads can format a date at the same
    // time.
    gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buffer;
}

// Strips spaces only; tabs stay.
std::string trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const { return find(headers, name, true); }
std::optional<std::string> RecordedRequest::cookie(const std::string& name) const { return find(cookies, name, false); }
std::optional<std::string> RecordedRequest::formField(const std::string& name) const {
    return find(formFields, name, false);
}
std::optional<std::string> RecordedRequest::queryItem(const std::string& name) const {
    return find(queryItems, name, false);
}

ScriptedReply ScriptedReply::json(std::string body, int status) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = "application/json";
    return reply;
}

ScriptedReply ScriptedReply::text(std::string body, int status) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

ScriptedReply ScriptedReply::redirect(std::string location, int status) {
    ScriptedReply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

TemporaryFolder::TemporaryFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X characters inside pattern itself, so the path is taken from it only
    // after the call.
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ScriptedHttpServer::ScriptedHttpServer(bool https, Options options) : https_(https), options_(std::move(options)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrik-server-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    directory_ = pattern;

    if (https_) {
        ca_ = std::make_unique<TestCertificateAuthority>();
        std::vector<std::string> ips = {"127.0.0.1", "::1"};
        if (options_.address != "127.0.0.1" && options_.address != "::1") ips.push_back(options_.address);
        auto issued = ca_->issue(options_.hostNames, ips);
        // The PEM files have to be on disk before the SSLServer is made, because it loads its
        // certificate and key from these paths.
        writeFile(directory_ / "ca.pem", ca_->certificatePem());
        writeFile(directory_ / "server.pem", issued.certificatePem);
        writeFile(directory_ / "server-key.pem", issued.privateKeyPem);
        server_ = std::make_unique<httplib::SSLServer>((directory_ / "server.pem").c_str(),
                                                       (directory_ / "server-key.pem").c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    std::size_t threads = options_.threads;
    // httplib takes ownership of the queue that this factory returns.
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server_->set_keep_alive_max_count(1000);
    server_->set_tcp_nodelay(true);
    // A kept-alive connection holds a worker until it idles out, and stopping
    // waits for the workers.
    server_->set_keep_alive_timeout(1);
    // The request and response go through void pointers, which lets the header do with a forward
    // declaration of httplib::Server.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); };
    // One catch-all pattern per method sends everything to handle(), so routes can change while
    // the server runs without touching httplib's own table.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);

    if (options_.port == 0) {
        // Binding happens on this thread, before the listener starts, so port_ is already known
        // when the constructor returns.
        int port = server_->bind_to_any_port(options_.address);
        if (port <= 0) {
            std::fprintf(stderr, "loopback server: can't bind %s\n", options_.address.c_str());
            std::abort();
        }
        port_ = static_cast<std::uint16_t>(port);
    } else {
        if (!server_->bind_to_port(options_.address, options_.port)) {
            std::fprintf(stderr, "loopback server: can't bind %s:%u\n", options_.address.c_str(), options_.port);
            std::abort();
        }
        port_ = options_.port;
    }
    // listen_after_bind() blocks until the server is stopped, hence the thread. The loop after it
    // makes sure that a stop() soon after construction meets a running server.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedHttpServer::~ScriptedHttpServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void ScriptedHttpServer::stop() {
    {
        // Held handlers wait for this flag. It has to be set and announced before the server is
        // stopped, or the join below would wait forever for workers stuck in a held reply.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (server_) server_->stop();
    // The joinable check lets stop() be called by a test and again by the destructor.
    if (thread_.joinable()) thread_.join();
}

std::string ScriptedHttpServer::url(const std::string& path, const std::string& host) const {
    std::string h = host.empty() ? (options_.hostNames.empty() ? options_.address : options_.hostNames.front()) : host;
    return std::string(https_ ? "https" : "http") + "://" + h + ":" + std::to_string(port_) + path;
}

std::string ScriptedHttpServer::addressUrl(const std::string& path) const {
    std::string h = options_.address.find(':') != std::string::npos ? "[" + options_.address + "]" : options_.address;
    return std::string(https_ ? "https" : "http") + "://" + h + ":" + std::to_string(port_) + path;
}

std::string ScriptedHttpServer::caFile() const { return https_ ? (directory_ / "ca.pem").string() : std::string(); }

void ScriptedHttpServer::configure(platform::TlsSettings& settings) const {
    if (https_) settings.setCaFile(caFile());
    for (const auto& name : options_.hostNames) settings.mapHost(name, options_.address);
}

void ScriptedHttpServer::on(const std::string& method, const std::string& path, ScriptedReply reply) {
    on(method, path, [reply](const RecordedRequest&) { return reply; });
}

void ScriptedHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    // Setting the same method and path again replaces the earlier route.
    routes_[{method, path}] = std::move(handler);
}

void ScriptedHttpServer::onSequence(const std::string& method, const std::string& path,
                                    std::vector<ScriptedReply> replies) {
    // Handlers are copied for each request, so the replies and the position are held by shared
    // pointers; otherwise each copy would start again at the first reply.
    auto shared = std::make_shared<std::vector<ScriptedReply>>(std::move(replies));
    auto next = std::make_shared<std::size_t>(0);
    // Handlers run outside mutex_, possibly on several workers at once, so the position needs a
    // lock of its own.
    auto sequenceMutex = std::make_shared<std::mutex>();
    on(method, path, [shared, next, sequenceMutex](const RecordedRequest&) {
        std::lock_guard lock(*sequenceMutex);
        // Without this check, size() - 1 would wrap around for an empty list.
        if (shared->empty()) return ScriptedReply::text("", 404);
        // With three replies the indexes run 0, 1, 2, 2 and so on.
        std::size_t index = std::min(*next, shared->size() - 1);
        ++*next;
        return (*shared)[index];
    });
}

void ScriptedHttpServer::setFallback(Handler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ScriptedHttpServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool ScriptedHttpServer::waitForRequests(std::size_t count, double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so requests that have already arrived count. The
    // result is false on a time-out. clearRequests() sets the count back to zero.
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return requests_.size() >= count; });
}

void ScriptedHttpServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void ScriptedHttpServer::releaseHeldReplies() {
    {
        std::lock_guard lock(mutex_);
        // A counter rather than a flag: each held request waits for the number to differ from the
        // one it read on arrival. A request that arrives after this release reads the new number
        // and waits for the next one.
        ++releaseGeneration_;
    }
    changed_.notify_all();
}

std::size_t ScriptedHttpServer::heldReplyCount() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void ScriptedHttpServer::handle(const void* rawRequest, void* rawResponse) {
    const auto& req = *static_cast<const httplib::Request*>(rawRequest);
    RecordedRequest record;
    record.method = req.method;
    auto q = req.target.find('?');
    record.path = req.target.substr(0, q);
    if (q != std::string::npos) {
        record.query = req.target.substr(q + 1);
        record.queryItems = platform::url::parseQuery(record.query, true);
    }
    for (const auto& [name, value] : req.headers) {
        // httplib adds these entries to the header map itself; the client did not send them.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        record.headers.emplace_back(name, value);
        if (platform::HttpHeaders::namesEqual(name, "Cookie")) {
            // Splits on semicolons and then on the first equals sign: "a=1; b=2=3" gives a with
            // "1" and b with "2=3". A piece without an equals sign is dropped.
            std::string_view rest = value;
            while (!rest.empty()) {
                auto semi = rest.find(';');
                std::string_view item = rest.substr(0, semi);
                auto eq = item.find('=');
                if (eq != std::string_view::npos) {
                    record.cookies.emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
                }
                // On the last piece semi is npos, and npos + 1 wraps to 0, so without this break
                // the loop would never advance.
                if (semi == std::string_view::npos) break;
                rest.remove_prefix(semi + 1);
            }
        }
    }
    record.body = req.body;
    auto contentType = req.get_header_value("Content-Type");
    // Compares only the start, so a trailing "; charset=utf-8" still counts as a form.
    if (contentType.rfind("application/x-www-form-urlencoded", 0) == 0) {
        record.formFields = platform::url::parseQuery(record.body, true);
    }
    record.remoteAddress = req.remote_addr;
    record.remotePort = req.remote_port;

    Handler handler;
    std::uint64_t generation = 0;
    {
        // Recording, route lookup and reading the generation share one lock. Once
        // waitForRequests() has seen a request, a release therefore reaches it even if its handler
        // has not yet got to the hold below.
        std::lock_guard lock(mutex_);
        requests_.push_back(record);
        // httplib passes HEAD requests to the GET handlers, so they use the GET routes here; the
        // record keeps the method as sent.
        auto it = routes_.find({req.method == "HEAD" ? std::string("GET") : req.method, record.path});
        // The handler is copied so that it can run without the lock. It may then call requests()
        // or on() without a deadlock, and replacing its route meanwhile does no harm.
        handler = it != routes_.end() ? it->second : fallback_;
        generation = releaseGeneration_;
    }
    changed_.notify_all();

    ScriptedReply reply = handler ? handler(record) : ScriptedReply::text("", 404);
    if (reply.hold) {
        std::unique_lock lock(mutex_);
        ++held_;
        // The wait gives up mutex_, so other requests are still recorded and answered while this
        // one is held.
        changed_.wait(lock, [&] { return stopping_ || releaseGeneration_ != generation; });
        --held_;
    }
    if (reply.delaySeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(reply.delaySeconds));
    writeReply(reply, rawResponse);
}

void ScriptedHttpServer::writeReply(const ScriptedReply& reply, void* rawResponse) {
    auto& res = *static_cast<httplib::Response*>(rawResponse);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // A reply that scripts its own Date keeps it.
    if (!res.has_header("Date")) res.set_header("Date", httpDate(std::time(nullptr)));
    for (const auto& cookie : reply.setCookies) res.headers.emplace("Set-Cookie", cookie);

    if (reply.closeConnection) {
        // Announces one byte more than the body, so the length is above zero even for an empty
        // body. The provider then refuses to deliver anything, which makes httplib drop the
        // connection after the head.
        res.set_content_provider(reply.body.size() + 1, reply.contentType,
                                 [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
    }
    // httplib calls the provider after this function has returned, so the provider shares
    // ownership of the body.
    auto body = std::make_shared<std::string>(reply.body);
    if (reply.gzip || reply.deflate) {
        *body = compress(reply.body, reply.gzip);
        res.set_header("Content-Encoding", reply.gzip ? "gzip" : "deflate");
    }
    // Reached only by uncompressed replies, since even an empty body has header bytes once
    // compressed.
    if (body->empty()) {
        res.set_content("", reply.contentType);
        return;
    }
    // A provider keeps the server from compressing the body on its own.
    res.set_content_provider(body->size(), reply.contentType,
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // Never hands over more than what remains after the offset.
                                 sink.write(body->data() + offset, std::min(length, body->size() - offset));
                                 return true;
                             });
}

}  // namespace ombrik::test
