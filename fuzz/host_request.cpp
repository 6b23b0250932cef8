// A request to the widget host's page server: the head through the server's
// reader (with its limits), then, when it reads, through the host's handlers
// with the body that follows. The host runs a small widget but no main loop
// and has stopped, so work for the widget is refused at once (503) rather
// than waited for; every other route answers as it does when serving.

#include <memory>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "host/HostServer.h"
#include "host/WidgetHost.h"
#include "platform/HttpServer.h"
#include "platform/Label.h"
#include "platform/ViewController.h"

namespace {

class Exchange : public platform::HttpServer::Exchange {
public:
    explicit Exchange(platform::HttpServerRequest request) : request_(std::move(request)) {}
    const platform::HttpServerRequest& request() const override { return request_; }
    bool respond(platform::HttpServerResponse response) override {
        if (answered_) return false;
        answered_ = true;
        status = response.status;
        (void)platform::HttpServer::serialize(response);
        return true;
    }
    void park(double, std::function<platform::HttpServerResponse()> early) override {
        if (early && !answered_) respond(early());
    }
    bool isOpen() const override { return !answered_; }
    int status = 0;

private:
    platform::HttpServerRequest request_;
    bool answered_ = false;
};

class Widget : public platform::ViewController {
public:
    void viewDidLoad() override {
        auto label = std::make_shared<platform::Label>(platform::Rect{10, 8, 200, 20});
        label->setText("Desk lamp");
        view()->addSubview(label);
    }
};

ombrik::host::HostServer& server() {
    static auto* host = new ombrik::host::WidgetHost(std::make_shared<Widget>(), ombrik::host::ImageRoots{"/nonexistent/bundle", "/nonexistent/group"});
    static auto* server = [] {
        auto* s = new ombrik::host::HostServer(*host, ombrik::host::ImageRoots{"/nonexistent/bundle", "/nonexistent/group"},
                                               "<html></html>");
        s->stop();
        return s;
    }();
    return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::textOf(data, size);
    const auto limits = ombrik::host::HostServer::defaultLimits();
    auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    auto [head, status] = platform::HttpServer::parseHead(text.substr(0, end + 4), limits);
    if (!head) {
        fuzz::check(status >= 400 && status < 600, "a refused head has an error status");
        return 0;
    }
    head->request.body = std::string(text.substr(end + 4, head->contentLength));
    auto exchange = std::make_shared<Exchange>(std::move(head->request));
    server().handle(exchange);
    fuzz::check(exchange->status >= 200 && exchange->status < 600, "every request is answered");
    return 0;
}
