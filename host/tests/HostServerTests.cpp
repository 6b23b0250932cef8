#include <httplib.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <chrono>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/HostServer.h"
#include "host/WidgetHost.h"
#include "platform/ApplicationNotifications.h"
#include "platform/Button.h"
#include "platform/Environment.h"
#include "platform/Image.h"
#include "platform/ImageView.h"
#include "platform/Label.h"
#include "platform/NotificationCenter.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "platform/TextFont.h"
#include "testing/Sandbox.h"

namespace ombrik::host {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::json;

std::string pngHeader(std::uint32_t width, std::uint32_t height) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    auto be32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
    };
    be32(13);
    out += "IHDR";
    be32(width);
    be32(height);
    out += std::string("\x08\x06\x00\x00\x00", 5);
    be32(0);
    return out;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A small widget: a title label, a button that counts its taps and asks the
// host to open a URL, a bundle picture and a group-container picture.
class CountingController : public platform::ViewController, public platform::NCWidgetProviding {
public:
    explicit CountingController(std::string groupPicture) : groupPicture_(std::move(groupPicture)) {}

    void viewDidLoad() override {
        events.push_back("viewDidLoad");
        label = std::make_shared<platform::Label>(platform::Rect{10, 8, 200, 20});
        label->setText("taps 0");
        view()->addSubview(label);

        button = std::make_shared<platform::Button>(platform::Rect{10, 40, 100, 30});
        button->setTitle("Count");
        button->setBackgroundImage(platform::Image::named("button_bg"));
        button->addTouchUpInsideAction([this](platform::Button&) {
            ++taps;
            label->setText("taps " + std::to_string(taps));
            extensionContext()->openURL("ombrik://did=" + std::to_string(taps), nullptr);
        });
        view()->addSubview(button);

        auto picture = std::make_shared<platform::ImageView>(platform::Image::withContentsOfFile(groupPicture_));
        picture->setFrame({150, 40, 20, 20});
        view()->addSubview(picture);

        hiddenLabel = std::make_shared<platform::Label>(platform::Rect{10, 80, 100, 20});
        hiddenLabel->setText("secret row");
        hiddenLabel->setHidden(true);
        view()->addSubview(hiddenLabel);
        setPreferredContentSize({view()->frame().width, 110});
    }
    void viewWillAppear(bool) override { events.push_back("viewWillAppear"); }
    void viewWillDisappear(bool) override { events.push_back("viewWillDisappear"); }
    void widgetPerformUpdateWithCompletionHandler(std::function<void(platform::NCUpdateResult)> done) override {
        events.push_back("update");
        done(platform::NCUpdateResult::NewData);
    }

    std::vector<std::string> events;
    std::shared_ptr<platform::Label> label;
    std::shared_ptr<platform::Label> hiddenLabel;
    std::shared_ptr<platform::Button> button;
    int taps = 0;

private:
    std::string groupPicture_;
};

class HostServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.writeBundleFile("button_bg@2x.png", pngHeader(210, 58));
        groupDir_ = *platform::Environment::groupContainerDirectory("group.test.ombrik");
        writeFile(groupDir_ + "/lamp.v1/lamp.png", pngHeader(108, 108));
        writeFile(groupDir_ + "/Library/Preferences/group.test.ombrik.plist", "secret record");
        writeFile(sandbox_.root() + "/outside.png", pngHeader(4, 4));

        for (const char* name : {platform::kApplicationDidBecomeActiveNotification,
                                 platform::kApplicationWillResignActiveNotification,
                                 platform::kApplicationWillEnterForegroundNotification,
                                 platform::kApplicationDidEnterBackgroundNotification}) {
            tokens_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
                this, name, nullptr, nullptr,
                [this](const platform::Notification& n) { controller_->events.push_back(n.name); }));
        }

        controller_ = std::make_shared<CountingController>(groupDir_ + "/lamp.v1/lamp.png");
        roots_ = ImageRoots{sandbox_.bundlePath(), groupDir_};
        host_ = std::make_unique<WidgetHost>(controller_, roots_);
        host_->start(0);
        server_ = std::make_unique<HostServer>(*host_, roots_, "<html>page</html>");
        server_->setLongPollSeconds(0.2);
        ASSERT_TRUE(server_->bind(0));
        server_->start();
    }

    void TearDown() override {
        server_.reset();
        for (auto& token : tokens_) platform::NotificationCenter::defaultCenter().removeObserver(token);
        host_.reset();
    }

    // Runs a client call on another thread while the main run loop serves
    // the work the server hands it.
    httplib::Result call(std::function<httplib::Result(httplib::Client&)> request) {
        auto future = std::async(std::launch::async, [this, request] {
            httplib::Client client("127.0.0.1", server_->port());
            client.set_read_timeout(10, 0);
            return request(client);
        });
        platform::RunLoop::main()->runUntil(
            [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20);
        return future.get();
    }

    httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
        return call([path, headers](httplib::Client& c) { return c.Get(path, headers); });
    }

    httplib::Result postJson(const std::string& path, const Json& body,
                             const std::string& type = "application/json") {
        return call([path, body, type](httplib::Client& c) { return c.Post(path, body.dump(), type); });
    }

    Json tree(std::uint64_t since = 0) {
        auto reply = get("/tree?since=" + std::to_string(since));
        EXPECT_TRUE(reply);
        if (!reply) return {};
        EXPECT_EQ(reply->status, 200);
        return Json::parse(reply->body);
    }

    // The first view of the tree whose key holds the value.
    static const Json* find(const Json& node, const std::string& key, const std::string& value) {
        if (node.contains(key) && node[key] == value) return &node;
        if (!node.contains("children")) return nullptr;
        for (const auto& child : node["children"]) {
            if (auto* found = find(child, key, value)) return found;
        }
        return nullptr;
    }

    test::Sandbox sandbox_;
    std::string groupDir_;
    ImageRoots roots_;
    std::vector<std::shared_ptr<platform::ObservationToken>> tokens_;
    std::shared_ptr<CountingController> controller_;
    std::unique_ptr<WidgetHost> host_;
    std::unique_ptr<HostServer> server_;
};

TEST_F(HostServerTest, StartDeliversLoadActivationAppearanceAndUpdateInOrder) {
    EXPECT_THAT(controller_->events,
                ElementsAre("viewDidLoad", platform::kApplicationDidBecomeActiveNotification, "viewWillAppear",
                            "update"));
}

TEST_F(HostServerTest, PageAndTreeDescribeTheViewsWithTheirFramesTextsAndImages) {
    auto page = get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "<html>page</html>");
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");

    Json reply = tree();
    ASSERT_GE(reply["version"].get<int>(), 1);
    const Json& t = reply["tree"];
    EXPECT_EQ(t["width"], 375);
    EXPECT_EQ(t["height"], 110);  // the preferred height, no margins asked for

    const Json* label = find(t["root"], "text", "taps 0");
    ASSERT_NE(label, nullptr);
    // Frames are in the superview's coordinates: the controller's view sits
    // 16 points in from the window's left edge.
    EXPECT_EQ((*label)["x"], 10);
    EXPECT_EQ((*label)["y"], 8);
    EXPECT_EQ((*label)["w"], 200);
    EXPECT_EQ(find(t["root"], "kind", "View")->value("x", -1.0), 16);

    const Json* button = find(t["root"], "title", "Count");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ((*button)["image"], "/image/bundle/button_bg@2x.png");
    EXPECT_EQ((*button)["imageName"], "button_bg");

    const Json* picture = find(t["root"], "image", "/image/group/lamp.v1/lamp.png");
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ((*picture)["kind"], "ImageView");

    const Json* hidden = find(t["root"], "text", "secret row");
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ((*hidden)["hidden"], true);
}

TEST_F(HostServerTest, TapGoesThroughHitTestingAndTheNextVersionShowsItsEffect) {
    std::uint64_t before = tree()["version"];

    // The button's centre in window coordinates: view at x 16, button at (10, 40).
    auto reply = postJson("/tap", {{"x", 16 + 60}, {"y", 55}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(Json::parse(reply->body)["handled"], true);
    EXPECT_EQ(controller_->taps, 1);

    Json after = tree(before);
    EXPECT_GT(after["version"].get<std::uint64_t>(), before);
    EXPECT_NE(find(after["tree"]["root"], "text", "taps 1"), nullptr);
    EXPECT_EQ(after["tree"]["openedURLs"], Json::array({"ombrik://did=1"}));
    EXPECT_THAT(host_->openedURLs(), ElementsAre("ombrik://did=1"));

    // Nothing takes a tap on the label or on empty space; a hidden view never does.
    for (auto [x, y] : {std::pair{30, 15}, std::pair{300, 100}, std::pair{30, 90}}) {
        auto miss = postJson("/tap", {{"x", x}, {"y", y}});
        ASSERT_TRUE(miss);
        EXPECT_EQ(Json::parse(miss->body)["handled"], false) << x << "," << y;
    }
    EXPECT_EQ(controller_->taps, 1);
}

// A tap the main queue never got to before the server stopped is answered as
// failed, and it stays undone when the main queue runs later.
TEST_F(HostServerTest, ATapGivenUpOnWhenTheServerStopsNeverRuns) {
    auto reply = std::async(std::launch::async, [port = server_->port()] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        return client.Post("/tap", Json{{"x", 16 + 60}, {"y", 55}}.dump(), "application/json");
    });
    // The main run loop does not run, so the tap waits for it; give the
    // request time to arrive (if it hasn't, the stop refuses it outright).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server_->stop();
    auto answer = reply.get();
    if (answer) {
        EXPECT_EQ(answer->status, 503);
    }
    platform::RunLoop::main()->runUntilIdle();
    EXPECT_EQ(controller_->taps, 0);
}

TEST_F(HostServerTest, LongPollAnswersTheSameVersionWhenNothingChanged) {
    std::uint64_t version = tree()["version"];
    Json again = tree(version);
    EXPECT_EQ(again["version"].get<std::uint64_t>(), version);
}

TEST_F(HostServerTest, BadRequestsAreRefusedWithoutTouchingTheWidget) {
    struct Case {
        const char* what;
        std::function<httplib::Result(httplib::Client&)> request;
        int status;
    };
    const std::vector<Case> cases = {
        {"tap without y", [](httplib::Client& c) { return c.Post("/tap", R"({"x":1})", "application/json"); }, 400},
        {"tap with text", [](httplib::Client& c) { return c.Post("/tap", R"({"x":"a","y":1})", "application/json"); },
         400},
        {"tap not JSON", [](httplib::Client& c) { return c.Post("/tap", "x=76&y=55", "application/json"); }, 400},
        // A form post is what another web page could send without asking.
        {"tap as a form",
         [](httplib::Client& c) { return c.Post("/tap", R"({"x":76,"y":55})", "application/x-www-form-urlencoded"); },
         415},
        {"visibility not boolean",
         [](httplib::Client& c) { return c.Post("/visibility", R"({"visible":"no"})", "application/json"); }, 400},
        {"since not a number", [](httplib::Client& c) { return c.Get("/tree?since=abc"); }, 400},
        // A name that only resolves to this machine through someone's DNS.
        {"foreign host name",
         [](httplib::Client& c) {
             return c.Post("/tap", httplib::Headers{{"Host", "widget.example.com"}}, R"({"x":76,"y":55})",
                           "application/json");
         },
         403},
    };
    for (const auto& c : cases) {
        auto reply = call(c.request);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, c.status) << c.what;
    }
    EXPECT_EQ(controller_->taps, 0);
    EXPECT_TRUE(host_->isPageVisible());
}

TEST_F(HostServerTest, HidingAndShowingThePageDrivesTheLifeCycle) {
    controller_->events.clear();
    auto hidden = postJson("/visibility", {{"visible", false}});
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->status, 200);
    // A second "hidden" changes nothing.
    postJson("/visibility", {{"visible", false}});
    EXPECT_THAT(controller_->events,
                ElementsAre(platform::kApplicationWillResignActiveNotification, "viewWillDisappear",
                            platform::kApplicationDidEnterBackgroundNotification));
    EXPECT_EQ(tree()["tree"]["pageVisible"], false);

    controller_->events.clear();
    postJson("/visibility", {{"visible", true}});
    EXPECT_THAT(controller_->events,
                ElementsAre(platform::kApplicationWillEnterForegroundNotification, "viewWillAppear",
                            platform::kApplicationDidBecomeActiveNotification, "update"));
}

TEST_F(HostServerTest, ImagesComeOnlyFromTheBundleAndTheGroupContainer) {
    auto bundleImage = get("/image/bundle/button_bg");
    ASSERT_TRUE(bundleImage);
    EXPECT_EQ(bundleImage->status, 200);
    EXPECT_EQ(bundleImage->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(bundleImage->body, pngHeader(210, 58));

    auto groupImage = get("/image/group/lamp.v1/lamp.png");
    ASSERT_TRUE(groupImage);
    EXPECT_EQ(groupImage->status, 200);
    EXPECT_EQ(groupImage->body, pngHeader(108, 108));

    // A link inside the container that leads out of it is not followed.
    std::filesystem::create_symlink(sandbox_.root() + "/outside.png", groupDir_ + "/escape.png");

    const std::vector<std::pair<std::string, int>> refused = {
        {"/image/group/../outside.png", 400},
        {"/image/group/lamp.v1/../../outside.png", 400},
        {"/image/group/%2e%2e/outside.png", 400},
        {"/image/bundle/..", 400},
        {"/image/bundle/%2e%2e%2foutside.png", 400},
        {"/image/group/lamp.v1//lamp.png", 400},
        {"/image/group/escape.png", 404},
        {"/image/group/Library/Preferences/group.test.ombrik.plist", 404},
        {"/image/bundle/Info.json", 404},
        {"/image/bundle/missing", 404},
        {"/image/elsewhere/lamp.png", 404},
    };
    for (const auto& [path, status] : refused) {
        auto reply = get(path);
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, status) << path;
        EXPECT_EQ(reply->body.find("secret"), std::string::npos) << path;
        EXPECT_EQ(reply->body.find("PNG"), std::string::npos) << path;
    }
}

TEST_F(HostServerTest, ImageAddressesFollowTheFilesAsTheyAreAtEachPublish) {
    const std::string picture = groupDir_ + "/lamp.v1/lamp.png";
    std::filesystem::create_symlink(sandbox_.root() + "/outside.png", groupDir_ + "/escape.png");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {sandbox_.bundlePath() + "/button_bg@2x.png", "/image/bundle/button_bg@2x.png"},
        {picture, "/image/group/lamp.v1/lamp.png"},
        {groupDir_ + "/lamp.v1/../lamp.v1/lamp.png", "/image/group/lamp.v1/lamp.png"},
        {groupDir_ + "/lamp.v1/../../outside.png", ""},
        {groupDir_ + "/escape.png", ""},
        {sandbox_.root() + "/outside.png", ""},
        {"", ""},
    };
    for (const auto& [path, url] : cases) EXPECT_EQ(host_->imageUrlForPath(path), url) << path;

    // Two views of one picture in one tree both have its address.
    auto again = std::make_shared<platform::ImageView>(platform::Image::withContentsOfFile(picture));
    again->setFrame({180, 40, 20, 20});
    controller_->view()->addSubview(again);
    host_->publish();
    auto count = [](const Json& node, const std::string& url, auto& self) -> int {
        int n = node.value("image", "") == url ? 1 : 0;
        if (node.contains("children")) {
            for (const auto& child : node["children"]) n += self(child, url, self);
        }
        return n;
    };
    EXPECT_EQ(count(Json::parse(host_->published().json)["root"], "/image/group/lamp.v1/lamp.png", count), 2);

    // Once the file is a link that leads out of the container, the next
    // publish gives neither view an address.
    std::filesystem::remove(picture);
    std::filesystem::create_symlink(sandbox_.root() + "/outside.png", picture);
    // While no view changes, the tree is not walked (nor its files resolved) again.
    const auto version = host_->published().version;
    EXPECT_FALSE(host_->publish());
    EXPECT_EQ(host_->published().version, version);
    again->setAlpha(0.5);  // a change, so that the tree is published again
    EXPECT_TRUE(host_->publish());
    const Json root = Json::parse(host_->published().json)["root"];
    EXPECT_EQ(count(root, "/image/group/lamp.v1/lamp.png", count), 0);
    EXPECT_EQ(count(root, "/image/bundle/button_bg@2x.png", count), 1);
}

// The tree goes to the page as JSON in its one written form (members in
// order of their names, numbers in their shortest form), whatever the texts
// hold: quotes, control characters, other scripts, and a stray byte that is
// not UTF-8, which shows as U+FFFD instead of making the tree unwritable.
TEST_F(HostServerTest, TheTreeIsJsonInOneFormWhateverItsTextsHold) {
    auto label = std::make_shared<platform::Label>(platform::Rect{10, 60, 120.25, 17.5});
    label->setText("say \"hi\"\\\n\t\x01 \xc3\xa9\xe5\x85\x89 \xff\xc3 end");
    label->setAlpha(0.5);
    controller_->view()->addSubview(label);
    ASSERT_TRUE(host_->publish());
    const std::string json = host_->published().json;
    const Json tree = Json::parse(json);
    EXPECT_EQ(tree.dump(), json);
    const Json* shown = find(tree["root"], "text", "say \"hi\"\\\n\t\x01 \xc3\xa9\xe5\x85\x89 \xef\xbf\xbd\xef\xbf\xbd end");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ((*shown)["w"], 120.25);
    EXPECT_EQ((*shown)["alpha"], 0.5);
    EXPECT_TRUE((*shown)["lines"].is_number_integer());
}

// A raw client connection, for requests no well-behaved client library sends.
class RawClient {
public:
    explicit RawClient(int port) : socket_(io_) {
        socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    }
    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Everything up to the server's close.
    std::string readAll() {
        std::string out;
        asio::error_code ec;
        asio::read(socket_, asio::dynamic_buffer(out), ec);
        return out;
    }
    static int statusOf(const std::string& reply) {
        if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
        return std::stoi(reply.substr(9, 3));
    }
    void close() {
        asio::error_code ignored;
        socket_.close(ignored);
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
};

// Waits (real time, bounded) for a condition that other threads bring about.
bool eventually(const std::function<bool()>& done, double seconds = 10) {
    return platform::RunLoop::main()->runUntil(done, seconds);
}

TEST_F(HostServerTest, ThePageAndATapStillAnswerUnderManyParkedPollsAndSlowClients) {
    server_->setLongPollSeconds(HostServer::kLongPollSeconds);
    // The page and a tap on a quiet server first, as the measure of this run.
    auto pageAndTap = [&] {
        const auto started = std::chrono::steady_clock::now();
        auto page = get("/");
        EXPECT_TRUE(page && page->status == 200);
        auto tap = postJson("/tap", {{"x", 16 + 60}, {"y", 55}});
        EXPECT_TRUE(tap && tap->status == 200);
        return std::chrono::steady_clock::now() - started;
    };
    const auto quiet = pageAndTap();
    ASSERT_EQ(controller_->taps, 1);
    const std::uint64_t version = tree()["version"];
    const std::string poll = "GET /tree?since=" + std::to_string(version) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> polls;
    // In batches the request queue always holds: a burst of 500 at once may
    // meet workers that a loaded machine hasn't scheduled yet, and a full
    // queue rightly answers "busy" instead of parking the poll.
    constexpr std::size_t kPolls = 500, kBatch = 50;
    while (polls.size() < kPolls) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            polls.push_back(std::make_unique<RawClient>(server_->port()));
            polls.back()->send(poll);
        }
        // Generous: connections on a loaded machine (sanitizers, parallel tests) take a while.
        ASSERT_TRUE(eventually([&] { return server_->counters().parked == polls.size(); }, 60))
            << server_->counters().parked << " of " << polls.size();
    }
    // Slow clients: a few bytes of a head, then nothing.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<RawClient>(server_->port()));
        slow.back()->send("GET / HTTP/1.1\r\nHo");
    }

    const auto loaded = pageAndTap();
    // Relative to the same requests on the quiet server, with room for a
    // loaded machine: only a server that stalls behind the parked polls
    // (answered at 25 s) or the slow heads (408 at 10 s) fails this.
    const auto bound = std::max<std::chrono::steady_clock::duration>(20 * quiet, std::chrono::seconds(8));
    EXPECT_LT(loaded, bound) << "quiet " << std::chrono::duration<double>(quiet).count() << " s, loaded "
                             << std::chrono::duration<double>(loaded).count() << " s";

    // The tap's new version answers every parked poll.
    for (auto& client : polls) {
        auto reply = client->readAll();
        ASSERT_EQ(RawClient::statusOf(reply), 200) << reply;
        EXPECT_NE(reply.find("taps 2"), std::string::npos);
    }
    EXPECT_TRUE(eventually([&] { return server_->counters().parked == 0; }));
}

TEST(HostServerLimits, TheConnectionCapLeavesRoomBelowTheDescriptorLimit) {
    const std::pair<long, std::size_t> cases[] = {
        {1024, 1024 - HostServer::kReservedDescriptors},
        {20000, HostServer::kMaxConnections},
        {HostServer::kReservedDescriptors + 100, 100},
        {64, HostServer::kMinConnections},
    };
    for (const auto& [limit, cap] : cases) EXPECT_EQ(HostServer::connectionCap(limit), cap) << limit;
}

TEST_F(HostServerTest, AtTheConnectionCapThePageAnswersAndTheOldestIdleConnectionsGo) {
    // The fixture's server with a small cap.
    server_.reset();
    auto limits = HostServer::defaultLimits();
    limits.maxConnections = 16;
    server_ = std::make_unique<HostServer>(*host_, roots_, "<html>page</html>", limits);
    ASSERT_TRUE(server_->bind(0));
    server_->start();

    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 24; ++i) {
        idle.push_back(std::make_unique<RawClient>(server_->port()));
        // One at a time, so that their order is the server's.
        ASSERT_TRUE(eventually([&] { return server_->counters().connections + server_->counters().evicted == idle.size(); }));
    }
    EXPECT_EQ(server_->counters().evicted, 8u);
    auto page = get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<html>page</html>");
    // The oldest went first: the first nine were closed, the rest still wait.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(RawClient::statusOf(idle[i]->readAll()), 503) << i;
    idle.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(RawClient::statusOf(idle.back()->readAll()), 200);
}

TEST_F(HostServerTest, TheFontGoesToManySlowReadersFromOneCopy) {
    const std::string file = platform::TextFont::sharedFontFile();
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) GTEST_SKIP() << "no font file at " << file;
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_EQ(bytes.size(), size);
    // Every reader asks before any of them reads.
    constexpr int kReaders = 100;
    std::vector<std::unique_ptr<RawClient>> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<RawClient>(server_->port()));
        readers.back()->send("GET /font/text.ttf HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    for (auto& reader : readers) {
        std::string reply = reader->readAll();
        // A loaded machine may fill the workers' queue (503, the server's own
        // back-pressure): such a reader asks again on a fresh connection.
        for (int retry = 0; retry < 100 && RawClient::statusOf(reply) == 503; ++retry) {
            RawClient again(server_->port());
            again.send("GET /font/text.ttf HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            reply = again.readAll();
        }
        ASSERT_EQ(RawClient::statusOf(reply), 200);
        const auto body = reply.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(reply.compare(body + 4, std::string::npos, bytes), 0);
        EXPECT_NE(reply.find("Content-Length: " + std::to_string(size)), std::string::npos);
    }
    // The file was read once; every answer was written from that copy.
    EXPECT_EQ(server_->fontReads(), 1u);
}

TEST_F(HostServerTest, AnOversizedBodyIsRefusedFromItsHeadersWithoutBeingRead) {
    struct Case {
        const char* what;
        std::string head;
    };
    const Case cases[] = {
        {"a 1 GiB tap", "POST /tap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: 1073741824\r\n\r\n"},
        {"a 512 MiB text to an unknown path", "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                                              "Content-Length: 536870912\r\n\r\n"},
    };
    for (const auto& c : cases) {
        RawClient client(server_->port());
        client.send(c.head + "{\"x\":");
        // Answered at once, though nearly all of the body is still to come.
        auto reply = client.readAll();
        EXPECT_EQ(RawClient::statusOf(reply), 413) << c.what;
    }
    // A chunked body has no length to check first.
    RawClient chunked(server_->port());
    chunked.send("POST /tap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"x\":\r\n");
    EXPECT_EQ(RawClient::statusOf(chunked.readAll()), 411);
    EXPECT_EQ(controller_->taps, 0);
}

TEST_F(HostServerTest, AClientThatGoesAwayFreesItsPoll) {
    server_->setLongPollSeconds(HostServer::kLongPollSeconds);
    const std::uint64_t version = tree()["version"];
    RawClient client(server_->port());
    client.send("GET /tree?since=" + std::to_string(version) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return server_->counters().parked == 1; }));
    client.close();
    EXPECT_TRUE(eventually([&] { return server_->counters().parked == 0 && server_->counters().connections == 0; }));
}

TEST_F(HostServerTest, OnlyTheLatestOpenedURLsAreKept) {
    host_->setOpenedURLLimit(3);
    for (int i = 0; i < 5; ++i) {
        auto reply = postJson("/tap", {{"x", 16 + 60}, {"y", 55}});
        ASSERT_TRUE(reply);
    }
    EXPECT_THAT(host_->openedURLs(), ElementsAre("ombrik://did=3", "ombrik://did=4", "ombrik://did=5"));
    EXPECT_EQ(tree()["tree"]["openedURLs"].size(), 3u);
}

}  // namespace
}  // namespace ombrik::host
