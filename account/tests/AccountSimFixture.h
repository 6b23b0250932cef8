// The account kit against the loopback simulator's account service: accounts
// with passwords, a captcha, a second step and a safe phone, the simulator's
// authority trusted and its host names mapped to 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "account/KNPassport.h"
#include "account/RYPassportSettings.h"
#include "account/tests/AccountServiceFixture.h"
#include "account/tests/AccountTestSupport.h"
#include "cloud-sim/Certificates.h"
#include "cloud-sim/Simulator.h"
#include "platform/DispatchQueue.h"
#include "platform/TlsSettings.h"

namespace account_test {

using SimJson = cloudsim::Json;

inline constexpr const char* kPassword = "correct horse battery";
inline constexpr const char* kPlainUser = "2000001";
inline constexpr const char* kCaptchaUser = "2000002";
inline constexpr const char* kTwoStepUser = "2000003";
inline constexpr const char* kPhoneUser = "2000004";
inline constexpr const char* kCaptchaAnswer = "7K3Q";
inline constexpr const char* kOtpCode = "482913";
inline constexpr const char* kPhoneTicket = "5521";
inline constexpr const char* kCloudSid = "korvanio";

// The authority is made once, on first use, and shared by every simulator in the process. If
// creation throws, the static stays uninitialised and the next call tries again.
inline const cloudsim::PemPair& accountSimAuthority() {
    static const cloudsim::PemPair pem = [] {
        std::string error;
        auto ca = cloudsim::CertificateAuthority::create("account tests", &error);
        if (!ca) throw std::runtime_error(error);
        return ca->pem();
    }();
    return pem;
}

// Gives each user one special trait, so that a test picks its login flow by picking the user id.
inline cloudsim::Scenario accountScenario() {
    auto account = [](const char* userId, const char* security) {
        cloudsim::AccountSpec spec;
        // The per-user values are built from the id, so a test can work them out: "2000001" gets
        // cUserId "cu-2000001" and serviceToken "svc-2000001".
        spec.userId = userId;
        spec.cUserId = std::string("cu-") + userId;
        spec.passToken = std::string("V1:pass-") + userId;
        spec.serviceToken = std::string("svc-") + userId;
        spec.ssecurity = security;
        spec.password = kPassword;
        return spec;
    };
    cloudsim::Scenario scenario;
    auto plain = account(kPlainUser, "4F6idl71Y5k7pkge3QfitQ==");
    plain.nickname = "Plain";
    // The entries cover two values of addressType, and the two of type 1 differ in flags (0 and
    // 2), so a test can tell them apart by more than their text.
    plain.addresses = SimJson::array({
        SimJson{{"address", "+86 130****0001"}, {"verified", 1}, {"addressType", 1}, {"flags", 0}},
        SimJson{{"address", "+86 130****0002"}, {"verified", 1}, {"addressType", 1}, {"flags", 2}},
        SimJson{{"address", "p***@example.com"}, {"verified", 1}, {"addressType", 2}, {"flags", 0}},
    });
    auto captcha = account(kCaptchaUser, "q3Jd0Ldw1N2Hx8aXg9rL1A==");
    captcha.captchaRequired = true;
    captcha.captchaCode = kCaptchaAnswer;
    auto twoStep = account(kTwoStepUser, "yVv1mA9s4Qe0Lr3Kx2Zt8w==");
    twoStep.otpCode = kOtpCode;
    auto phone = account(kPhoneUser, "Zm9vYmFyYmF6cXV4MTIzNA==");
    phone.phoneTicket = kPhoneTicket;
    scenario.accounts = {plain, captcha, twoStep, phone};
    return scenario;
}

// A test opens a session(), starts a flow on it, collects the delegate's messages with outcome()
// and can compare what the service received through requests().
class AccountSimTest : public AccountKitTest {
protected:
    void SetUp() override {
        AccountKitTest::SetUp();
        cloudsim::Options options;
        options.scenario = accountScenario();
        options.ca = accountSimAuthority();
        options.threads = 4;
        // The port in use is read back from channelPort() when caBaseURL is built below, so no
        // test relies on a fixed number.
        options.channelPort = 0;
        std::string error;
        sim_ = cloudsim::Simulator::start(std::move(options), &error);
        ASSERT_TRUE(sim_) << error;
        const std::string caFile = sandbox().root() + "/sim-ca.pem";
        // The stream is a temporary, closed at the end of this statement, so the certificate is
        // fully written before setCaFile gets the path.
        std::ofstream(caFile) << sim_->caCertPem();
        auto& tls = *platform::TlsSettings::shared();
        tls.setCaFile(caFile);
        for (const auto& host : sim_->hostNames()) tls.mapHost(host, "127.0.0.1");
        auto settings = std::make_shared<RYPassportSettings>();
        // Host names and ports come from the running simulator, so these settings can be filled in
        // only after it has started.
        settings->accountBaseURL = "https://" + sim_->authority(sim_->hosts().account);
        settings->accountCookieDomain = "." + sim_->hosts().account;
        settings->caBaseURL = "http://" + sim_->hosts().channel + ":" + std::to_string(sim_->channelPort());
        settings->caTokenHost = sim_->authority(sim_->hosts().channel);
        settings->userApiBaseURL = settings->accountBaseURL;
        settings->ssoCallbackSchemes = {"partnerapp"};
        settings->serviceTokenDomains = {sim_->hosts().token};
        RYPassportSettings::setCurrent(settings);
        // The same queue goes to the recorder here and to each passport in session(), so
        // onExpectedQueue is true only for messages delivered on it.
        queue_ = platform::DispatchQueue::serial("test.account.delegate");
        delegate_ = std::make_shared<RecordingSessionDelegate>(queue_);
    }

    void TearDown() override {
        // Connections finish first because they may still queue delegate messages; the sync below
        // then drains those before the simulator stops.
        EXPECT_TRUE(waitForIdleConnections(10));
        queue_->sync([] {});
        if (sim_) sim_->stop();
        platform::TlsSettings::shared()->reset();
        RYPassportSettings::setCurrent(nullptr);
        AccountKitTest::TearDown();
    }

    // A fresh session of the cloud service for a user, reporting on the test's queue.
    std::shared_ptr<KNPassport> session(const std::string& userId, const std::string& sid = kCloudSid) {
        // Sessions of one test share delegate_, and an event does not say which passport sent it,
        // so tests with several sessions must tell them apart by order or kind.
        auto p = KNPassport::initWithUserId(userId, sid, delegate_);
        p->setDelegateQueue(queue_);
        return p;
    }

    // Waits for the flow's messages and then checks that no further one follows.
    std::vector<RecordingSessionDelegate::Event> outcome(std::size_t count = 1) {
        // Events add up over the whole test: after outcome(1), a second flow with one message
        // needs outcome(2). The count is a lower bound, so the caller must check the size of the
        // list to notice an extra message.
        EXPECT_TRUE(delegate_->waitFor(count, 10));
        EXPECT_TRUE(waitForIdleConnections(10));
        // On a serial queue this empty block runs after all blocks queued before it, so a late
        // message is in the list before it is copied.
        queue_->sync([] {});
        return delegate_->events();
    }

    SimJson requests(const std::string& path) const { return sim_->requests("account", path); }

    std::unique_ptr<cloudsim::Simulator> sim_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<RecordingSessionDelegate> delegate_;
};

}  // namespace account_test
