/*
 * Runs the push service over HTTPS with certificates made afresh at each start. The start writes
 * them to a data folder, opens the TLS server from those files and runs its accept loop on a
 * thread of its own. A handler shared by the served methods turns each httplib request into the
 * service's own form, passes it to the control API or to the service by its path, and plays the
 * reply back, stalls and dropped connections included. Stopping ends the loop before the server is
 * freed, then removes the folder if the start created it.
 */
#include "push-sim/Simulator.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace pushsim {

namespace {

bool writePrivate(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk shows in the stream state, which also keeps any
    // earlier failure to open or write.
    out.close();
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 ignored);
    return static_cast<bool>(out);
}

Request toRequest(const httplib::Request& raw) {
    Request request;
    request.method = raw.method;
    request.path = raw.path;
    for (const auto& [name, value] : raw.headers) request.headers.emplace_back(name, value);
    // Only the start of the header is compared, so a type followed by "; charset=UTF-8" still
    // counts as a form.
    const bool form = raw.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
    if (form) {
        httplib::Params params;
        httplib::detail::parse_query_text(raw.body, params);
        for (const auto& [name, value] : params) request.form.emplace_back(name, value);
    }
    // The query of the target as sent, decoded here.
    const auto mark = raw.target.find('?');
    // For a target of "/a?x=1&y=2" the mark is at 2, and "x=1&y=2" is parsed into two pairs.
    if (mark != std::string::npos) {
        httplib::Params params;
        httplib::detail::parse_query_text(raw.target.substr(mark + 1), params);
        for (const auto& [name, value] : params) request.query.emplace_back(name, value);
    }
    return request;
}

}  // namespace

// The service reads the app from options_, since the parameter has been moved from by then. This
// needs options_ to be declared before service_.
Simulator::Simulator(Options options) : options_(std::move(options)), service_(options_.app) {}

// Also cleans up after a failed start; a second stop finds nothing left to do.
Simulator::~Simulator() { stop(); }

bool Simulator::start(std::string* error) {
    certificates_ = makeCertificates(options_.hostNames);
    if (certificates_.server.certPem.empty()) {
        if (error) *error = "could not make certificates";
        return false;
    }
    dataDir_ = options_.dataDir;
    std::error_code code;
    if (dataDir_.empty()) {
        // mkdtemp replaces the six X's in place, so afterwards the string holds the real folder
        // name.
        std::string pattern = (std::filesystem::temp_directory_path() / "push-sim-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            if (error) *error = "could not make a temporary folder";
            return false;
        }
        dataDir_ = pattern;
        ownsDataDir_ = true;
    } else {
        // The error code is not looked at here: a folder that could not be made shows up as a
        // failed write just below.
        std::filesystem::create_directories(dataDir_, code);
    }
    if (!writePrivate(dataDir_ / "ca.pem", certificates_.authority.certPem) ||
        !writePrivate(dataDir_ / "server.pem", certificates_.server.certPem) ||
        !writePrivate(dataDir_ / "server.key", certificates_.server.keyPem)) {
        if (error) *error = "could not write certificates to " + dataDir_.string();
        return false;
    }
    // The server loads its certificate and key from disk, so both files must be written before
    // this.
    server_ = std::make_unique<httplib::SSLServer>((dataDir_ / "server.pem").c_str(),
                                                   (dataDir_ / "server.key").c_str());
    if (!server_->is_valid()) {
        if (error) *error = "the TLS server could not start";
        return false;
    }
    // A reply's head and body go out in separate writes: without this the
    // body would wait for the client's delayed acknowledgement of the head.
    server_->set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request& raw, httplib::Response& response) {
        Request request = toRequest(raw);
        Reply reply;
        if (request.path.rfind(PushService::kControlPrefix, 0) == 0) {
            reply = service_.control(request, raw.body);
        } else {
            reply = service_.handle(request);
        }
        // The wait comes before the drop check, so a fault with both stalls first and then cuts
        // the connection.
        if (reply.stallMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.stallMs));
        if (reply.drop) {
            // A body announced but never sent: the client sees the connection end.
            response.status = 200;
            response.set_content_provider(16, "application/json",
                                          [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        response.status = reply.status;
        response.set_content(reply.body, reply.contentType);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Delete(".*", handler);
    server_->set_keep_alive_max_count(100);
    server_->set_keep_alive_timeout(1);
    // Either way of binding ends in -1 on failure, so the one check below covers both.
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port(options_.address);
    } else {
        port_ = server_->bind_to_port(options_.address, options_.port) ? options_.port : -1;
    }
    if (port_ <= 0) {
        if (error) *error = "could not listen on " + options_.address;
        return false;
    }
    // The port is already bound, so the thread only accepts. Waiting for the running state matters
    // because httplib's stop does nothing to a server that is not running yet, and the join would
    // then hang.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// The order matters: stopping makes the listen call return, the join waits for it, and only then
// may the server that the thread uses be freed.
void Simulator::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    if (ownsDataDir_) {
        std::error_code ignored;
        std::filesystem::remove_all(dataDir_, ignored);
        ownsDataDir_ = false;
    }
}

}  // namespace pushsim
