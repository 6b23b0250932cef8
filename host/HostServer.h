#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

#include "host/WidgetHost.h"

#include "platform/HttpServer.h"

namespace ombrik::host {

// Serves the widget to a browser on 127.0.0.1:
//   GET  /                 the page
//   GET  /tree?since=V     the view tree as JSON, waiting up to 25 s for a
//                          version newer than V (long polling)
//   POST /tap              {"x": .., "y": ..} a tap at a point of the window
//   POST /visibility       {"visible": true|false} the page was shown/hidden
//   GET  /image/bundle/N, /image/group/P   pictures (see resolveImagePath)
//   GET  /font/text.ttf    the font file text is measured with
// Requests are read by the server's I/O thread and handled by a small pool of
// workers; everything that touches the widget is handed to the main queue and
// waited for. A long poll holds no worker: it is answered at once when a newer
// version exists, else parked until one is published, its time is up, or the
// client leaves. Requests whose Host is not a loopback name are refused, and
// so are POSTs that are not JSON, so that other web pages can't drive the
// widget. Bodies are small (413 beyond the limit, checked before reading), a
// request must arrive within a deadline (408), and a full queue answers 503.
// The connections are capped below the process's descriptor limit; at the cap
// the oldest idle or unfinished one makes room. The font is read once and
// every answer sends that one copy.
class HostServer {
public:
    static constexpr double kLongPollSeconds = 25;
    static constexpr double kMainQueueTimeoutSeconds = 10;

    // Connections open at once, at most; fewer when the descriptor limit
    // leaves less room.
    static constexpr std::size_t kMaxConnections = 1024;
    // Descriptors kept for the rest of the process (the cloud connections,
    // files, the run loops' own) below the descriptor limit.
    static constexpr std::size_t kReservedDescriptors = 128;
    // The fewest connections the page needs (its polls, pictures and taps).
    static constexpr std::size_t kMinConnections = 16;

    // The connection cap for a soft descriptor limit.
    static std::size_t connectionCap(long descriptorLimit);

    // The server's bounds for the host: taps and visibility changes are a few
    // bytes, the page's own use is a handful of connections; the connection
    // cap follows the process's descriptor limit as it is now.
    static platform::HttpServer::Limits defaultLimits();

    HostServer(WidgetHost& host, ImageRoots roots, std::string page);
    HostServer(WidgetHost& host, ImageRoots roots, std::string page, platform::HttpServer::Limits limits);
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    // Binds 127.0.0.1 on the port (0: a free one); answers false when the
    // port can't be bound.
    bool bind(int port);
    int port() const { return port_; }
    // Serves on threads of its own until stop().
    void start();
    // Ends serving; the widget host must still be alive.
    void stop();

    // How long a long poll waits (tests shorten it).
    void setLongPollSeconds(double seconds) { longPollSeconds_ = seconds; }

    platform::HttpServer::Counters counters() const { return server_->counters(); }
    // How many times the font file was read into memory (once while serving).
    std::size_t fontReads() const { return fontReads_.load(); }

    // Answers one request (on a worker of the server; also used directly).
    void handle(const std::shared_ptr<platform::HttpServer::Exchange>& exchange);

private:
    struct Waiter {
        std::uint64_t since;
        std::weak_ptr<platform::HttpServer::Exchange> exchange;
    };

    void handleTree(const std::shared_ptr<platform::HttpServer::Exchange>& exchange);
    // The font's bytes, read on first use and shared by every answer; none
    // when the file can't be read.
    std::shared_ptr<const std::string> font();
    void published(const WidgetHost::Published& published);

    WidgetHost& host_;
    ImageRoots roots_;
    std::string page_;
    std::unique_ptr<platform::HttpServer> server_;
    int port_ = 0;
    bool stopped_ = false;
    // Set when stop() begins: requests waiting for the main queue give up.
    std::atomic<bool> stopping_{false};
    std::atomic<double> longPollSeconds_{kLongPollSeconds};

    std::mutex fontMutex_;
    std::shared_ptr<const std::string> font_;
    std::atomic<std::size_t> fontReads_{0};

    std::mutex waitersMutex_;
    std::vector<Waiter> waiters_;
};

}  // namespace ombrik::host
