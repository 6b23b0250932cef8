// Journeys of the push connection over hours of simulated time: the real
// connector against the push server's stream simulator with its faults on,
// asserting the outcome and that connections, threads, descriptors and memory
// stay bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "PushEndToEndFixture.h"
#include "ZoPushSDK/KNXmppStream.h"
#include "ZoPushSDK/ZoPushNetState.h"
#include "testing/ProcessCounts.h"

namespace {

using namespace pushkit_test;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using Resources = ombrik::test::ProcessCounts;

// Threads and descriptors may differ by a couple (a pool thread started, a
// resolver request in flight); a leak per connection would be dozens.
void expectBounded(const Resources& baseline, const Resources& end) {
    EXPECT_LE(end.threads, baseline.threads + 3) << "threads";
    EXPECT_LE(end.descriptors, baseline.descriptors + 3) << "descriptors";
    if (!kSanitized) EXPECT_LE(end.residentKiB, baseline.residentKiB + 16 * 1024) << "resident memory";
}

class PushConnectionJourney : public PushConnectionEndToEnd {
  protected:
    // The kit reads the network on its own threads: a fresh set of facts is
    // swapped in (under the platform's lock) rather than one changed in place.
    void setNetwork(platform::NetworkFacts::ReachabilityStatus status) {
        auto facts = std::make_shared<platform::FakeNetworkFacts>();
        facts->internetStatusValue = status;
        network_ = facts;
        platform::NetworkFacts::setShared(facts);
        ZoPushNetState::sharedSingleton()->get()->checkForChange();
    }
    bool isOnline() { return connector()->state() == WBXmppConnector::kOnline; }

    // Every connection carried exactly one bind (the user token once), and at
    // most one registration (the application token).
    void expectOneTokenPerConnection() {
        std::map<std::size_t, int> binds;
        for (const auto& bind : stream_->binds()) ++binds[bind.connection];
        EXPECT_EQ(binds.size(), stream_->connectionCount());
        for (const auto& [connection, count] : binds) EXPECT_EQ(count, 1) << "connection " << connection;
        std::map<std::size_t, int> registrations;
        const auto actions = stream_->clientActions();
        const auto connections = stream_->clientActionConnections();
        for (std::size_t i = 0; i < actions.size(); ++i)
            if (actions[i].action == 1) ++registrations[connections[i]];
        for (const auto& [connection, count] : registrations) EXPECT_EQ(count, 1) << "connection " << connection;
    }
    // Each push the server sent reached the application once.
    void expectDeliveredOnce(std::size_t sent) {
        std::set<std::string> ids;
        std::size_t delivered = 0;
        for (const auto& call : delegate_->calls) {
            if (call.kind != "push") continue;
            ++delivered;
            ids.insert(call.data.getString("_id_").value_or(""));
        }
        EXPECT_EQ(delivered, sent);
        EXPECT_EQ(ids.size(), sent);
    }
};

TEST_F(PushConnectionJourney, ServerDroppingEveryConnectionAfterTheBindForSixHoursThenBehaving) {
    auto script = stream_->script();
    script.afterBind = pushsim::StreamScript::AfterBind::Close;
    stream_->setScript(script);
    controller_->enableConnect();
    controller_->checkOrStartXMPP();
    ASSERT_TRUE(connector());

    const double begin = time_.now();
    std::vector<double> attempts;  // when each connection was made, from the start
    Resources baseline;
    for (;;) {
        const double next = waitForRest();
        ASSERT_TRUE(resting());
        while (attempts.size() < stream_->connectionCount()) attempts.push_back(time_.now() - begin);
        if (attempts.size() == 10) baseline = Resources::now();
        if (time_.now() - begin >= 6 * 3600) break;
        ASSERT_LT(attempts.size(), 200u) << "a storm";
        advanceTo(next);
    }
    // The schedule: at once twice (the start and the watchdog's first tick),
    // then 8 s doubling to 256 s, and 256 s from then on.
    ASSERT_GT(attempts.size(), 8u);
    for (std::size_t i = 1; i < attempts.size(); ++i)
        EXPECT_EQ(attempts[i] - attempts[i - 1], WBFireHouseDog::delayForLevel(static_cast<std::uint32_t>(i - 1)))
            << "attempt " << i;
    for (int hour = 1; hour < 6; ++hour) {
        const auto inHour = std::count_if(attempts.begin(), attempts.end(),
                                          [&](double t) { return t >= hour * 3600 && t < (hour + 1) * 3600; });
        EXPECT_LE(inHour, 15) << "hour " << hour;
    }
    expectOneTokenPerConnection();
    expectBounded(baseline, Resources::now());

    // The server behaves again: the next tick makes one connection that stays.
    script.afterBind = pushsim::StreamScript::AfterBind::Stay;
    stream_->setScript(script);
    const std::size_t connections = stream_->connectionCount();
    const double tick = connector()->fireHouseDog()->nextTickDate().value_or(time_.now());
    advanceTo(tick);
    ASSERT_TRUE(waitFor([&] { return isOnline(); }));
    ASSERT_TRUE(waitFor([] { return Prefs::getStringWithKey(Prefs::kRegId).has_value(); }));
    // An hour online, a push every minute, each delivered and acknowledged
    // before the clock moves on. The keep-alive ping goes out every 300 s; the
    // push after it follows its answer on the stream, so the answer is in
    // before the clock moves on too.
    const std::size_t pingsBefore = stream_->pingIds().size();
    Resources online;  // what the process holds with the connection up
    for (int minute = 0; minute < 60; ++minute) {
        if (minute == 1) online = Resources::now();
        const auto pingsDue = static_cast<std::size_t>((time_.now() - tick) / KNXmppStream::kKeepAlivePingSeconds);
        ASSERT_TRUE(stream_->waitUntil([&] { return stream_->pingIds().size() - pingsBefore == pingsDue; }))
            << "minute " << minute;
        ASSERT_NO_FATAL_FAILURE(pushAndConfirm("journey-" + std::to_string(minute)));
        time_.advance(60);
        ASSERT_TRUE(isOnline()) << "minute " << minute;
    }
    EXPECT_TRUE(stream_->waitUntil([&] { return stream_->pingIds().size() - pingsBefore == 12; }))
        << "the 300 s keep-alive ran";
    ASSERT_NO_FATAL_FAILURE(pushAndConfirm("journey-last"));
    EXPECT_EQ(stream_->connectionCount(), connections + 1);
    EXPECT_FALSE(connector()->fireHouseDog()->isActive());
    expectDeliveredOnce(61);
    expectOneTokenPerConnection();
    expectBounded(online, Resources::now());
}

TEST_F(PushConnectionJourney, NetworkFlappingEveryFewMinutesForADay) {
    using Status = platform::NetworkFacts::ReachabilityStatus;
    start();
    ASSERT_TRUE(waitFor([] { return Prefs::getStringWithKey(Prefs::kRegId).has_value(); }));

    const double begin = time_.now();
    std::size_t sent = 0;
    Resources baseline;
    int cycles = 0;
    // Two minutes without network, three with, for a day.
    for (; time_.now() - begin < 24 * 3600; ++cycles) {
        setNetwork(Status::NotReachable);
        ASSERT_TRUE(waitFor([&] {
            return connector()->state() == WBXmppConnector::kOffline && stream_->openConnectionCount() == 0;
        })) << "cycle " << cycles;
        time_.advance(120);
        setNetwork(cycles % 2 ? Status::ViaWWAN : Status::ViaWiFi);
        ASSERT_TRUE(waitFor([&] { return isOnline(); })) << "cycle " << cycles;
        ASSERT_NO_FATAL_FAILURE(pushAndConfirm("flap-" + std::to_string(cycles)));
        ++sent;
        if (cycles == 12) baseline = Resources::now();
        time_.advance(180);
    }
    EXPECT_EQ(cycles, 24 * 60 / 5);
    // One connection per return of the network, nothing in between.
    EXPECT_EQ(stream_->connectionCount(), 1u + static_cast<std::size_t>(cycles));
    EXPECT_FALSE(connector()->fireHouseDog()->isActive());
    expectDeliveredOnce(sent);
    expectOneTokenPerConnection();
    std::size_t registrations = 0;
    for (const auto& action : stream_->clientActions()) registrations += action.action == 1;
    EXPECT_EQ(registrations, 1u) << "registered once, on the first connection";
    expectBounded(baseline, Resources::now());
}

}  // namespace
