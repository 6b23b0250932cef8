/*
 * Follows a crash record from the signal that writes it, through the store on disk, to the form
 * posted to a simulated stats server. The fixture gives each test its own context of shared
 * objects, fake device and network facts and the app identifiers; a test that needs the server
 * starts it itself, after any death test has forked. Uploads run on the task queue of the shared
 * upload object, so a test triggers one, drains the queue with finishUploads() and only then looks
 * at the store, the server's request log or a recording delegate. A record is expected to stay
 * through failed posts and to go once the server accepts it through the controller.
 */
#include <sys/mman.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "cloud-sim/Simulator.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashMessage.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashReportStore.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashReportUpload.h"
#include "diagnostics/ZoAnalyticsSDK/ZoANetworkUtils.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCrashController.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCrashReporter.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSettings.h"
#include "platform/Context.h"
#include "platform/Crypto.h"
#include "platform/DeviceFacts.h"
#include "platform/DispatchQueue.h"
#include "platform/Encoding.h"
#include "platform/NetworkFacts.h"
#include "platform/TlsSettings.h"
#include "testing/Sandbox.h"

using platform::Value;
using Json = cloudsim::Json;

namespace {

constexpr const char* kAppID = "2882303761517";
constexpr const char* kAppKey = "5571751741517";
constexpr const char* kStatsHost = "stats.test";

// The page is mapped with no access rights, so the write below faults at an address that does
// exist. volatile keeps the compiler from dropping a store nobody reads, and noinline keeps this
// function as a frame of its own.
__attribute__((noinline)) void crashBySegv() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

// A child about to crash leaves no core file behind.
void withoutCoreFile() {
    const rlimit none{0, 0};
    // The limit belongs to the calling process, so this has to run inside the death test's child.
    // It lowers the hard limit as well, which an unprivileged process can't raise again.
    setrlimit(RLIMIT_CORE, &none);
}

// Callbacks may arrive on another thread than the test's, so both lists change under the mutex.
// They grow together: the same index in each stands for the same call.
class RecordingDelegate : public ZoACrashReportUploadDelegate {
public:
    void crashReportDidFinish(ZoACrashReportUpload* upload, std::int32_t state) override {
        std::lock_guard lock(mutex);
        uploads.push_back(upload);
        results.push_back(state);
    }
    // Hands out a copy made under the lock, so the caller can compare it without holding the
    // mutex.
    std::vector<std::int32_t> seen() {
        std::lock_guard lock(mutex);
        return results;
    }

    std::mutex mutex;
    std::vector<ZoACrashReportUpload*> uploads;
    std::vector<std::int32_t> results;
};

// MD5 has 16 bytes, so the result is 32 upper-case hex digits, the shape of the digest in
// crash_exception_desc.
std::string md5Upper(const std::string& text) {
    return platform::hexEncode(platform::md5(text), platform::HexCase::Upper);
}

class CrashUploadTest : public ombrik::test::SandboxTest {
protected:
    // The shared objects of this test alone.
    std::unique_ptr<platform::CurrentContext> context_;
    // The old context is destroyed before the new one is built. A plain assignment would build the
    // new one first, and the two would overlap.
    void freshContext() {
        context_.reset();
        context_ = std::make_unique<platform::CurrentContext>();
    }
    void SetUp() override {
        // The fast style forks without starting the test binary again, so the child carries on
        // with the sandbox and shared objects that were set up here.
        GTEST_FLAG_SET(death_test_style, "fast");
        sandbox().setInfo("ZoSDKAppID", kAppID);
        sandbox().setInfo("ZoSDKAppKey", kAppKey);
        device_ = std::make_shared<platform::FakeDeviceFacts>();
        network_ = std::make_shared<platform::FakeNetworkFacts>();
        // The fakes are installed before the context is made, so whatever is built in it finds
        // them from the start.
        platform::DeviceFacts::setShared(device_);
        platform::NetworkFacts::setShared(network_);
        freshContext();
    }

    void TearDown() override {
        // Let a post still under way end before the server goes.
        upload().getTaskQueue()->sync([] {});
        // The order matters: the queue is empty by now, the transport is dropped before its server
        // stops, and context_ goes only after the last use of the shared upload object.
        upload().setNetworkUtils(nullptr);
        // Null in a test that never calls startServer(), such as FormOfARecord.
        if (sim_) sim_->stop();
        platform::TlsSettings::shared()->reset();
        context_.reset();
        platform::DeviceFacts::setShared(nullptr);
        platform::NetworkFacts::setShared(nullptr);
    }

    // Started after any child process has been forked, so that the children
    // of death tests don't inherit the server's threads.
    void startServer(const std::string& appKey = kAppKey) {
        cloudsim::Options options;
        cloudsim::Scenario scenario;
        scenario.analytics.appId = kAppID;
        scenario.analytics.appKey = appKey;
        options.scenario = scenario;
        options.threads = 4;
        std::string error;
        sim_ = cloudsim::Simulator::start(std::move(options), &error);
        ASSERT_TRUE(sim_) << error;
        const std::string caFile = sandbox().root() + "/stats-ca.pem";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to the TLS settings.
        std::ofstream(caFile) << sim_->caCertPem();
        platform::TlsSettings::shared()->setCaFile(caFile);
        // The URL keeps the test host name while the connection goes to the loopback interface.
        platform::TlsSettings::shared()->mapHost(kStatsHost, "127.0.0.1");
        upload().setNetworkUtils(
            std::make_shared<ZoANetworkUtils>("https://" + sim_->authority(kStatsHost), 2.0));
    }

    // Looked up on each call and not kept, since freshContext() replaces the shared objects in the
    // middle of a test.
    static ZoACrashReportUpload& upload() { return *ZoACrashReportUpload::shareSingletion(); }
    // Waits until every upload queued so far has ended.
    static void finishUploads() { upload().getTaskQueue()->sync([] {}); }

    static std::shared_ptr<ZoACrashReportStore> store() { return ZoACrashReportStore::shareSingletion(); }

    // Counts just the posts the simulator marked "ok". A test that wants the number of attempts,
    // failed ones included, reads sim_->requests() directly.
    Json crashForms() const {
        Json forms = Json::array();
        for (const auto& entry : sim_->requests("stats", "/zocrash")) {
            if (entry["outcome"] == "ok") forms.push_back(entry["form"]);
        }
        return forms;
    }

    // Puts a record in the store without a crash, replacing the one before. The type is free text
    // that comes back as crash_exception_type, so a test can use it as a label to tell which
    // record was sent.
    static void writeRecord(const std::string& type) {
        auto state = std::make_shared<ZoACMState>();
        state->setNAppRunTime(1'700'000'000);
        state->setNCrashTime(1'700'000'123);
        write_crash_file(std::make_shared<ZoACrashMessage>(
            state, std::make_shared<ZoACMAppInfo>(),
            std::make_shared<ZoACMException>(type, "NULL", std::vector<std::string>{"frame"})));
    }

    std::shared_ptr<platform::FakeDeviceFacts> device_;
    std::shared_ptr<platform::FakeNetworkFacts> network_;
    std::unique_ptr<cloudsim::Simulator> sim_;
};

}  // namespace

TEST_F(CrashUploadTest, NextStartUploadsTheRecordOfTheCrashAndDeletesIt) {
    // The statement runs in a forked child, whose memory is lost with it: the parent learns of the
    // crash only through the record file in the sandbox.
    EXPECT_EXIT(
        {
            withoutCoreFile();
            ZoStatCrashReporter::enabledCrashReportWithMode(2);
            crashBySegv();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    ASSERT_TRUE(ZoStatCrashReporter::hasPendingCrashReport());
    // Read before the upload deletes the file, because the expected times, digest and call stack
    // below are worked out from it.
    const auto pending = store()->getCrashMessage();
    ASSERT_NE(pending, nullptr);

    // The next start switches the capture on with an upload at once.
    startServer();
    ZoStatCrashReporter::enabledCrashReportWithMode(ZoStatCrashReporter::kModeUploadNow);
    finishUploads();

    EXPECT_FALSE(ZoStatCrashReporter::hasPendingCrashReport());
    const Json forms = crashForms();
    ASSERT_EQ(forms.size(), 1u) << sim_->requests().dump(2);
    const Json& form = forms[0];
    const std::string report = pending->getCrashInfomation();
    EXPECT_EQ(form["app_id"], kAppID);
    EXPECT_EQ(form["app_key"], "(set)");  // sent, and not kept by the server
    EXPECT_EQ(form["device_uuid"], ZoStatCoreParam::getDeviceID());
    EXPECT_EQ(form["device_os"], "ios9.3.2");
    EXPECT_EQ(form["device_model"], "x86_64");
    EXPECT_EQ(form["app_version"], "100");
    EXPECT_FALSE(form.contains("app_channel"));
    EXPECT_EQ(form["app_start_time"], ZoACrashReportUpload::millisecondText(pending->getLuanchTime()));
    EXPECT_EQ(form["app_crash_time"], ZoACrashReportUpload::millisecondText(pending->getCrashTime()));
    EXPECT_EQ(form["crash_exception_type"], "signal:11 -->segmentation violation");
    EXPECT_EQ(form["crash_exception_desc"], "NULL " + md5Upper(report));
    // Checks the shape apart from md5Upper(), so that a change in that helper's letter case or
    // length can't pass unnoticed.
    EXPECT_TRUE(std::regex_match(form["crash_exception_desc"].get<std::string>(), std::regex("NULL [0-9A-F]{32}")));
    EXPECT_EQ(form["crash_callstack"], report);
    // The eleven fields checked above are the whole form; one added to the upload without an
    // expectation here fails the test.
    EXPECT_EQ(form.size(), 11u);
}

// Each case stores a fresh record, arranges one kind of failure and posts twice: once through the
// controller, to see that the record stays, and once with a delegate, to see the result code.
TEST_F(CrashUploadTest, FailedUploadsKeepTheRecordForTheNextOccasion) {
    startServer();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::int32_t result;
    };
    const Case cases[] = {
        {"an HTML error page",
         [&] { sim_->addFault(Json{{"service", "stats"}, {"path", "/zocrash"}, {"status", 500}, {"body", "<html>down</html>"}}, nullptr); },
         ZoANetworkUtils::kResultBadReply},
        {"a refusal", [&] { sim_->addFault(Json{{"service", "stats"}, {"path", "/zocrash"}, {"body", R"({"status":"error"})"}, {"status", 200}}, nullptr); },
         ZoANetworkUtils::kResultRefused},
        {"no internet route", [&] { network_->internetStatusValue = platform::NetworkFacts::ReachabilityStatus::NotReachable; },
         ZoANetworkUtils::kResultNoRoute},
    };
    auto delegate = std::make_shared<RecordingDelegate>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the case before: a fault or a missing route left in place would decide the result
        // of the next one.
        sim_->clearFaults();
        network_->internetStatusValue = platform::NetworkFacts::ReachabilityStatus::ViaWiFi;
        writeRecord(c.what);
        c.arrange();

        // Through the controller: the record stays.
        ZoStatCrashReporter::triggerUploadCrashReport();
        finishUploads();
        EXPECT_TRUE(ZoStatCrashReporter::hasPendingCrashReport());

        // The same post, heard by a delegate of our own.
        upload().sendCrashReport(store()->getCrashMessage(), delegate);
        finishUploads();
        ASSERT_FALSE(delegate->seen().empty());
        // The delegate is shared by all the cases, so only its last result belongs to this one.
        EXPECT_EQ(delegate->seen().back(), c.result);
        EXPECT_EQ(delegate->uploads.back(), &upload());
        EXPECT_TRUE(store()->hasCrashFile());
    }

    // Once the server takes it, the record goes.
    sim_->clearFaults();
    network_->internetStatusValue = platform::NetworkFacts::ReachabilityStatus::ViaWiFi;
    ZoStatCrashReporter::triggerUploadCrashReport();
    finishUploads();
    EXPECT_FALSE(ZoStatCrashReporter::hasPendingCrashReport());
    ASSERT_FALSE(crashForms().empty());
    // The label of the last case, since each writeRecord() replaced the record before it.
    EXPECT_EQ(crashForms().back()["crash_exception_type"], "no internet route");
}

TEST_F(CrashUploadTest, AServerThatCannotBeReachedIsTriedThreeTimes) {
    startServer();
    writeRecord("unreachable");
    auto delegate = std::make_shared<RecordingDelegate>();
    // Connections closed before any reply, then a server that is gone.
    sim_->addFault(Json{{"service", "stats"}, {"path", "/zocrash"}, {"drop", "before"}}, nullptr);
    upload().sendCrashReport(store()->getCrashMessage(), delegate);
    finishUploads();
    // One sendCrashReport() call, three requests: a dropped connection is logged by the simulator
    // as a request although it got no reply.
    EXPECT_EQ(sim_->requests("stats", "/zocrash").size(), 3u);
    sim_->stop();
    upload().sendCrashReport(store()->getCrashMessage(), delegate);
    finishUploads();
    // The delegate hears one result per sendCrashReport() call, not one per attempt, so two calls
    // give two entries.
    EXPECT_EQ(delegate->seen(), (std::vector<std::int32_t>{ZoANetworkUtils::kResultUnreachable,
                                                           ZoANetworkUtils::kResultUnreachable}));
    EXPECT_TRUE(store()->hasCrashFile());
}

TEST_F(CrashUploadTest, WhenRecordsAreUploaded) {
    startServer();
    // Mode 1 uploads nothing when it is switched on; the record waits for a
    // commit of the analytics kit.
    writeRecord("pending");
    ZoStatCrashReporter::enabledCrashReportWithMode(ZoStatCrashReporter::kModeSyncUpload);
    finishUploads();
    EXPECT_TRUE(ZoStatCrashController::shareSingletion()->isSyncUpload());
    EXPECT_TRUE(ZoStatCrashReporter::hasPendingCrashReport());
    EXPECT_TRUE(crashForms().empty());

    // Other modes neither upload nor turn synchronous upload on.
    freshContext();
    // 7 is neither of the two named modes used in this test. The record written above is still in
    // the store, so there would be something to upload.
    ZoStatCrashReporter::enabledCrashReportWithMode(7);
    finishUploads();
    // The new context dropped the flag that mode 1 had set, so a true here could only come from
    // mode 7.
    EXPECT_FALSE(ZoStatCrashController::shareSingletion()->isSyncUpload());
    EXPECT_TRUE(crashForms().empty());

    // A record that does not read back is neither uploaded nor deleted.
    std::ofstream(store()->getPath(), std::ios::trunc) << "not a record";
    // Both ways of starting an upload are tried against the unreadable record: the explicit
    // trigger and the mode that uploads at once.
    ZoStatCrashReporter::triggerUploadCrashReport();
    ZoStatCrashReporter::enabledCrashReportWithMode(ZoStatCrashReporter::kModeUploadNow);
    finishUploads();
    EXPECT_TRUE(ZoStatCrashReporter::hasPendingCrashReport());
    EXPECT_TRUE(crashForms().empty());
    // Looks at the unfiltered log, since crashForms() would hide a post that was made and then
    // refused.
    EXPECT_EQ(sim_->requests().size(), 0u);

    // Nothing pending, nothing sent.
    store()->deleteCrashFile();
    ZoStatCrashReporter::triggerUploadCrashReport();
    upload().sendCrashReport(nullptr, std::make_shared<RecordingDelegate>());
    finishUploads();
    EXPECT_EQ(sim_->requests().size(), 0u);
}

TEST_F(CrashUploadTest, FormOfARecord) {
    // Neither state nor app information, an empty type and no reason: each field has to fall back
    // to its default text.
    ZoACrashMessage message(nullptr, nullptr, std::make_shared<ZoACMException>("", std::nullopt));
    Value form = ZoACrashReportUpload::crashReportForm(message, "");
    // No device identifier, no channel: both left out.
    EXPECT_FALSE(form.contains("device_uuid"));
    EXPECT_FALSE(form.contains("app_channel"));
    EXPECT_EQ(form.getString("app_start_time"), "0");
    EXPECT_EQ(form.getString("app_crash_time"), "0");
    EXPECT_EQ(form.getString("crash_exception_type"), "NULL");
    // The empty type becomes "NULL" in its own form field, yet stays empty after EXCEPTION_TYPE in
    // the report, and the digest is taken over that report text.
    EXPECT_EQ(form.getString("crash_exception_desc"), "NULL " + md5Upper("(null)\nEXCEPTION_TYPE: \nEXCEPTION_CODES:(null) \nCALL_STACK:(null) \n(null)"));
    EXPECT_EQ(form.getString("app_id"), kAppID);
    EXPECT_EQ(form.getString("app_key"), kAppKey);
    for (const auto& [key, value] : *form.asDictionary()) EXPECT_TRUE(value.isString()) << key;

    ZoStatCoreParam::setChannel("store");
    form = ZoACrashReportUpload::crashReportForm(message, "abc");
    // Reset as soon as the form is built, so that the channel doesn't reach later tests.
    ZoStatCoreParam::setChannel(std::nullopt);
    EXPECT_EQ(form.getString("app_channel"), "store");
    EXPECT_EQ(form.getString("device_uuid"), "abc");

    struct Case {
        double seconds;
        const char* text;
    };
    // Seconds times 1000, written without a fraction: 1700000000.5 gives "1700000000500". A
    // negative time keeps its sign.
    const Case cases[] = {{0, "0"}, {1'700'000'000, "1700000000000"}, {1'700'000'000.5, "1700000000500"}, {-1, "-1000"}};
    for (const auto& c : cases) EXPECT_EQ(ZoACrashReportUpload::millisecondText(c.seconds), c.text);
}

TEST_F(CrashUploadTest, TheLastDelegateGivenHearsTheResult) {
    startServer();
    writeRecord("twice");
    const auto message = store()->getCrashMessage();
    ASSERT_NE(message, nullptr);
    // One serial queue, labelled with the setting's default.
    EXPECT_EQ(upload().getTaskQueue(), upload().getTaskQueue());
    EXPECT_EQ(upload().getTaskQueue()->label(), ZoStatSettings::kDefaultCrashReportQueue);
    auto first = std::make_shared<RecordingDelegate>();
    auto second = std::make_shared<RecordingDelegate>();
    // Hold the queue so that both requests are made before either post.
    std::mutex gate;
    // Locked before the block below is queued. That block then waits for the gate, and the two
    // posts wait behind it on the serial queue.
    std::unique_lock hold(gate);
    upload().getTaskQueue()->async([&gate] { std::lock_guard wait(gate); });
    upload().sendCrashReport(message, first);
    upload().sendCrashReport(message, second);
    // Has to come before finishUploads(), which would otherwise wait forever behind the held
    // block.
    hold.unlock();
    finishUploads();
    // The upload object keeps a single delegate. The second call replaced it before either post
    // ran, so both results go to the second delegate.
    EXPECT_TRUE(first->seen().empty());
    EXPECT_EQ(second->seen(), (std::vector<std::int32_t>{0, 0}));
    // Each task carries its record: the same record went out twice.
    EXPECT_EQ(crashForms().size(), 2u);

    // A delegate that is gone hears nothing, and nothing breaks.
    second.reset();
    // The empty pointer takes the place of the delegate kept so far; the post is still made, as
    // the third form shows.
    upload().sendCrashReport(message, std::weak_ptr<ZoACrashReportUploadDelegate>());
    finishUploads();
    EXPECT_EQ(crashForms().size(), 3u);
}
