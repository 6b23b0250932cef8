#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/HttpServer.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "testing/CapturedLog.h"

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

// At the cap a new connection makes room: the oldest connection whose request
// has not arrived goes first, then the oldest parked request (given its early
// answer); only requests in a worker's hands are kept, and then the new
// connection is refused.
TEST_F(HttpServerTest, AtTheCapTheOldestWaitingConnectionMakesRoom) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    HttpServer::Limits limits;
    limits.maxConnections = 3;
    limits.workers = 3;
    start(
        [&](const auto& exchange) {
            const std::string path = exchange->request().path;
            if (path == "/park") {
                exchange->park(platform::now() + 600, [] { return HttpServerResponse::text(200, "text/plain", "early"); });
            } else if (path == "/hold") {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return release; });
                exchange->respond(HttpServerResponse::text(200, "text/plain", "held"));
            } else {
                exchange->respond(HttpServerResponse::text(200, "text/plain", "now"));
            }
        },
        limits);
    auto connections = [&] { return server_->counters().connections; };
    auto get = [](const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n"; };

    RawClient parked(server_->port());
    parked.send(get("/park"));
    ASSERT_TRUE(eventually([&] { return server_->counters().parked == 1; }));
    RawClient older(server_->port());  // connected, sends nothing
    ASSERT_TRUE(eventually([&] { return connections() == 2; }));
    RawClient younger(server_->port());
    younger.send("GET /now HTTP/1.1\r\nHo");
    ASSERT_TRUE(eventually([&] { return connections() == 3; }));

    // The oldest connection without its request goes, though the parked one
    // is older still; the younger unfinished one stays.
    RawClient first(server_->port());
    first.send(get("/now"));
    EXPECT_EQ(first.body(), "now");
    EXPECT_EQ(older.status(), 503);
    younger.send("st: 127.0.0.2\r\n\r\n");
    EXPECT_EQ(younger.body(), "now");
    EXPECT_EQ(server_->counters().parked, 1u);

    // With nothing else left to close, the parked request is answered early.
    RawClient holding1(server_->port());
    holding1.send(get("/hold"));
    RawClient holding2(server_->port());
    holding2.send(get("/hold"));
    ASSERT_TRUE(eventually([&] { return connections() == 3 && server_->counters().queued == 0; }));
    RawClient second(server_->port());
    second.send(get("/now"));
    EXPECT_EQ(second.body(), "now");
    EXPECT_EQ(parked.body(), "early");
    EXPECT_EQ(server_->counters().evicted, 2u);

    // Every open connection has its request in hand: the next one is refused.
    RawClient holding3(server_->port());
    holding3.send(get("/hold"));
    ASSERT_TRUE(eventually([&] { return connections() == 3 && server_->counters().queued == 0; }));
    RawClient refused(server_->port());
    EXPECT_EQ(refused.status(), 503);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(holding1.body(), "held");
    EXPECT_EQ(holding2.body(), "held");
    EXPECT_EQ(holding3.body(), "held");
}


// A socket made before the descriptor limit is lowered, at a number above
// it: it still works once the limit is lower than its number.
int highSocket(int atLeast) {
    int low = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (low < 0) return -1;
    int high = ::fcntl(low, F_DUPFD_CLOEXEC, atLeast);
    ::close(low);
    return high;
}

bool connectTo(int fd, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(0x7f000002);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Everything the peer sends until it closes, waiting at most `seconds` for
// each piece.
std::string readUntilClosed(int fd, int seconds) {
    timeval timeout{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string out;
    char buffer[4096];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Out of descriptors, the server closes its oldest idle connection to take
// the next one, so a request still gets through (no deadline is ever reached:
// the clock stands still), and the failures are logged once.
TEST_F(HttpServerTest, OutOfDescriptorsTheOldestIdleConnectionMakesRoomAndTheLogSaysSoOnce) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open a pipe to test memory; with no
    // descriptor left they report sound objects as broken.
    GTEST_SKIP() << "needs descriptors to run out, which the sanitizers' checks can't bear";
#endif
    auto clock = std::make_shared<ManualClock>();
    Clock::setShared(clock);
    ombrik::test::CapturedLog captured;
    HttpServer::Limits limits;
    limits.maxConnections = 100000;  // descriptors run out first
    start([](const auto& exchange) { exchange->respond(HttpServerResponse::text(200, "text/plain", "ok")); }, limits);

    const auto original = process::descriptorLimit();
    ASSERT_TRUE(original);
    constexpr int kIdle = 40;
    const int base = static_cast<int>(std::min<long>(original->soft, 4096)) - kIdle - 8;
    std::vector<int> clients;
    for (int i = 0; i <= kIdle; ++i) {
        int fd = highSocket(base);
        ASSERT_GE(fd, base);
        clients.push_back(fd);
    }
    // Room for a few accepted connections below the lowered limit: the
    // limit sits where six numbers below it are free.
    std::set<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        open.insert(std::stoi(entry.path().filename().string()));
    }
    long lowered = 0;
    for (int free = 0; free < 6; ++lowered) free += open.count(static_cast<int>(lowered)) ? 0 : 1;
    ASSERT_LT(lowered, base);
    struct Restore {
        long soft;
        std::vector<int>& fds;
        ~Restore() {
            process::setSoftDescriptorLimit(soft);
            for (int fd : fds) ::close(fd);
        }
    } restore{original->soft, clients};
    ASSERT_TRUE(process::setSoftDescriptorLimit(lowered));

    for (int i = 0; i < kIdle; ++i) ASSERT_TRUE(connectTo(clients[i], server_->port())) << i;
    ASSERT_TRUE(eventually([&] { return server_->counters().acceptFailures > 0; }));
    // The request comes after a crowd of idle connections, more than the
    // descriptors left: it is answered.
    const int asking = clients[kIdle];
    ASSERT_TRUE(connectTo(asking, server_->port()));
    ASSERT_EQ(::send(asking, kGet.data(), kGet.size(), 0), static_cast<ssize_t>(kGet.size()));
    const std::string reply = readUntilClosed(asking, 30);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    // The oldest idle connection was closed first; the server had a
    // connection for the newest all along.
    EXPECT_EQ(readUntilClosed(clients[0], 30).rfind("HTTP/1.1 503", 0), 0u);
    EXPECT_GT(server_->counters().evicted, 0u);
    EXPECT_EQ(captured.count("accept failed"), 1u);

    // A minute on, the failures since are reported as one count.
    clock->advance(61);
    EXPECT_TRUE(eventually([&] { return captured.count("accept failed") == 2; }));
    EXPECT_EQ(captured.count("more times since the last report"), 1u);
}

TEST(ProcessDescriptorLimit, RaisesTheSoftLimitToTheHardOne) {
    const auto original = process::descriptorLimit();
    ASSERT_TRUE(original);
    ASSERT_GE(original->hard, original->soft);
    const long lower = std::min<long>(original->soft, 512);
    ASSERT_TRUE(process::setSoftDescriptorLimit(lower));
    EXPECT_EQ(process::descriptorLimit()->soft, lower);
    EXPECT_FALSE(process::setSoftDescriptorLimit(original->hard == LONG_MAX ? -1 : original->hard + 1));
    const auto raised = process::raiseDescriptorLimit();
    ASSERT_TRUE(raised);
    if (original->hard != LONG_MAX) {
        EXPECT_EQ(raised->soft, original->hard);
    }
    EXPECT_GE(raised->soft, lower);
    EXPECT_TRUE(process::setSoftDescriptorLimit(original->soft));
    EXPECT_GT(process::openDescriptorCount(), 2);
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
