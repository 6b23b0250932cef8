/*
 * Runs account tests against a scripted HTTPS server on loopback and records what the client tells
 * its session delegate. SetUp starts the server first and then points the shared TLS and passport
 * settings at it; the URL helpers read the server's port, so they work only between SetUp and
 * TearDown. TearDown lets connections finish before it stops the server and drops those settings.
 * The recording delegate may be called on one thread and read on another, so a mutex guards its
 * event list and a condition variable wakes the waiting test.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/KNPassport.h"
#include "account/KNPassportRequestMemoryHolder.h"
#include "account/RYPassportSettings.h"
#include "account/RYSessionDelegate.h"
#include "account/tests/AccountTestSupport.h"
#include "platform/Crypto.h"
#include "platform/DispatchQueue.h"
#include "platform/Encoding.h"
#include "platform/TlsSettings.h"
#include "testing/LoopbackHttpServer.h"

namespace account_test {

// Both hosts lie under kCookieDomain, so a cookie set for that domain matches requests to either
// of them.
inline constexpr const char* kAccountHost = "account.ombrik.test";
inline constexpr const char* kServiceHost = "api.ombrik.test";
inline constexpr const char* kCookieDomain = ".ombrik.test";

// Base64 of the SHA-1 of a text, computed with the platform's primitives
// (not with the kit's signature routine).
inline std::string sha1Base64(const std::string& text) {
    // A SHA-1 digest has 20 bytes, so the result is 28 characters long and ends in one "=".
    auto digest = platform::sha1(std::string_view(text));
    return platform::base64Encode(platform::ByteView(digest.data(), digest.size()));
}

// Waits (real time) until every account connection has finished.
inline bool waitForIdleConnections(double seconds = 5) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Both sets must be found empty in the same pass. This test comes before the deadline check,
    // so an idle kit gives true at once, even with seconds at 0.
    while (!KNPassportRequestMemoryHolder::sharedRequestSet().empty() ||
           !KNPassportRequestMemoryHolder::sharedCARequestSet().empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Every test gets a loopback HTTPS server that answers for the account host
// and a service host under one parent domain, the kit's settings pointed at
// it, and the client trusting its throw-away CA.
class AccountServiceTest : public AccountKitTest {
protected:
    void SetUp() override {
        // The base replaces the current context, so the shared settings are changed only after it
        // has run.
        AccountKitTest::SetUp();
        ombrik::test::ScriptedHttpServer::Options options;
        options.hostNames = {kAccountHost, kServiceHost, "localhost"};
        options.threads = 8;
        server_ = std::make_unique<ombrik::test::LoopbackHttpsServer>(options);
        server_->configure(*platform::TlsSettings::shared());
        auto settings = std::make_shared<RYPassportSettings>();
        // accountBase() reads the port from server_, so the server has to exist by now.
        settings->accountBaseURL = accountBase();
        settings->accountCookieDomain = kCookieDomain;
        RYPassportSettings::setCurrent(settings);
    }

    void TearDown() override {
        // Waiting comes before stop() so that a request under way can still be answered. EXPECT
        // does not return, so the clean-up below runs even when the wait times out.
        EXPECT_TRUE(waitForIdleConnections());
        server_->stop();
        server_.reset();
        platform::TlsSettings::shared()->reset();
        RYPassportSettings::setCurrent(nullptr);
        AccountKitTest::TearDown();
    }

public:
    ombrik::test::ScriptedHttpServer& server() const { return *server_; }
    std::string accountBase() const { return "https://" + std::string(kAccountHost) + ":" + std::to_string(server_->port()); }
    std::string accountUrl(const std::string& path) const { return accountBase() + path; }
    std::string serviceUrl(const std::string& path) const {
        return "https://" + std::string(kServiceHost) + ":" + std::to_string(server_->port()) + path;
    }

    // The recorded requests to a path.
    std::vector<ombrik::test::RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<ombrik::test::RecordedRequest> found;
        for (auto& r : server_->requests()) {
            // The match is exact: a request to "/a/b" is not found under "/a". Matches keep the
            // server's order, and none gives an empty vector.
            if (r.path == path) found.push_back(r);
        }
        return found;
    }

private:
    std::unique_ptr<ombrik::test::ScriptedHttpServer> server_;
};

// Records the session-delegate messages it receives and where they ran.
class RecordingSessionDelegate : public RYSessionDelegate {
public:
    struct Event {
        std::string kind;  // "login", "failed", "invalid", "ticket", "webview"
        std::optional<platform::Error> error;
        bool onExpectedQueue = false;
    };

    // Without a queue, the main queue counts as the expected one.
    explicit RecordingSessionDelegate(std::shared_ptr<platform::DispatchQueue> expectedQueue = nullptr)
        : expectedQueue_(std::move(expectedQueue)) {}

    void passportDidLogin(const std::shared_ptr<KNPassport>&) override { record("login", std::nullopt); }
    void passportFailedWithError(const std::shared_ptr<KNPassport>&, const platform::Error& error) override {
        record("failed", error);
    }
    void passportPassSessionInvalidOrExpired(const std::shared_ptr<KNPassport>&,
                                             const platform::Error& error) override {
        record("invalid", error);
    }
    void passportDidSendPhoneTicket(const std::shared_ptr<KNPassport>&) override { record("ticket", std::nullopt); }
    void passportWillShowWebView() override { record("webview", std::nullopt); }

    // Waits (real time) for at least `count` messages.
    bool waitFor(std::size_t count, double seconds = 5) {
        // The predicate is tested before any sleep, so earlier messages count too: with two
        // already recorded, waitFor(2) returns true at once.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return events_.size() >= count; });
    }
    std::vector<Event> events() const {
        // The copy is made under the lock, so a test can walk it while further messages arrive.
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    void record(const char* kind, std::optional<platform::Error> error) {
        // This has to be asked on the delivering thread, before anything is handed over; asked
        // later by the test, it would describe the test's own thread.
        bool onQueue = expectedQueue_ ? expectedQueue_->isCurrent() : platform::DispatchQueue::main()->isCurrent();
        std::lock_guard lock(mutex_);
        events_.push_back({kind, std::move(error), onQueue});
        changed_.notify_all();
    }

    std::shared_ptr<platform::DispatchQueue> expectedQueue_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

}  // namespace account_test
