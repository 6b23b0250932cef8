#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "host/WidgetHost.h"

namespace httplib {
class Server;
}

namespace ombrik::host {

// Serves the widget to a browser on 127.0.0.1:
//   GET  /                 the page
//   GET  /tree?since=V     the view tree as JSON, waiting up to 25 s for a
//                          version newer than V (long polling)
//   POST /tap              {"x": .., "y": ..} a tap at a point of the window
//   POST /visibility       {"visible": true|false} the page was shown/hidden
//   GET  /image/bundle/N, /image/group/P   pictures (see resolveImagePath)
// Requests are taken on the server's own threads; everything that touches
// the widget is handed to the main queue and waited for. Requests whose Host
// is not a loopback name are refused, and so are POSTs that are not JSON, so
// that other web pages can't drive the widget.
class HostServer {
public:
    static constexpr double kLongPollSeconds = 25;
    static constexpr double kMainQueueTimeoutSeconds = 10;

    HostServer(WidgetHost& host, ImageRoots roots, std::string page);
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    // Binds 127.0.0.1 on the port (0: a free one); answers false when the
    // port can't be bound.
    bool bind(int port);
    int port() const { return port_; }
    // Serves on a thread of its own until stop().
    void start();
    // Ends serving; the widget host must still be alive.
    void stop();

    // How long a long poll waits (tests shorten it).
    void setLongPollSeconds(double seconds) { longPollSeconds_ = seconds; }

private:
    void installRoutes();

    WidgetHost& host_;
    ImageRoots roots_;
    std::string page_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool stopped_ = false;
    // Set when stop() begins: requests waiting for the main queue give up.
    std::atomic<bool> stopping_{false};
    std::atomic<double> longPollSeconds_{kLongPollSeconds};
};

}  // namespace ombrik::host
