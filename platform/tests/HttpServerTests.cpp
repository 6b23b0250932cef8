#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/HttpServer.h"

namespace platform {
namespace {

class RawClient {
public:
    explicit RawClient(int port) : socket_(io_) {
        socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), static_cast<unsigned short>(port)));
    }
    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    std::string readAll() {
        std::string out;
        asio::error_code ec;
        asio::read(socket_, asio::dynamic_buffer(out), ec);
        return out;
    }
    int status() {
        auto reply = readAll();
        if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
        return std::stoi(reply.substr(9, 3));
    }
    std::string body() {
        auto reply = readAll();
        auto end = reply.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : reply.substr(end + 4);
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
};

bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

const std::string kGet = "GET /x HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n";

class HttpServerTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (server_) server_->stop();
        Clock::setShared(nullptr);
    }

    void start(HttpServer::Handler handler, HttpServer::Limits limits = {}) {
        server_ = std::make_unique<HttpServer>(std::move(handler), limits);
        ASSERT_TRUE(server_->bind("127.0.0.2", 0));
        server_->start();
    }

    std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, ARequestThatDoesNotArriveInTimeIsAnswered408) {
    auto clock = std::make_shared<ManualClock>();
    Clock::setShared(clock);
    HttpServer::Limits limits;
    limits.requestDeadlineSeconds = 10;
    start([](const auto& exchange) { exchange->respond(HttpServerResponse::text(200, "text/plain", "ok")); }, limits);
    RawClient slow(server_->port());
    slow.send("GET /x HTTP/1.1\r\nHo");
    ASSERT_TRUE(eventually([&] { return server_->counters().connections == 1; }));
    clock->advance(9);
    // Still in time: the rest of the head is served normally.
    RawClient second(server_->port());
    second.send(kGet);
    EXPECT_EQ(second.status(), 200);
    clock->advance(2);
    EXPECT_EQ(slow.status(), 408);
}

TEST_F(HttpServerTest, AFullQueueAnswers503AtOnce) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> running{0};
    HttpServer::Limits limits;
    limits.workers = 1;
    limits.queuedRequests = 1;
    start(
        [&](const auto& exchange) {
            ++running;
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return release; });
            }
            // Answered last: once the client has its reply the test's locals go.
            exchange->respond(HttpServerResponse::text(200, "text/plain", "ok"));
        },
        limits);
    RawClient first(server_->port());
    first.send(kGet);
    ASSERT_TRUE(eventually([&] { return running == 1; }));
    RawClient queued(server_->port());
    queued.send(kGet);
    ASSERT_TRUE(eventually([&] { return server_->counters().queued == 1; }));
    RawClient refused(server_->port());
    refused.send(kGet);
    EXPECT_EQ(refused.status(), 503);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(first.status(), 200);
    EXPECT_EQ(queued.status(), 200);
}

TEST_F(HttpServerTest, ParkedRequestsHoldNoWorkerAndEndAtTheirDeadlineOrWhenEvicted) {
    auto clock = std::make_shared<ManualClock>();
    Clock::setShared(clock);
    HttpServer::Limits limits;
    limits.workers = 1;
    limits.maxParked = 2;
    std::atomic<int> numbered{0};
    start(
        [&](const auto& exchange) {
            if (exchange->request().path == "/now") {
                exchange->respond(HttpServerResponse::text(200, "text/plain", "now"));
                return;
            }
            const std::string name = std::to_string(++numbered);
            exchange->park(clock->now() + 25, [name] { return HttpServerResponse::text(200, "text/plain", "early " + name); });
        },
        limits);
    RawClient one(server_->port());
    one.send(kGet);
    ASSERT_TRUE(eventually([&] { return server_->counters().parked == 1; }));
    RawClient two(server_->port());
    two.send(kGet);
    ASSERT_TRUE(eventually([&] { return server_->counters().parked == 2; }));
    // The single worker is free.
    RawClient now(server_->port());
    now.send("GET /now HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n");
    EXPECT_EQ(now.body(), "now");
    // A third parked request makes room by answering the oldest.
    RawClient three(server_->port());
    three.send(kGet);
    EXPECT_EQ(one.body(), "early 1");
    EXPECT_EQ(server_->counters().parked, 2u);
    clock->advance(26);
    EXPECT_EQ(two.body(), "early 2");
    EXPECT_EQ(three.body(), "early 3");
    EXPECT_TRUE(eventually([&] { return server_->counters().parked == 0; }));
}

TEST_F(HttpServerTest, TooManyConnectionsAreRefused) {
    HttpServer::Limits limits;
    limits.maxConnections = 2;
    start([](const auto& exchange) { exchange->park(platform::now() + 60, nullptr); }, limits);
    RawClient one(server_->port());
    RawClient two(server_->port());
    ASSERT_TRUE(eventually([&] { return server_->counters().connections == 2; }));
    RawClient three(server_->port());
    EXPECT_EQ(three.status(), 503);
}

TEST(HttpServerHead, ParsesOrRefusesWithTheRightStatus) {
    HttpServer::Limits limits;
    limits.maxBodyBytes = 100;
    limits.maxHeadBytes = 200;
    struct Case {
        std::string head;
        int status;
    };
    const Case cases[] = {
        {"GET /a%20b?since=3 HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"POST /tap HTTP/1.0\r\nContent-Length: 100\r\n\r\n", 0},
        {"POST /tap HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},
        {"POST /tap HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
        {"POST /tap HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"POST /tap HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST /tap HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
        {"GET /x HTTP/2.0\r\n\r\n", 505},
        {"GET x HTTP/1.1\r\n\r\n", 400},
        {"GET /%zz HTTP/1.1\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\n folded\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\nBad Name: 1\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\nX: a\x01z\r\n\r\n", 400},
        {"GET  /x HTTP/1.1\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        auto [head, status] = HttpServer::parseHead(c.head, limits);
        EXPECT_EQ(status, c.status) << c.head;
        EXPECT_EQ(head.has_value(), c.status == 0) << c.head;
    }
    auto [head, status] = HttpServer::parseHead("GET /a%20b?since=3&x=%41 HTTP/1.1\r\nHost:  x \r\n\r\n", limits);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->request.path, "/a b");
    EXPECT_EQ(head->request.queryValue("since"), "3");
    EXPECT_EQ(head->request.queryValue("x"), "A");
    EXPECT_EQ(head->request.headers.value("host"), "x");
}

}  // namespace
}  // namespace platform
