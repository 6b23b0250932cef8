// A loopback cloud for the engine's tests: the simulator with two accounts
// ("1000001" in region "sg", "1000002" in "cn"), its authority trusted and
// its host names mapped to 127.0.0.1, and the widget's hand-off written for
// one of them and loaded as the current account.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account/KNPassportRequestMemoryHolder.h"
#include "account/RYPassportSettings.h"
#include "cloud-sim/Handoff.h"
#include "cloud-sim/Simulator.h"
#include "cloud/QZAccount.h"
#include "cloud/QZBaseRequest.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZPassportManager.h"
#include "core/QZCoreContext.h"
#include "platform/CookieStore.h"
#include "platform/DeviceFacts.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/TlsSettings.h"
#include "platform/UserDefaults.h"
#include "testing/Sandbox.h"

namespace cloud_test {

using Json = cloudsim::Json;

inline const cloudsim::PemPair& simulatorAuthority() {
    static const cloudsim::PemPair pem = [] {
        std::string error;
        auto ca = cloudsim::CertificateAuthority::create("engine tests", &error);
        if (!ca) throw std::runtime_error(error);
        return ca->pem();
    }();
    return pem;
}

inline cloudsim::Scenario twoAccountScenario() {
    cloudsim::Scenario scenario;
    cloudsim::AccountSpec sg;
    sg.userId = "1000001";
    sg.passToken = "V1:pass-token-1000001";
    sg.serviceToken = "service-token-1000001";
    sg.ssecurity = "4F6idl71Y5k7pkge3QfitQ==";
    sg.country = "sg";
    sg.deviceId = "4A1D5E8B2C7F9031";
    sg.nickname = "Sg";
    cloudsim::AccountSpec cn;
    cn.userId = "1000002";
    cn.passToken = "V1:pass-token-1000002";
    cn.serviceToken = "service-token-1000002";
    cn.ssecurity = "q3Jd0Ldw1N2Hx8aXg9rL1A==";
    cn.country = "cn";
    cn.deviceId = "7C2E9A4B1D6F0853";
    cn.nickname = "Cn";
    scenario.accounts = {sg, cn};
    return scenario;
}

// A request for any API path with given parameters.
class PathRequest : public QZBaseRequest {
public:
    PathRequest(std::string api, platform::Value json) : api_(std::move(api)), json_(std::move(json)) {}
    std::optional<std::string> api() const override { return api_; }
    platform::Value jsonObject() const override { return json_; }

private:
    std::string api_;
    platform::Value json_;
};

inline std::shared_ptr<QZBaseRequest> profileRequest(const std::string& userId) {
    platform::Value json;
    json.set("id", userId);
    return std::make_shared<PathRequest>("/home/profile", json);
}

// What one send delivered.
struct Outcome {
    bool done = false;
    bool succeeded = false;
    bool onMainThread = false;
    QZSafeDictionary reply;
    platform::Error error;
};

class CloudSimTest : public ombrik::test::SandboxTest {
protected:
    void SetUp() override {
        facts_ = std::make_shared<platform::FakeDeviceFacts>();
        facts_->systemVersionValue = "9.3.2";
        facts_->machineValue = "x86_64";
        platform::DeviceFacts::setShared(facts_);
        platform::CookieStore::shared()->deleteAllCookies();
        // Every test runs on a core context of its own.
        context_ = std::make_unique<QZCoreContext>();
        installed_ = std::make_unique<QZCoreContext::Scope>(*context_);

        cloudsim::Options options;
        options.scenario = scenario();
        options.ca = simulatorAuthority();
        options.threads = 4;
        std::string error;
        sim_ = cloudsim::Simulator::start(std::move(options), &error);
        ASSERT_TRUE(sim_) << error;
        caFile_ = sandbox().root() + "/sim-ca.pem";
        std::ofstream(caFile_) << sim_->caCertPem();
        auto& tls = *platform::TlsSettings::shared();
        tls.setCaFile(caFile_);
        for (const auto& host : sim_->hostNames()) tls.mapHost(host, "127.0.0.1");
    }

    void TearDown() override {
        drain();
        // The test's context goes with its engine, whose clients close the
        // connections that the simulator would wait on.
        installed_.reset();
        context_.reset();
        if (sim_) sim_->stop();
        platform::TlsSettings::shared()->reset();
        RYPassportSettings::setCurrent(nullptr);
        platform::CookieStore::shared()->deleteAllCookies();
        platform::DeviceFacts::setShared(nullptr);
    }

    // Replaces the test's core context with a new one (for tables whose rows
    // each start from fresh shared objects).
    void freshContext() {
        installed_.reset();
        context_ = std::make_unique<QZCoreContext>();
        installed_ = std::make_unique<QZCoreContext::Scope>(*context_);
    }

    virtual cloudsim::Scenario scenario() const { return twoAccountScenario(); }

    // Writes the hand-off of an account and the bundle settings that point at
    // the simulator, then loads it as the widget does.
    void handOff(const std::string& userId) {
        cloudsim::HandoffOptions options;
        options.root = sandbox().root();
        options.userId = userId;
        options.port = sim_->port();
        options.caCertFile = caFile_;
        options.groupIdentifier = ombrik::test::Sandbox::kGroupIdentifier;
        options.bundlePath = sandbox().root() + "/handoff-bundle";
        std::string error;
        auto written = cloudsim::writeHandoff(scenario(), options, &error);
        ASSERT_TRUE(written) << error;
        std::ifstream in(written->bundleSettingsFile);
        std::stringstream text;
        text << in.rdbuf();
        const Json settings = Json::parse(text.str());
        for (const auto& [key, value] : settings.items()) {
            if (value.is_string()) sandbox().setInfo(key, platform::Value(value.get<std::string>()));
        }
        // The account kit reads its settings again, now pointing at this simulator.
        RYPassportSettings::setCurrent(nullptr);
        QZPassportManager::sharedSingleton()->loadWidgetAccount();
    }

    static std::shared_ptr<platform::UserDefaults> group() {
        return platform::UserDefaults::withSuiteName(ombrik::test::Sandbox::kGroupIdentifier);
    }

    // Sends through the shared engine and records the outcome.
    static std::shared_ptr<Outcome> send(const std::shared_ptr<QZBaseRequest>& request,
                                         const std::function<void(QZNetworkEngine&, const std::shared_ptr<QZBaseRequest>&,
                                                                  QZNetworkEngine::Success, QZNetworkEngine::Failure)>&
                                             road = {}) {
        auto outcome = std::make_shared<Outcome>();
        QZNetworkEngine::Success success = [outcome](const QZSafeDictionary& reply) {
            outcome->done = true;
            outcome->succeeded = true;
            outcome->onMainThread = platform::RunLoop::isMainThread();
            outcome->reply = reply;
        };
        QZNetworkEngine::Failure failure = [outcome](const platform::Error& error) {
            outcome->done = true;
            outcome->onMainThread = platform::RunLoop::isMainThread();
            outcome->error = error;
        };
        auto& engine = *QZNetworkEngine::sharedInstance();
        if (road) road(engine, request, std::move(success), std::move(failure));
        else engine.sendRequest(request, std::move(success), std::move(failure));
        return outcome;
    }

    // Runs the main loop until `done` or 10 s of real time.
    static bool runUntil(const std::function<bool()>& done) {
        return platform::RunLoop::main()->runUntil(done, 10.0);
    }
    static bool waitFor(const std::shared_ptr<Outcome>& outcome) {
        return runUntil([&] { return outcome->done; });
    }

    // Lets every request handed to the engine end.
    void drain() {
        for (const auto& queue : {network_tavo_queue(), network_router_queue(), network_common_queue()}) {
            queue->sync([] {});
        }
        auto& engine = *QZNetworkEngine::sharedInstance();
        // A client stops counting a transfer once it has ended on the I/O
        // thread, before its reply is decoded and its callback queued; the
        // process's count holds it until that callback has run.
        runUntil([&] {
            return engine.tavoManager()->runningTaskCount() == 0 && engine.commonManager()->runningTaskCount() == 0 &&
                   platform::HttpClient::processRunningTaskCount() == 0 &&
                   KNPassportRequestMemoryHolder::sharedRequestSet().empty();
        });
        platform::RunLoop::main()->runUntilIdle();
    }

    Json requests(const std::string& service, const std::string& path) const { return sim_->requests(service, path); }

    std::unique_ptr<QZCoreContext> context_;
    std::unique_ptr<QZCoreContext::Scope> installed_;
    std::unique_ptr<cloudsim::Simulator> sim_;
    std::string caFile_;
    std::shared_ptr<platform::FakeDeviceFacts> facts_;
};

}  // namespace cloud_test
