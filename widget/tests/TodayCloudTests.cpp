// The widget end to end against the loopback cloud: the hand-off of a demo
// account, the fast-operation fetch and its outcomes, online states from the
// device list, commands sent as cloud RPCs, and opening the main application.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud-sim/Handoff.h"
#include "cloud-sim/Simulator.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZPassportManager.h"
#include "platform/Clock.h"
#include "platform/CookieStore.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/ExtensionHost.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/TlsSettings.h"
#include "testing/ManualTime.h"
#include "widget/QZTodayFastOperationViewCell.h"
#include "widget/TodayViewController.h"
#include "widget/tests/WidgetTestSupport.h"

namespace {

using cloudsim::Json;
using platform::Size;
using platform::Value;
using widget_test::ScreenWidth;
using widget_test::WidgetSandbox;

constexpr const char* kDemoScenario = "tools/cloud-sim/scenarios/demo/scenario.json";
constexpr const char* kUser = "1000001";
constexpr const char* kLampDid = "100100001";
constexpr const char* kPurifierDid = "100100004";

const cloudsim::PemPair& authority() {
    static const cloudsim::PemPair pem = [] {
        std::string error;
        auto ca = cloudsim::CertificateAuthority::create("widget tests", &error);
        if (!ca) throw std::runtime_error(error);
        return ca->pem();
    }();
    return pem;
}

// Counts the table's reloads: each one asks for the number of rows once.
class CountingController : public TodayViewController {
public:
    int reloads = 0;
    int fetchOutcomes = 0;
    void getWidgetDataSucceeded(const QZSafeDictionary& reply) override {
        ++fetchOutcomes;
        TodayViewController::getWidgetDataSucceeded(reply);
    }
    void getWidgetDataFailed(const platform::Error& error) override {
        ++fetchOutcomes;
        TodayViewController::getWidgetDataFailed(error);
    }
    std::int64_t numberOfRowsInSection(platform::TableView& table, std::int64_t section) override {
        ++reloads;
        return TodayViewController::numberOfRowsInSection(table, section);
    }
};

class TodayCloud : public ::testing::Test {
protected:
    void SetUp() override {
        platform::CookieStore::shared()->deleteAllCookies();
        QZPassportManager::resetSharedForTesting();
        QZNetworkEngine::resetSharedForTesting();

        std::string error;
        scenario_ = cloudsim::loadScenario(kDemoScenario, &error);
        ASSERT_TRUE(scenario_) << error;
        adjustScenario(*scenario_);
        cloudsim::Options options;
        options.scenario = *scenario_;
        options.ca = authority();
        options.threads = 4;
        sim_ = cloudsim::Simulator::start(std::move(options), &error);
        ASSERT_TRUE(sim_) << error;
        caFile_ = box_.root() + "/sim-ca.pem";
        std::ofstream(caFile_) << sim_->caCertPem();
        auto& tls = *platform::TlsSettings::shared();
        tls.setCaFile(caFile_);
        for (const auto& host : sim_->hostNames()) tls.mapHost(host, "127.0.0.1");

        cloudsim::HandoffOptions handoff;
        handoff.root = box_.root();
        handoff.userId = kUser;
        handoff.port = sim_->port();
        handoff.caCertFile = caFile_;
        handoff.bundlePath = box_.bundlePath();
        handoff.now = platform::now();
        auto written = cloudsim::writeHandoff(*scenario_, handoff, &error);
        ASSERT_TRUE(written) << error;
        box_.reloadBundle();
    }

    void TearDown() override {
        // Every command period ends and every reply arrives before the next test.
        time_.runFor(2);
        settle();
        widget_.reset();
        QZNetworkEngine::resetSharedForTesting();
        if (sim_) sim_->stop();
        platform::TlsSettings::shared()->reset();
        QZPassportManager::resetSharedForTesting();
        QZNetworkEngine::resetSharedForTesting();
        platform::CookieStore::shared()->deleteAllCookies();
    }

    virtual void adjustScenario(cloudsim::Scenario&) {}

    struct Shown {
        std::shared_ptr<CountingController> controller = std::make_shared<CountingController>();
        std::shared_ptr<platform::RecordingExtensionContext> context =
            std::make_shared<platform::RecordingExtensionContext>();
        platform::ExtensionHost host{controller, context};
    };

    Shown& widget() {
        if (!widget_) widget_ = std::make_unique<Shown>();
        return *widget_;
    }

    static void acknowledge() {
        WidgetSandbox::sharedDefaults()->setObject(Value("YES"), "knowLockedUseDeclare");
    }

    std::size_t recorded(const std::string& path) const { return sim_->requests("cloud", path).size(); }

    // Runs the main loop until `done` (real time passes, the clock does not).
    bool waitFor(const std::function<bool()>& done) { return time_.runMainUntil(done, 10.0); }

    // Lets the replies of every request that went out arrive.
    void settle() {
        network_tavo_queue()->sync([] {});
        auto engine = QZNetworkEngine::sharedInstance();
        waitFor([&] { return engine->tavoManager()->runningTaskCount() == 0; });
        time_.runUntilIdle();
    }

    // Shows the widget and waits for the list and the device list.
    void appearAndLoad() {
        const int outcomes = widget().controller->fetchOutcomes;
        widget().host.appear();
        ASSERT_TRUE(waitFor([&] { return widget().controller->fetchOutcomes > outcomes; }));
        settle();
    }

    std::vector<std::shared_ptr<QZTodayFastOperationViewCell>> cells() {
        widget().host.window()->layoutIfNeeded();
        std::vector<std::shared_ptr<QZTodayFastOperationViewCell>> out;
        for (const auto& cell : widget().controller->operationTable()->visibleCells())
            out.push_back(std::dynamic_pointer_cast<QZTodayFastOperationViewCell>(cell));
        return out;
    }

    bool tap(const platform::View& view) {
        auto window = widget().host.window();
        window->layoutIfNeeded();
        platform::Rect r = view.convertRectToView(view.bounds(), window.get());
        return widget().host.tap({r.midX(), r.midY()});
    }

    ScreenWidth screen_{375};
    WidgetSandbox box_;
    ombrik::test::ManualTime time_{platform::SystemClock().now()};
    std::optional<cloudsim::Scenario> scenario_;
    std::unique_ptr<cloudsim::Simulator> sim_;
    std::string caFile_;
    std::unique_ptr<Shown> widget_;
};

}  // namespace

namespace {

TEST_F(TodayCloud, TheFetchShowsTheRowsOfTheAccount) {
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    auto& c = *widget().controller;
    ASSERT_EQ(c.selectedOpertaions()->size(), 5u);
    EXPECT_EQ(c.preferredContentSize(), (Size{375, 5 * 84 - 1}));
    EXPECT_EQ(c.selectedOpertaions()->at(0)->did(), kLampDid);
    EXPECT_EQ(c.selectedOpertaions()->at(3)->did(), kPurifierDid);

    // The request asked for the widget's component.
    Json sent = sim_->requests("cloud", "/app/user/get_user_config").back()["params"];
    EXPECT_EQ(sent["component_id"], "korvanIos");
    EXPECT_EQ(sent["keys"], Json::array({"0"}));

    // Each picture comes from the model's folder of the shared container.
    auto rows = cells();
    ASSERT_EQ(rows.size(), 5u);
    const char* pictures[] = {"lamp.png", "plug.png", "fan.png", "purifier.png", "strip.png"};
    for (std::size_t r = 0; r < 5; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        ASSERT_TRUE(rows[r]->deviceImage()->image());
        EXPECT_EQ(rows[r]->deviceImage()->image()->source(), platform::Image::Source::File);
        EXPECT_EQ(rows[r]->deviceImage()->image()->name(), pictures[r]);
    }
}

// How each kind of reply to a later fetch leaves five rows on screen.
TEST_F(TodayCloud, ReplyOutcomes) {
    acknowledge();
    struct Case {
        const char* name;
        const char* fault;  // nullptr: no fault; "logout": no hand-off record
        std::size_t rows;
    };
    const Case cases[] = {
        {"positive code keeps the rows", R"({"service": "cloud", "path": "/app/user/get_user_config",
            "patch": [{"pointer": "/code", "value": 3}]})", 5},
        {"code 0 replaces the list", R"({"service": "cloud", "path": "/app/user/get_user_config",
            "patch": [{"pointer": "/result/0/data", "value": [{"did": "100100002"}]}]})", 1},
        {"code 0 without a list empties it", R"({"service": "cloud", "path": "/app/user/get_user_config",
            "patch": [{"pointer": "/result", "value": []}]})", 0},
        {"negative code empties it", R"({"service": "cloud", "path": "/app/user/get_user_config",
            "patch": [{"pointer": "/code", "value": -7}]})", 0},
        {"transport failure empties it", R"({"service": "cloud", "path": "/app/user/get_user_config",
            "status": 503, "body": "busy"})", 0},
        {"invalid account empties it", "logout", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->clearFaults();
        ASSERT_NO_FATAL_FAILURE(appearAndLoad());
        ASSERT_EQ(widget().controller->selectedOpertaions()->size(), 5u);
        auto before = widget().controller->selectedOpertaions();

        std::string error;
        if (std::string(c.fault) == "logout") {
            auto record = WidgetSandbox::sharedDefaults()->objectForKey("passport");
            WidgetSandbox::sharedDefaults()->removeObjectForKey("passport");
            ASSERT_NO_FATAL_FAILURE(appearAndLoad());
            WidgetSandbox::sharedDefaults()->setObject(record, "passport");
        } else {
            ASSERT_TRUE(sim_->addFault(Json::parse(c.fault), &error)) << error;
            ASSERT_NO_FATAL_FAILURE(appearAndLoad());
        }
        auto& controller = *widget().controller;
        EXPECT_EQ(controller.selectedOpertaions()->size(), c.rows);
        EXPECT_EQ(controller.operationTable()->numberOfRows(), static_cast<std::int64_t>(c.rows));
        EXPECT_EQ(controller.preferredContentSize().height, c.rows ? c.rows * 84.0 - 1 : 110.0);
        EXPECT_EQ(controller.emptyTips()->isHidden(), c.rows > 0);
        if (c.rows == 5) {
            EXPECT_EQ(controller.selectedOpertaions(), before);
        }
    }
}

}  // namespace
