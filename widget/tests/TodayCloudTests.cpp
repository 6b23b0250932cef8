// The widget end to end against the loopback cloud: the hand-off of a demo
// account, the fast-operation fetch and its outcomes, online states from the
// device list, commands sent as cloud RPCs, and opening the main application.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <utility>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud-sim/Handoff.h"
#include "cloud-sim/Simulator.h"
#include "account/RYPassportSettings.h"
#include "account/RYSessionDelegate.h"
#include "cloud/QZAccount.h"
#include "cloud/QZBaseWifiRequest.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZPassportManager.h"
#include "core/QZCoreContext.h"
#include "devices/QZDeviceListManager.h"
#include "diagnostics/QZStatReportManager.h"
#include "platform/Clock.h"
#include "platform/CookieStore.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/ExtensionHost.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Process.h"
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
    void getWidgetDataSucceeded(QZSafeDictionary reply) override {
        ++fetchOutcomes;
        TodayViewController::getWidgetDataSucceeded(std::move(reply));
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
        // Each test runs the widget on a fresh core context.
        context_ = std::make_unique<QZCoreContext>();
        installed_ = std::make_unique<QZCoreContext::Scope>(*context_);
        // Usage records stay in memory: nothing uploads them here.
        ASSERT_TRUE(context_->put(QZStatReportManager::create([](const auto&, auto, auto) {})));
        listObservation_ = platform::NotificationCenter::defaultCenter().addObserver(
            this, QZDeviceListManager::sharedManager()->notificationNameForUIUpdate(), nullptr,
            platform::DispatchQueue::main(), [this](const platform::Notification&) { ++listUpdates_; });

        std::string error;
        scenario_ = cloudsim::loadScenario(kDemoScenario, &error);
        ASSERT_TRUE(scenario_) << error;
        adjustScenario(*scenario_);
        cloudsim::Options options;
        options.scenario = *scenario_;
        options.ca = authority();
        // A worker for each connection the widget keeps open.
        options.threads = 16;
        adjustOptions(options);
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
        // The account kit reads its settings again, now pointing at this simulator.
        RYPassportSettings::setCurrent(nullptr);
    }

    void TearDown() override {
        // Every command period ends and every reply arrives before the next test.
        time_.runFor(2);
        settle();
        widget_.reset();
        platform::NotificationCenter::defaultCenter().removeObserver(listObservation_);
        // The context goes with its engine, whose clients close the
        // connections that the simulator would wait on.
        installed_.reset();
        context_.reset();
        if (sim_) sim_->stop();
        platform::TlsSettings::shared()->reset();
        platform::CookieStore::shared()->deleteAllCookies();
        RYPassportSettings::setCurrent(nullptr);
    }

    virtual void adjustScenario(cloudsim::Scenario&) {}
    virtual void adjustOptions(cloudsim::Options&) {}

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
        EXPECT_TRUE(WidgetSandbox::sharedDefaults()->setObject(Value("YES"), "knowLockedUseDeclare").ok());
    }

    // The usage records queued so far, as one JSON text.
    static std::string usageRecords() {
        return QZStatReportManager::shareInstance()->statReportRecords().toJson().valueOr("");
    }

    std::size_t recorded(const std::string& path) const { return sim_->requests("cloud", path).size(); }

    // Runs the main loop until `done` (real time passes, the clock does not).
    // Real time, generous: a sanitizer build on a machine whose processors are
    // all busy runs these journeys several times slower.
    bool waitFor(const std::function<bool()>& done) { return time_.runMainUntil(done, 60.0); }

    // Lets the replies of every request that went out arrive.
    void settle() {
        network_tavo_queue()->sync([] {});
        auto engine = QZNetworkEngine::sharedInstance();
        EXPECT_TRUE(waitFor([&] { return engine->tavoManager()->runningTaskCount() == 0; }));
        time_.runUntilIdle();
    }

    // Shows the widget and waits for the fetch's outcome and, unless told
    // otherwise, the device list's update.
    void appearAndLoad(bool waitForDeviceList = true) {
        const int outcomes = widget().controller->fetchOutcomes;
        const int updates = listUpdates_;
        widget().host.appear();
        ASSERT_TRUE(waitFor([&] {
            return widget().controller->fetchOutcomes > outcomes && (!waitForDeviceList || listUpdates_ > updates);
        }));
        time_.runUntilIdle();
    }

    // Waits for the next update of the device list after `updates`.
    bool waitForListUpdate(int updates) {
        bool updated = waitFor([&] { return listUpdates_ > updates; });
        time_.runUntilIdle();
        return updated;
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
    std::unique_ptr<QZCoreContext> context_;
    std::unique_ptr<QZCoreContext::Scope> installed_;
    std::unique_ptr<cloudsim::Simulator> sim_;
    std::string caFile_;
    std::unique_ptr<Shown> widget_;
    std::shared_ptr<platform::ObservationToken> listObservation_;
    int listUpdates_ = 0;
};

}  // namespace

namespace {

TEST_F(TodayCloud, TheFetchShowsTheRowsWithTheDevicesOnlineStates) {
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    auto& c = *widget().controller;
    ASSERT_EQ(c.selectedOpertaions()->size(), 5u);
    EXPECT_EQ(c.preferredContentSize(), (Size{375, 5 * 84 - 1}));

    // The request asked for the widget's component.
    Json sent = sim_->requests("cloud", "/app/user/get_user_config").back()["params"];
    EXPECT_EQ(sent["component_id"], "korvanIos");
    EXPECT_EQ(sent["keys"], Json::array({"0"}));

    auto rows = cells();
    ASSERT_EQ(rows.size(), 5u);
    const bool online[] = {true, true, true, false, true};
    const std::size_t icons[] = {5, 2, 3, 0, 1};
    for (std::size_t r = 0; r < 5; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        EXPECT_EQ(c.selectedOpertaions()->at(r)->isOnline(), online[r]);
        const auto& cell = *rows[r];
        std::size_t shown = 0;
        for (const auto& icon : cell.operationImageArray()) shown += icon->image() ? 1 : 0;
        EXPECT_EQ(shown, icons[r]);
        // The picture comes from the model's folder of the shared container.
        ASSERT_TRUE(cell.deviceImage()->image());
        EXPECT_EQ(cell.deviceImage()->image()->source(), platform::Image::Source::File);
    }
    EXPECT_EQ(rows[0]->deviceName()->text(), "Desk lamp");
    EXPECT_EQ(rows[0]->deviceImage()->image()->name(), "lamp.png");
    EXPECT_EQ(rows[0]->operationImageArray()[0]->image()->name(), "power_on_open");
    EXPECT_EQ(rows[0]->deviceStatus()->text(), "");
    EXPECT_EQ(rows[3]->deviceName()->text(), "Air purifier");
    EXPECT_EQ(rows[3]->deviceStatus()->text(), WidgetSandbox::text("widget.operation.device.offline"));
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
            EXPECT_TRUE(WidgetSandbox::sharedDefaults()->removeObjectForKey("passport").ok());
            ASSERT_NO_FATAL_FAILURE(appearAndLoad(false));
            EXPECT_TRUE(WidgetSandbox::sharedDefaults()->setObject(record, "passport").ok());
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

TEST_F(TodayCloud, AnEarlierFetchsLateReplyChangesNothing) {
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    const std::size_t rows = widget().controller->selectedOpertaions()->size();
    ASSERT_GT(rows, 0u);
    std::string error;
    ASSERT_TRUE(sim_->addFault(Json::parse(R"({"service": "cloud", "path": "/app/user/get_user_config",
                                               "count": 1, "delayMs": 400, "status": 500})"),
                               &error))
        << error;
    widget().host.appear();  // this fetch fails, late
    // It reached the cloud before the next fetch goes out.
    ASSERT_TRUE(waitFor([&] { return sim_->faults().at(0).value("fired", 0) == 1; }));
    ASSERT_NO_FATAL_FAILURE(appearAndLoad(false));  // the next one succeeds at once
    settle();                                       // the first one's failure arrives too
    EXPECT_EQ(recorded("/app/user/get_user_config"), 3u);
    EXPECT_EQ(widget().controller->selectedOpertaions()->size(), rows);
    EXPECT_EQ(cells().size(), rows);
}

TEST_F(TodayCloud, ACommandRunsThroughTheCloudAndTheRowComesBack) {
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    auto lamp = cells().at(0);
    const std::size_t lists = recorded("/app/home/device_list");
    const int updates = listUpdates_;

    // Command 1 of the lamp: "set_power" with "off".
    ASSERT_TRUE(tap(*lamp->operationButtonArray()[1]));
    EXPECT_FALSE(lamp->operationClickStatus()->isHidden());
    EXPECT_TRUE(lamp->deviceStatus()->isHidden());
    EXPECT_EQ(lamp->operationClickStatus()->text(), WidgetSandbox::text("widget.operation.click.executing"));
    ASSERT_TRUE(waitFor([&] {
        return lamp->operationClickStatus()->text() == WidgetSandbox::text("widget.operation.click.success");
    }));
    Json rpc = sim_->requests("cloud", "/app/home/rpc/100100001").back()["params"];
    EXPECT_EQ(rpc, Json::parse(R"({"id": 1, "method": "set_power", "params": ["off"], "accessKey": ")" +
                               std::string(QZBaseRequest::accessKey()) + "\"}"));
    EXPECT_EQ(sim_->deviceProps(kLampDid)->at("on"), false);
    // The tap is a page event with the did and the command's name.
    const std::string usage = usageRecords();
    EXPECT_NE(usage.find("widget_click_operation_button"), std::string::npos) << usage;
    EXPECT_NE(usage.find("widget_open_today_view_controller"), std::string::npos) << usage;

    // The status stays for 1.3 s from the tap, then the row comes back and
    // the device list is asked again.
    time_.runFor(1.2);
    EXPECT_FALSE(lamp->operationClickStatus()->isHidden());
    EXPECT_EQ(recorded("/app/home/device_list"), lists);
    time_.runFor(0.1);
    EXPECT_TRUE(lamp->operationClickStatus()->isHidden());
    EXPECT_FALSE(lamp->deviceStatus()->isHidden());
    EXPECT_FALSE(lamp->timer());
    ASSERT_TRUE(waitForListUpdate(updates));
    EXPECT_EQ(recorded("/app/home/device_list"), lists + 1);
}

TEST_F(TodayCloud, ParametersAreSplitAtCommasAndSentAsTexts) {
    // The lamp's commands with parameter texts of each shape.
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    auto lamp = cells().at(0);
    struct Case {
        int button;
        Json params;
    };
    // "toggle" with "", "set_bright" with "20".
    const Case cases[] = {{2, Json::array({""})}, {3, Json::array({"20"})}};
    for (const auto& c : cases) {
        std::size_t before = recorded("/app/home/rpc/100100001");
        ASSERT_TRUE(tap(*lamp->operationButtonArray()[c.button]));
        ASSERT_TRUE(waitFor([&] { return recorded("/app/home/rpc/100100001") > before; }));
        EXPECT_EQ(sim_->requests("cloud", "/app/home/rpc/100100001").back()["params"]["params"], c.params);
        ASSERT_TRUE(waitFor([&] {
            return lamp->operationClickStatus()->text() != WidgetSandbox::text("widget.operation.click.executing");
        }));
    }
}

TEST_F(TodayCloud, AFailedCommandShowsTheFailedText) {
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    auto lamp = cells().at(0);
    // The cloud now finds the lamp offline (code -2).
    sim_->setDeviceOnline(kLampDid, false);
    ASSERT_TRUE(tap(*lamp->operationButtonArray()[0]));
    ASSERT_TRUE(waitFor([&] {
        return lamp->operationClickStatus()->text() == WidgetSandbox::text("widget.operation.click.failed");
    }));
    EXPECT_FALSE(lamp->operationClickStatus()->isHidden());
}

TEST_F(TodayCloud, ALateReplyChangesNothingVisible) {
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    auto lamp = cells().at(0);
    std::string error;
    ASSERT_TRUE(sim_->addFault(Json::parse(R"({"service": "cloud", "path": "/app/home/rpc/*", "delayMs": 300})"),
                               &error));
    ASSERT_TRUE(tap(*lamp->operationButtonArray()[0]));
    time_.runFor(1.3);
    EXPECT_TRUE(lamp->operationClickStatus()->isHidden());
    ASSERT_TRUE(waitFor([&] {
        return lamp->operationClickStatus()->text() == WidgetSandbox::text("widget.operation.click.success");
    }));
    EXPECT_TRUE(lamp->operationClickStatus()->isHidden());
    EXPECT_FALSE(lamp->deviceStatus()->isHidden());
}

TEST_F(TodayCloud, ASecondTapWithinThePeriodRestartsIt) {
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    auto lamp = cells().at(0);
    ASSERT_TRUE(tap(*lamp->operationButtonArray()[0]));
    auto first = lamp->timer();
    // The first command is answered within its period.
    ASSERT_TRUE(waitFor([&] { return !lamp->isCommandRunning(); }));
    time_.runFor(1.0);
    const std::size_t lists = recorded("/app/home/device_list");
    ASSERT_TRUE(tap(*lamp->operationButtonArray()[1]));
    // The first period ended (the list is asked again) and a new one began.
    EXPECT_FALSE(first->isValid());
    EXPECT_NE(lamp->timer(), first);
    ASSERT_TRUE(waitFor([&] { return recorded("/app/home/device_list") > lists; }));
    time_.runFor(1.0);
    EXPECT_FALSE(lamp->operationClickStatus()->isHidden());
    time_.runFor(0.3);
    EXPECT_TRUE(lamp->operationClickStatus()->isHidden());
}

// A burst of taps on a row while its command has no answer yet: one command
// goes, the row shows it running and then its outcome, and the next tap after
// the answer goes again.
TEST_F(TodayCloud, ABurstOfTapsOnARowSendsOneCommandAndShowsItsOutcome) {
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    auto lamp = cells().at(0);
    std::string error;
    ASSERT_TRUE(sim_->addFault(
        Json::parse(R"({"service": "cloud", "path": "/app/home/rpc/*", "count": 1, "delayMs": 400})"), &error))
        << error;
    const std::size_t lists = recorded("/app/home/device_list");
    const std::string executing = WidgetSandbox::text("widget.operation.click.executing");
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(tap(*lamp->operationButtonArray()[i % 5]));
        EXPECT_EQ(lamp->operationClickStatus()->text(), executing);
        EXPECT_FALSE(lamp->operationClickStatus()->isHidden());
    }
    EXPECT_TRUE(lamp->isCommandRunning());
    ASSERT_TRUE(waitFor([&] {
        return lamp->operationClickStatus()->text() == WidgetSandbox::text("widget.operation.click.success");
    }));
    settle();
    EXPECT_EQ(recorded("/app/home/rpc/*"), 1u);
    // The first command of the burst went.
    EXPECT_EQ(sim_->requests("cloud", "/app/home/rpc/100100001").back()["params"]["method"], "set_power");
    EXPECT_EQ(recorded("/app/home/device_list"), lists);
    EXPECT_FALSE(lamp->operationClickStatus()->isHidden());

    // The period ends once (one refresh); the next tap sends its command.
    time_.runFor(1.3);
    EXPECT_TRUE(lamp->operationClickStatus()->isHidden());
    // The tap restores the row and asks for a refresh while the period's
    // one runs: the two make two requests at most.
    ASSERT_TRUE(tap(*lamp->operationButtonArray()[1]));
    auto manager = QZDeviceListManager::sharedManager();
    ASSERT_TRUE(waitFor([&] {
        return recorded("/app/home/rpc/*") == 2 && recorded("/app/home/device_list") == lists + 2 &&
               !manager->isRefreshing();
    }));
    settle();
    EXPECT_EQ(recorded("/app/home/device_list"), lists + 2);

    // Another row is not held up by this one's command.
    ASSERT_TRUE(sim_->addFault(
        Json::parse(R"({"service": "cloud", "path": "/app/home/rpc/100100001", "count": 1, "delayMs": 400})"),
        &error));
    time_.runFor(1.3);
    ASSERT_TRUE(tap(*lamp->operationButtonArray()[0]));
    ASSERT_TRUE(tap(*cells().at(1)->operationButtonArray()[0]));
    settle();
    EXPECT_EQ(recorded("/app/home/rpc/*"), 4u);
}

// Refreshes of the device list asked while one runs (each tap's period end
// asks for one) go as one refresh after it.
TEST_F(TodayCloud, RefreshesAskedWhileOneRunsGoAsOneAfterIt) {
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    std::string error;
    ASSERT_TRUE(sim_->addFault(
        Json::parse(R"({"service": "cloud", "path": "/app/home/device_list", "count": 1, "delayMs": 300})"), &error))
        << error;
    const std::size_t lists = recorded("/app/home/device_list");
    const int updates = listUpdates_;
    auto manager = QZDeviceListManager::sharedManager();
    for (int i = 0; i < 100; ++i) manager->refreshCoalesced();
    EXPECT_TRUE(manager->isRefreshing());
    EXPECT_TRUE(manager->isRefreshWanted());
    ASSERT_TRUE(waitFor([&] { return recorded("/app/home/device_list") == lists + 2 && !manager->isRefreshing(); }));
    settle();
    EXPECT_EQ(recorded("/app/home/device_list"), lists + 2);
    EXPECT_FALSE(manager->isRefreshWanted());
    EXPECT_GE(listUpdates_, updates + 2);

    // A refresh that fails at once (no valid account) leaves nothing waiting.
    auto record = WidgetSandbox::sharedDefaults()->objectForKey("passport");
    EXPECT_TRUE(WidgetSandbox::sharedDefaults()->removeObjectForKey("passport").ok());
    ASSERT_NO_FATAL_FAILURE(appearAndLoad(false));
    EXPECT_FALSE(manager->isRefreshing());
    EXPECT_FALSE(manager->isRefreshWanted());
    EXPECT_TRUE(WidgetSandbox::sharedDefaults()->setObject(record, "passport").ok());
}

// Six hours of a restless user: every ten minutes a burst of a hundred taps
// over the rows, the cloud now slow, now failing. Each burst sends at most
// one command per row and a few list refreshes, every tapped row shows its
// outcome, and the process's threads, descriptors and memory stay where they
// were.
TEST_F(TodayCloud, JourneyBurstsOfTapsOverHoursKeepRequestsAndTheProcessBounded) {
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    auto rows = cells();
    ASSERT_EQ(rows.size(), 5u);
    // The rows with commands on online devices.
    const std::vector<std::size_t> commanded = {0, 1, 2, 4};
    auto manager = QZDeviceListManager::sharedManager();
    const std::string success = WidgetSandbox::text("widget.operation.click.success");
    const std::string failed = WidgetSandbox::text("widget.operation.click.failed");

    // One burst first, so that the connections and buffers of a burst exist.
    auto burst = [&](int number) {
        std::string error;
        if (number % 3 == 0) {
            EXPECT_TRUE(sim_->addFault(
                Json::parse(R"({"service": "cloud", "path": "/app/home/rpc/*", "count": 2, "delayMs": 300})"), &error))
                << error;
        }
        if (number % 4 == 1) {
            EXPECT_TRUE(sim_->addFault(
                Json::parse(R"({"service": "cloud", "path": "/app/home/rpc/*", "count": 1, "status": 503})"), &error))
                << error;
        }
        const std::size_t rpcs = recorded("/app/home/rpc/*");
        const std::size_t lists = recorded("/app/home/device_list");
        for (int i = 0; i < 100; ++i) tap(*rows[i % 5]->operationButtonArray()[(i / 5) % 5]);
        EXPECT_TRUE(waitFor([&] {
            return std::none_of(rows.begin(), rows.end(), [](const auto& row) { return row->isCommandRunning(); });
        }));
        settle();
        EXPECT_EQ(recorded("/app/home/rpc/*") - rpcs, commanded.size()) << "burst " << number;
        for (std::size_t r : commanded) {
            const auto& status = *rows[r]->operationClickStatus();
            EXPECT_FALSE(status.isHidden()) << "burst " << number << " row " << r;
            EXPECT_TRUE(status.text() == success || status.text() == failed) << status.text();
        }
        // The periods end; the list is asked again, a few times at most: at
        // worst once per commanded row and once more, when no two periods end
        // while a refresh runs (taps queued without bound asked it 100 times).
        time_.runFor(600);
        EXPECT_TRUE(waitFor([&] { return !manager->isRefreshing(); }));
        settle();
        const std::size_t asked = recorded("/app/home/device_list") - lists;
        EXPECT_GE(asked, 1u) << "burst " << number;
        EXPECT_LE(asked, commanded.size() + 1) << "burst " << number;
        sim_->clearFaults();
    };
    burst(0);
    const int threads = platform::process::threadCount();
    const int descriptors = platform::process::openDescriptorCount();
    const long memoryKb = platform::process::privateMemoryKb();
    const std::size_t rpcsBefore = recorded("/app/home/rpc/*");

    constexpr int kBursts = 36;
    for (int b = 1; b <= kBursts; ++b) {
        SCOPED_TRACE("burst " + std::to_string(b));
        burst(b);
        if (HasFailure()) break;
    }
    EXPECT_EQ(recorded("/app/home/rpc/*") - rpcsBefore, kBursts * commanded.size());
    EXPECT_LE(platform::process::threadCount(), threads + 2);
    EXPECT_LE(platform::process::openDescriptorCount(), descriptors + 8);
    // 3,600 taps queued as before (a command and a refresh each) would hold
    // some 200 MB. Sanitizers keep freed memory in quarantine and shadow it,
    // so the figure means something only without them.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(platform::process::privateMemoryKb() - memoryKb, 24 * 1024);
#else
    (void)memoryKb;
#endif
}

TEST_F(TodayCloud, AReloadDuringThePeriodKeepsTheClickStatusUntilItEnds) {
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    auto lamp = cells().at(0);
    ASSERT_TRUE(tap(*lamp->operationButtonArray()[0]));
    ASSERT_TRUE(waitFor([&] {
        return lamp->operationClickStatus()->text() == WidgetSandbox::text("widget.operation.click.success");
    }));
    // The device list's update reloads the table and configures the row again,
    // in the same cell.
    widget().controller->updateDeviceOperationStatus();
    EXPECT_EQ(cells().at(0), lamp);
    EXPECT_FALSE(lamp->operationClickStatus()->isHidden());
    EXPECT_TRUE(lamp->deviceStatus()->isHidden());
    time_.runFor(1.3);
    EXPECT_TRUE(lamp->operationClickStatus()->isHidden());
    EXPECT_FALSE(lamp->deviceStatus()->isHidden());
}

TEST_F(TodayCloud, AnOfflineDevicesButtonsAndPictureDoNothing) {
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    auto purifier = cells().at(3);
    for (const auto& button : purifier->operationButtonArray()) tap(*button);
    tap(*purifier->deviceImage());
    time_.runUntilIdle();
    EXPECT_EQ(recorded("/app/home/rpc/100100004"), 0u);
    EXPECT_TRUE(purifier->operationClickStatus()->isHidden());
    EXPECT_TRUE(widget().context->openedURLs().empty());
}

TEST_F(TodayCloud, APictureTapOpensTheMainApplicationOnTheDevice) {
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    ASSERT_TRUE(tap(*cells().at(0)->deviceImage()));
    EXPECT_EQ(widget().context->openedURLs(), (std::vector<std::string>{"ombrik://did=100100001"}));
    EXPECT_NE(usageRecords().find("widget_click_device_image"), std::string::npos);
}

TEST_F(TodayCloud, TwoAppearancesLeaveOneObservation) {
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    auto& c = *widget().controller;
    const int reloads = c.reloads;
    auto name = QZDeviceListManager::sharedManager()->notificationNameForUIUpdate();
    platform::NotificationCenter::defaultCenter().post(name);
    time_.runUntilIdle();
    EXPECT_EQ(c.reloads, reloads + 1);
}

TEST_F(TodayCloud, AReusedRowShowsNoStaleButtons) {
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    auto& c = *widget().controller;
    auto lamp = c.selectedOpertaions()->at(0);
    auto plug = c.selectedOpertaions()->at(1);
    auto commandsShown = [](const QZTodayFastOperationViewCell& cell) {
        int icons = 0, buttons = 0;
        for (int i = 0; i < 5; ++i) {
            icons += cell.operationImageArray()[i]->image() ? 1 : 0;
            buttons += cell.operationButtonArray()[i]->associatedObject<QZDataOperationContent>("content") ? 1 : 0;
        }
        return std::pair(icons, buttons);
    };

    // Every row shows the lamp's five commands, then the plug's two.
    c.setSelectedOpertaions(std::make_shared<TodayViewController::OperationList>(3, lamp));
    c.updateDeviceOperationStatus();
    auto before = cells();
    ASSERT_EQ(before.size(), 3u);
    for (const auto& cell : before) EXPECT_EQ(commandsShown(*cell), std::pair(5, 5));

    c.setSelectedOpertaions(std::make_shared<TodayViewController::OperationList>(3, plug));
    c.updateDeviceOperationStatus();
    auto after = cells();
    ASSERT_EQ(after.size(), 3u);
    for (const auto& cell : after) {
        // The same rows, handed out again.
        EXPECT_NE(std::find(before.begin(), before.end(), cell), before.end());
        EXPECT_EQ(commandsShown(*cell), std::pair(2, 2));
    }
    const std::size_t rpcs = sim_->requests("cloud", "/app/home/rpc/*").size();
    for (int i = 2; i < 5; ++i) tap(*after[0]->operationButtonArray()[i]);
    time_.runUntilIdle();
    EXPECT_EQ(sim_->requests("cloud", "/app/home/rpc/*").size(), rpcs);
    EXPECT_TRUE(after[0]->operationClickStatus()->isHidden());
}

// A command whose method or parameters are not texts.
class TodayCloudOddCommands : public TodayCloud {
protected:
    void adjustScenario(cloudsim::Scenario& scenario) override {
        auto& rows = scenario.accounts[0].fastOperations;
        rows[0]["contents"][0]["method"] = 5;
        rows[0]["contents"][1]["params"] = Json::array({"off"});
        rows[0]["contents"][2]["params"] = "a,b";
    }
};

TEST_F(TodayCloudOddCommands, SendNothingAndShowTheFailedText) {
    acknowledge();
    ASSERT_NO_FATAL_FAILURE(appearAndLoad());
    auto lamp = cells().at(0);
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(tap(*lamp->operationButtonArray()[i]));
        time_.runUntilIdle();
        EXPECT_EQ(lamp->operationClickStatus()->text(), WidgetSandbox::text("widget.operation.click.failed"));
        EXPECT_FALSE(lamp->operationClickStatus()->isHidden());
    }
    EXPECT_EQ(recorded("/app/home/rpc/100100001"), 0u);

    // A text with commas goes as a list of its pieces.
    ASSERT_TRUE(tap(*lamp->operationButtonArray()[2]));
    ASSERT_TRUE(waitFor([&] { return recorded("/app/home/rpc/100100001") == 1; }));
    EXPECT_EQ(sim_->requests("cloud", "/app/home/rpc/100100001").back()["params"]["params"],
              Json::array({"a", "b"}));
}

}  // namespace

// --- A session's month -----------------------------------------------------

namespace {

// What the program logs while a journey runs.
struct LogCapture {
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void sink(platform::log::Level, std::string_view tag, std::string_view message) {
        std::lock_guard lock(mutex());
        lines().push_back(std::string(tag) + ": " + std::string(message));
    }
    LogCapture() {
        lines().clear();
        platform::log::setSink(&LogCapture::sink);
    }
    ~LogCapture() { platform::log::setSink(nullptr); }
    static std::vector<std::string> all() {
        std::lock_guard lock(mutex());
        return lines();
    }
    // The last lines of the session's own tags, for a failure's message.
    static std::string recent() {
        std::string out;
        for (const auto& line : all()) {
            if (line.rfind("passport", 0) == 0 || line.rfind("account", 0) == 0 || line.rfind("network", 0) == 0) {
                out += line + "\n";
            }
        }
        return out.size() > 3000 ? out.substr(out.size() - 3000) : out;
    }
};

std::size_t entriesIn(const char* folder) {
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}

// The outcome of the encrypted channel's relogin of another account.
struct ChannelOutcome : RYSessionDelegate {
    std::atomic<int> logins{0};
    std::atomic<int> failures{0};
    void passportDidLogin(const std::shared_ptr<KNPassport>&) override { ++logins; }
    void passportFailedWithError(const std::shared_ptr<KNPassport>&, const platform::Error&) override { ++failures; }
    void passportPassSessionInvalidOrExpired(const std::shared_ptr<KNPassport>&, const platform::Error&) override {
        ++failures;
    }
};

class JourneyRouterRequest : public QZBaseWifiRequest {
public:
    std::optional<std::string> api() const override { return std::string("/api/xqnetwork/wifi_detail"); }
    platform::Value jsonObject() const override {
        platform::Value params = platform::Value::dictionary();
        params.set("deviceID", "router-1");
        return params;
    }
};

constexpr double kHour = 3600;
constexpr double kDay = 24 * kHour;
// The cloud's service tokens last two and a half days; each relogin rotates the pass token.
constexpr double kTokenLifetime = 2.5 * kDay;

class SessionJourney : public TodayCloud {
protected:
    void adjustScenario(cloudsim::Scenario& scenario) override {
        for (auto& account : scenario.accounts) {
            if (account.userId != kUser) continue;
            account.serviceTokenLifetime = kTokenLifetime;
            account.rotatePassToken = true;
        }
    }
    // The services' clock is the test's, so that tokens expire as simulated days pass.
    void adjustOptions(cloudsim::Options& options) override {
        options.clock = [clock = time_.clock()] { return clock->now(); };
        options.channelPort = 0;
    }

    static QZPassportManager& manager() { return *QZPassportManager::sharedSingleton(); }

    // Successful relogins of the widget's account so far: token steps of the
    // cloud's service that handed out a token.
    std::size_t tokensIssued() const {
        std::size_t n = 0;
        for (const auto& entry : sim_->requests("token", "/sts*")) {
            if (entry.value("outcome", "") == "ok" && entry.value("userId", "") == kUser) ++n;
        }
        return n;
    }
    // Relogins asked of the login page (only the widget's account uses it here).
    std::size_t reloginAttempts() const { return sim_->requests("account", "/pass/serviceLogin").size(); }

    // One appearance: the fetch's outcome, then the relogin it started (if any).
    std::size_t appearance() {
        const int outcomes = widget().controller->fetchOutcomes;
        widget().host.appear();
        EXPECT_TRUE(waitFor([&] { return widget().controller->fetchOutcomes > outcomes; }));
        EXPECT_TRUE(waitFor([&] { return !manager().isReloginWith401(); }));
        settle();
        EXPECT_TRUE(waitFor([&] { return !manager().isReloginWith401(); }));
        time_.runUntilIdle();
        return widget().controller->selectedOpertaions()->size();
    }

    // A router request of the widget's account, keyed with a fresh router token.
    void routerCall() {
        auto account = manager().currentAccount();
        ASSERT_TRUE(account);
        auto issued = sim_->issueServiceToken(kUser, "pelmarik");
        ASSERT_TRUE(issued);
        account->setZoWifiServiceToken(issued->serviceToken);
        account->setZoWifiSSecurity(issued->ssecurity);
        bool done = false;
        bool ok = false;
        QZNetworkEngine::sharedInstance()->SendRouterRequest(
            std::make_shared<JourneyRouterRequest>(), 2,
            [&](const platform::Value&) { done = ok = true; }, [&](const platform::Error&) { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_TRUE(ok);
    }

    // The encrypted channel's relogin of the other account (its pass token
    // does not rotate), as the main application might run it.
    void channelCall() {
        auto settings = std::make_shared<RYPassportSettings>(*RYPassportSettings::current());
        settings->caBaseURL = "http://" + sim_->hosts().channel + ":" + std::to_string(sim_->channelPort());
        settings->caTokenHost = sim_->authority(sim_->hosts().channel);
        RYPassportSettings::setCurrent(settings);
        auto outcome = std::make_shared<ChannelOutcome>();
        auto session = KNPassport::initWithUserId(std::string("1000002"), std::string("korvanio"), outcome);
        session->setPassToken(sim_->passToken("1000002"));
        session->setCallbackUrl("https://" + sim_->authority(sim_->hosts().token) + "/sts");
        session->reLoginCA();
        ASSERT_TRUE(waitFor([&] { return outcome->logins + outcome->failures > 0; }));
        EXPECT_EQ(outcome->logins, 1);
        settle();
    }
};

TEST_F(SessionJourney, AMonthOfExpiriesRotationsFaultsAndOneRefusal) {
    LogCapture logs;
    acknowledge();
    const double start = time_.now();
    ASSERT_EQ(appearance(), 5u);
    const std::size_t threads = entriesIn("/proc/self/task");
    const std::size_t descriptors = entriesIn("/proc/self/fd");

    // What meets the first relogin after each expiry; the next appearance's
    // relogin then goes through. None of these is the service refusing the
    // session, so the account and its hand-off record stay.
    struct Step {
        const char* name;
        const char* fault;  // a simulator fault, or "notice": the security page, no page host
    };
    const Step steps[] = {
        {"clean", nullptr},
        {"connection dropped", R"({"service": "account", "path": "/pass/serviceLogin", "drop": "before"})"},
        {"proxy 407", R"({"service": "account", "path": "/pass/serviceLogin", "status": 407, "body": "proxy"})"},
        {"token step 400", R"({"service": "token", "status": 400, "body": "bad"})"},
        {"firewall 403", R"({"service": "account", "path": "/pass/serviceLogin", "status": 403, "body": "no"})"},
        {"login page 401", R"({"service": "account", "path": "/pass/serviceLogin", "status": 401, "body": "who"})"},
        {"misrouted 404", R"({"service": "token", "status": 404, "body": "where"})"},
        {"token step without a token", R"({"service": "token", "status": 200, "body": "ok"})"},
        {"security page", "notice"},
        {"clean again", nullptr},
    };
    std::size_t step = 0;
    std::size_t faulted = 0;
    bool armed = false;
    bool sideCalls = false;
    double expiresAt = start + kTokenLifetime;
    std::string error;
    while (time_.now() < start + 30 * kDay) {
        time_.runFor(6 * kHour);
        if (!armed && time_.now() >= expiresAt && step < std::size(steps) && steps[step].fault) {
            SCOPED_TRACE(steps[step].name);
            if (std::string(steps[step].fault) == "notice") {
                ASSERT_TRUE(sim_->setSecurityNotice(kUser, "/pass/notice?id=1"));
            } else {
                Json fault = Json::parse(steps[step].fault);
                fault["count"] = 1;
                ASSERT_TRUE(sim_->addFault(fault, &error)) << error;
            }
            armed = true;
            ++faulted;
        }
        const std::size_t issued = tokensIssued();
        const std::size_t attempts = reloginAttempts();
        const std::size_t rows = appearance();
        SCOPED_TRACE("day " + std::to_string((time_.now() - start) / kDay));
        if (reloginAttempts() == attempts) {
            // No relogin: the session in use was good, the rows show.
            EXPECT_EQ(rows, 5u);
        } else if (armed && tokensIssued() == issued) {
            // The fault met the relogin: nothing shown this time, the account kept.
            EXPECT_EQ(rows, 0u);
            ASSERT_TRUE(manager().currentAccount()) << LogCapture::recent();
            EXPECT_EQ(manager().currentAccount()->state(), QZAccount::StateValid);
            ASSERT_TRUE(sim_->setSecurityNotice(kUser, ""));
        }
        if (tokensIssued() > issued) {
            expiresAt = time_.now() + kTokenLifetime;
            ++step;
            armed = false;
            ASSERT_TRUE(sim_->setSecurityNotice(kUser, ""));
        }
        if (step == 4 && !sideCalls) {
            // Router and channel calls between the relogins.
            sideCalls = true;
            ASSERT_NO_FATAL_FAILURE(routerCall());
            ASSERT_NO_FATAL_FAILURE(channelCall());
        }
    }
    ASSERT_GE(step, std::size(steps));
    // One successful relogin per expiry, and one failed attempt per fault: no
    // relogin ran that an expiry or a fault didn't call for.
    EXPECT_EQ(reloginAttempts(), tokensIssued() + faulted);
    EXPECT_LE(tokensIssued(), std::size_t(30 * kDay / kTokenLifetime) + 1);
    // The rotated pass token went back through the hand-off record: the main
    // application holds the one the service takes now.
    const Value record = WidgetSandbox::sharedDefaults()->objectForKey("passport");
    EXPECT_EQ(record.getString("passToken"), sim_->passToken(kUser));
    EXPECT_EQ(appearance(), 5u);

    // The service refuses the session: logged out once, with the reason.
    ASSERT_TRUE(sim_->setPassTokenRevoked(kUser, true));
    ASSERT_TRUE(sim_->expireServiceTokens(kUser));
    int logouts = 0;
    auto observer = platform::NotificationCenter::defaultCenter().addObserver(
        this, QZPassportManager::kNotificationForceLogout, nullptr, nullptr,
        [&](const platform::Notification&) { ++logouts; });
    EXPECT_EQ(appearance(), 0u);
    EXPECT_EQ(appearance(), 0u);
    platform::NotificationCenter::defaultCenter().removeObserver(observer);
    EXPECT_EQ(logouts, 1);
    ASSERT_TRUE(manager().currentAccount());  // each appearance loads one, from the empty record
    EXPECT_EQ(manager().currentAccount()->state(), QZAccount::StateInvalid);
    EXPECT_EQ(WidgetSandbox::sharedDefaults()->objectForKey("passport"), Value::dictionary());
    const auto lines = logs.all();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("refused the session (KNPassportErrorDomain 70016)") != std::string::npos;
    }));

    // The main application signs in again; the widget follows.
    ASSERT_TRUE(sim_->setPassTokenRevoked(kUser, false));
    auto issued = sim_->issueServiceToken(kUser, "korvanio");
    ASSERT_TRUE(issued);
    Value fresh = record;
    fresh.set("passToken", *sim_->passToken(kUser));
    fresh.set("serviceToken", issued->serviceToken);
    fresh.set("sSecurity", issued->ssecurity);
    ASSERT_TRUE(WidgetSandbox::sharedDefaults()->setObject(fresh, "passport").ok());
    EXPECT_EQ(appearance(), 5u);
    EXPECT_EQ(manager().currentAccount()->state(), QZAccount::StateValid);

    // No secret went out in the clear, nor into the log.
    for (const auto& entry : sim_->requests("channel", "")) {
        EXPECT_TRUE(entry.value("clearCookies", Json::array()).empty()) << entry.dump();
    }
    EXPECT_FALSE(sim_->requests("channel", "").empty());
    std::vector<std::string> secrets{*sim_->passToken(kUser), *sim_->passToken("1000002"), issued->serviceToken,
                                     issued->ssecurity};
    for (const auto& line : lines) {
        for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    // Threads and descriptors stay bounded over the month.
    EXPECT_LE(entriesIn("/proc/self/task"), threads + 4);
    EXPECT_LE(entriesIn("/proc/self/fd"), descriptors + 16);
}

}  // namespace
