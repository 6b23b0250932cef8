/*
 * Shows an authorize dialog against a scripted web page host and checks what it loads, how it ends
 * and where it lays itself out. The fixture installs the shared host, a 375 by 667 screen and an
 * empty cookie store before a dialog is shown, and takes them down again afterwards. A test then
 * plays the page's part through the client the dialog registered, drains the main run loop, and
 * reads the recording delegate and the page's counters. The geometry tests need none of that: they
 * call the dialog's static functions with plain numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "account/RYAuthorizeDialog.h"
#include "account/tests/ScriptedWebPage.h"
#include "platform/CookieStore.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Screen.h"
#include "platform/WebPage.h"

using account_test::ScriptedHost;
using platform::AffineTransform;
using platform::Rect;
using platform::Value;

namespace {

constexpr const char* kServer = "https://account.test/oauth2/authorize";
constexpr const char* kRedirect = "https://partner.test/cb";

// Keeps every info and counts the cancels instead of storing a flag, so a test can tell one report
// from two and can see that the other kind of report did not come.
class RecordingDialogDelegate : public RYAuthorizeDialogDelegate {
public:
    void authorizeDialogDidRecieveAuthorizationInfo(const std::shared_ptr<RYAuthorizeDialog>&,
                                                    const Value& info) override {
        infos.push_back(info);
    }
    void authorizeDialogDidCancel(const std::shared_ptr<RYAuthorizeDialog>&) override { ++cancels; }
    std::vector<Value> infos;
    int cancels = 0;
};

class AuthorizeDialogTest : public ::testing::Test {
protected:
    // The host and the screen have to be in place before showDialog(), since the dialog takes its
    // page and its frame from these shared objects. The cookie store is shared by the whole
    // process, so cookies left by another test are removed first.
    void SetUp() override {
        host_ = std::make_shared<ScriptedHost>();
        platform::WebPageHost::setShared(host_);
        platform::Screen::setMainScreen(std::make_shared<const platform::Screen>(Rect{0, 0, 375, 667}));
        platform::CookieStore::shared()->deleteAllCookies();
        delegate_ = std::make_shared<RecordingDialogDelegate>();
    }
    // The loop is drained while the host and the screen are still set, so work a dialog has queued
    // does not run after they are gone or during the next test.
    void TearDown() override {
        platform::RunLoop::main()->runUntilIdle();
        platform::WebPageHost::setShared(nullptr);
        platform::Screen::setMainScreen(nullptr);
        platform::CookieStore::shared()->deleteAllCookies();
    }

    // The redirect argument reaches only the dialog's own matching. The "redirect_uri" parameter
    // in the request stays kRedirect even when nullopt is passed, so the two cases load the same
    // page and differ only in what the dialog looks for.
    std::shared_ptr<RYAuthorizeDialog> showDialog(std::optional<std::string> redirect = std::string(kRedirect)) {
        Value params = Value::dictionary();
        params.set("client_id", "2882303761517");
        params.set("redirect_uri", std::string(kRedirect));
        platform::HttpCookie cookie;
        cookie.name = "deviceId";
        cookie.value = "4A1D5E8B2C7F9031";
        cookie.domain = "account.test";
        auto dialog = RYAuthorizeDialog::initWithURL(std::string(kServer), params, {cookie}, std::move(redirect),
                                                     delegate_);
        dialog->show();
        return dialog;
    }

    // Goes through the notification center, as a device rotation would, not through a direct call
    // on the dialog. Callers read the layout as soon as this returns, without running the loop, so
    // the dialog has to react during the post.
    static void postOrientation(int orientation) {
        Value info = Value::dictionary();
        info.set(RYAuthorizeDialog::kOrientationKey, Value(static_cast<std::int64_t>(orientation)));
        platform::NotificationCenter::defaultCenter().post(RYAuthorizeDialog::kDeviceOrientationDidChangeNotification,
                                                           nullptr, info);
    }

    std::shared_ptr<ScriptedHost> host_;
    std::shared_ptr<RecordingDialogDelegate> delegate_;
};

TEST_F(AuthorizeDialogTest, LoadsThePageWithItsParametersAndCookies) {
    auto dialog = showDialog();
    ASSERT_EQ(host_->count(), 1u);
    auto shown = host_->last();
    ASSERT_EQ(shown.page->loaded.size(), 1u);
    EXPECT_EQ(shown.page->loaded[0].method, "GET");
    // The redirect URI is percent-encoded inside the query: "://" becomes "%3A%2F%2F" and the
    // later slash "%2F". Unencoded, its own delimiters would mix with those of the outer URL.
    EXPECT_EQ(shown.page->loaded[0].url,
              std::string(kServer) + "?client_id=2882303761517&redirect_uri=https%3A%2F%2Fpartner.test%2Fcb");
    // Only the name and the value go into the header; the cookie's domain is not part of it.
    EXPECT_EQ(shown.page->loaded[0].headers.value("Cookie"), std::string("deviceId=4A1D5E8B2C7F9031"));
    // The same request the web login page would make.
    EXPECT_EQ(dialog->loadRequest().url, shown.page->loaded[0].url);
    EXPECT_TRUE(dialog->isShown());
    EXPECT_TRUE(dialog->isIndicatorAnimating());
}

// How a shown dialog ends, or doesn't, for what the page and the user do.
TEST_F(AuthorizeDialogTest, OutcomesWithTheScriptedPage) {
    enum class Act { Navigate, Close, FinishLoad, FailLoad };
    // "allowed" is compared only for Act::Navigate, and "url" is empty for the other acts.
    // "closed" stands for three checks at once: one dismissal, one stop of the page, and a dialog
    // that no longer says it is shown.
    struct Row {
        const char* name;
        std::optional<std::string> redirect;
        Act act;
        const char* url;
        bool allowed;
        std::optional<Value> info;  // the one info reported
        int cancels;
        bool closed;
        bool indicator;
    };
    // A null query or fragment leaves the key out instead of storing an empty string. The infos
    // are compared as whole values, so a dialog that added an empty "query" for a bare redirect
    // would fail its row.
    auto redirectInfo = [](const char* url, const char* query, const char* fragment) {
        Value v = Value::dictionary();
        v.set("url", std::string(url));
        if (query) v.set("query", std::string(query));
        if (fragment) v.set("fragment", std::string(fragment));
        return v;
    };
    // A navigation to the redirect URI is refused, reported and closes the dialog:
    // ".../cb?code=1#x" gives query "code=1" and fragment "x". Without a redirect URI the same
    // kind of address is an ordinary page and may load. A failed load stops the indicator but
    // gives neither an info nor a cancel.
    const std::vector<Row> rows = {
        {"redirect with a query", kRedirect, Act::Navigate, "https://partner.test/cb?code=1", false,
         redirectInfo("https://partner.test/cb?code=1", "code=1", nullptr), 0, true, true},
        {"redirect with a query and a fragment", kRedirect, Act::Navigate, "https://partner.test/cb?code=1#x", false,
         redirectInfo("https://partner.test/cb?code=1#x", "code=1", "x"), 0, true, true},
        {"redirect, nothing after it", kRedirect, Act::Navigate, "https://partner.test/cb", false,
         redirectInfo("https://partner.test/cb", nullptr, nullptr), 0, true, true},
        {"another page", kRedirect, Act::Navigate, "https://account.test/oauth2/next", true, std::nullopt, 0, false,
         true},
        {"no redirect URI", std::nullopt, Act::Navigate, "https://partner.test/cb?code=1", true, std::nullopt, 0, false,
         true},
        {"close tapped", kRedirect, Act::Close, "", false, std::nullopt, 1, true, true},
        {"page loaded", kRedirect, Act::FinishLoad, "", false, std::nullopt, 0, false, false},
        {"load failed: stays open", kRedirect, Act::FailLoad, "", false, std::nullopt, 0, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own delegate, so the counts start from zero. It must be replaced
        // before showDialog(), which hands delegate_ to the new dialog.
        delegate_ = std::make_shared<RecordingDialogDelegate>();
        auto dialog = showDialog(row.redirect);
        auto shown = host_->last();
        // The page side holds its client weakly. The lock keeps the client alive through the act,
        // even when that act closes the dialog.
        auto client = shown.client.lock();
        ASSERT_TRUE(client);
        switch (row.act) {
            case Act::Navigate: EXPECT_EQ(client->shouldStartLoad(row.url), row.allowed); break;
            case Act::Close: client->didCancel(); break;
            case Act::FinishLoad: client->didFinishLoad(); break;
            case Act::FailLoad: client->didFailLoad(platform::Error("web", -1001)); break;
        }
        // Reports and closing may be queued on the main loop, so nothing is checked until it is
        // idle.
        platform::RunLoop::main()->runUntilIdle();
        if (row.info) {
            ASSERT_EQ(delegate_->infos.size(), 1u);
            EXPECT_EQ(delegate_->infos[0], *row.info);
        } else {
            EXPECT_TRUE(delegate_->infos.empty());
        }
        EXPECT_EQ(delegate_->cancels, row.cancels);
        EXPECT_EQ(shown.page->dismissals, row.closed ? 1 : 0);
        EXPECT_EQ(shown.page->stops, row.closed ? 1 : 0);
        EXPECT_EQ(dialog->isShown(), !row.closed);
        EXPECT_EQ(dialog->isIndicatorAnimating(), row.indicator);
        // A dialog that the row left open is closed here and the loop drained again, so it cannot
        // act on the next row.
        if (!row.closed) dialog->hide();
        platform::RunLoop::main()->runUntilIdle();
    }
}

// The cookie is in the shared store before the dialog opens. Neither the next navigation nor the
// finished load may take it as the end of the login; with this dialog, only the redirect or a
// cancel ends it.
TEST_F(AuthorizeDialogTest, APassInfoCookieDoesNotEndTheDialog) {
    platform::HttpCookie passInfo;
    passInfo.name = "passInfo";
    passInfo.value = "login-end";
    passInfo.domain = "account.test";
    platform::CookieStore::shared()->setCookies({passInfo});
    auto dialog = showDialog();
    auto client = host_->last().client.lock();
    EXPECT_TRUE(client->shouldStartLoad("https://account.test/oauth2/next"));
    client->didFinishLoad();
    platform::RunLoop::main()->runUntilIdle();
    EXPECT_TRUE(delegate_->infos.empty());
    EXPECT_TRUE(dialog->isShown());
}

TEST_F(AuthorizeDialogTest, FollowsTheOrientationWhileShown) {
    auto dialog = showDialog();
    auto portrait = dialog->layout();
    EXPECT_EQ(portrait.bounds, (Rect{0, 0, 375, 667}));
    // Halves are rounded up: 375 / 2 = 187.5 gives 188 and 667 / 2 = 333.5 gives 334.
    EXPECT_EQ(portrait.center, (platform::Point{188, 334}));
    EXPECT_TRUE(portrait.transform.isIdentity());
    EXPECT_EQ(dialog->modalBackgroundFrame(), (Rect{0, 0, 375, 667}));
    // The web view leaves one point free at the left, top and right but none at the bottom: 375 -
    // 2 = 373 and 667 - 1 = 666. The 29-point button ends two points before the right edge, 344 +
    // 29 = 373.
    EXPECT_EQ(dialog->subviews().webView, (Rect{1, 1, 373, 666}));
    EXPECT_EQ(dialog->subviews().closeButton, (Rect{344, 0, 29, 29}));
    // It grew in with the bounce.
    auto grow = dialog->lastAnimation();
    // The first entry is the near-zero starting scale; the growing steps follow it.
    ASSERT_EQ(grow.size(), 4u);
    EXPECT_TRUE(grow[0].transform.nearlyEquals(AffineTransform::identity().scaledBy(0.001, 0.001)));

    postOrientation(RYAuthorizeDialog::kOrientationPortrait);  // the orientation laid out: nothing
    EXPECT_EQ(dialog->layout(), portrait);
    postOrientation(7);  // not an interface orientation
    EXPECT_EQ(dialog->layout(), portrait);

    postOrientation(RYAuthorizeDialog::kOrientationLandscapeLeft);
    auto landscape = dialog->layout();
    EXPECT_EQ(landscape.bounds, (Rect{0, 0, 667, 375}));
    // Width and height change places but the centre does not move, because the transform turns the
    // view about its centre. The swapped bounds, turned by a quarter, cover the same screen area
    // as before.
    EXPECT_EQ(landscape.center, portrait.center);
    EXPECT_TRUE(landscape.transform.nearlyEquals(AffineTransform::rotation(std::numbers::pi / 2)));
    EXPECT_EQ(dialog->subviews().webView, (Rect{1, 1, 665, 374}));
    EXPECT_EQ(dialog->previousOrientation(), RYAuthorizeDialog::kOrientationLandscapeLeft);
    // A rotation replaces the four entries of the opening with a single step and does not bounce.
    ASSERT_EQ(dialog->lastAnimation().size(), 1u);
    EXPECT_DOUBLE_EQ(dialog->lastAnimation()[0].duration, RYAuthorizeDialog::kRotationDuration);

    // Closed, it follows nothing more.
    dialog->hide();
    // Portrait differs from the landscape layout now in force, so a dialog that still listened
    // would show it in the comparison below.
    platform::RunLoop::main()->runUntilIdle();
    postOrientation(RYAuthorizeDialog::kOrientationPortrait);
    EXPECT_EQ(dialog->layout(), landscape);
}

// The expected values are cosine, sine, minus sine, cosine and no translation: for 3 the angle is
// pi/2, which gives 0, 1, -1, 0. Values outside 1 to 4 give the identity. The comparison is
// approximate because the cosine of pi/2 is not exactly zero in doubles.
TEST(AuthorizeDialogGeometry, TransformsForOrientations) {
    const double pi = std::numbers::pi;
    struct Row {
        int orientation;
        AffineTransform expected;
    } rows[] = {
        {0, AffineTransform::identity()},
        {1, AffineTransform::identity()},
        {2, {-1, 0, 0, -1, 0, 0}},  // -pi
        {3, {0, 1, -1, 0, 0, 0}},   // pi/2
        {4, {0, -1, 1, 0, 0, 0}},   // 3pi/2
        {5, AffineTransform::identity()},
    };
    for (const auto& row : rows) {
        EXPECT_TRUE(RYAuthorizeDialog::transformForOrientation(row.orientation).nearlyEquals(row.expected))
            << row.orientation;
    }
    EXPECT_TRUE(RYAuthorizeDialog::transformForOrientation(3).nearlyEquals(AffineTransform::rotation(pi / 2)));
}

TEST(AuthorizeDialogGeometry, FitsTheApplicationFrameInWholePoints) {
    // The fractions tell truncation from rounding: 320.6 becomes 320, not 321. The centre is taken
    // from the untruncated frame, 160.3 up to 161 and 20 + 230.2 up to 251; halving 320 and 460
    // would give 160 and 250.
    const Rect frame{0, 20, 320.6, 460.4};
    struct Row {
        int orientation;
        Rect bounds;
    } rows[] = {
        {1, {0, 0, 320, 460}},
        {2, {0, 0, 320, 460}},
        {3, {0, 0, 460, 320}},
        {4, {0, 0, 460, 320}},
    };
    for (const auto& row : rows) {
        auto layout = RYAuthorizeDialog::sizeToFitOrientation(frame, row.orientation);
        EXPECT_EQ(layout.bounds, row.bounds) << row.orientation;
        // The centre rounds half the frame up, from the frame's origin.
        EXPECT_EQ(layout.center, (platform::Point{161, 251})) << row.orientation;
    }
    auto subviews = RYAuthorizeDialog::subviewFrames({320, 460});
    EXPECT_EQ(subviews.webView, (Rect{1, 1, 318, 459}));
    EXPECT_EQ(subviews.closeButton, (Rect{289, 0, 29, 29}));
}

// The target comes first and the current orientation second. A rotation needs a target from 1 to 4
// that differs from the current one, so 1 to 1 and 1 to 5 are both refused.
TEST(AuthorizeDialogGeometry, RotatesOnlyToAnotherInterfaceOrientation) {
    struct Row {
        int to, from;
        bool rotates;
    } rows[] = {{3, 1, true}, {2, 1, true}, {1, 3, true}, {1, 1, false}, {4, 4, false}, {0, 1, false}, {5, 1, false}};
    for (const auto& row : rows) {
        EXPECT_EQ(RYAuthorizeDialog::shouldRotateToOrientation(row.to, row.from), row.rotates)
            << row.from << " -> " << row.to;
    }
}

TEST(AuthorizeDialogGeometry, BounceStepsScaleTheOrientationsTransform) {
    const auto steps = RYAuthorizeDialog::bounceSteps(RYAuthorizeDialog::kOrientationLandscapeRight);
    ASSERT_EQ(steps.size(), 3u);
    // The steps overshoot, fall short and then settle at full size, half a second in all. The last
    // scale must be exactly 1, or the dialog would stay at a wrong size.
    const double scales[] = {1.1, 0.9, 1.0};
    const double durations[] = {0.2, 0.15, 0.15};
    const auto base = RYAuthorizeDialog::transformForOrientation(RYAuthorizeDialog::kOrientationLandscapeRight);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_TRUE(steps[i].transform.nearlyEquals(base.scaledBy(scales[i], scales[i]))) << i;
        EXPECT_DOUBLE_EQ(steps[i].duration, durations[i]);
        // A unit step along x ends up rotated (down the screen's -y) and scaled.
        const auto p = steps[i].transform.apply({1, 0});
        EXPECT_NEAR(std::hypot(p.x, p.y), scales[i], 1e-9);
        EXPECT_NEAR(p.y, -scales[i], 1e-9);
    }
    const auto start = RYAuthorizeDialog::initialTransform(RYAuthorizeDialog::kOrientationLandscapeRight);
    // For a rotation with uniform scale, the length of (a, b) is the scale whatever the angle, so
    // this checks 0.001 without repeating the matrix.
    EXPECT_NEAR(std::hypot(start.a, start.b), 0.001, 1e-12);
}

TEST(AuthorizeDialogGeometry, BorderAndOrientationScript) {
    using Seg = RYAuthorizeDialog::LineSegment;
    // The lines come as top, bottom, right, left. Their .5 coordinates lie in the middle of a
    // point, where a one-point stroke fills that point instead of straddling two. The top line
    // runs to x + w = 101, half a point further than the bottom one.
    const auto lines = RYAuthorizeDialog::borderLines({0.2, 0, 100, 50});
    // x = ceil(0.2) = 1, y = ceil(0) + 1 = 1, w = 100, h = 49.
    EXPECT_EQ(lines[0], (Seg{{1.5, 0.5}, {101, 0.5}}));
    EXPECT_EQ(lines[1], (Seg{{1.5, 49.5}, {100.5, 49.5}}));
    EXPECT_EQ(lines[2], (Seg{{100.5, 1}, {100.5, 50}}));
    EXPECT_EQ(lines[3], (Seg{{1.5, 1}, {1.5, 50}}));
    // A turned orientation is written as degrees, while portrait removes the attribute instead of
    // setting it to 0.
    EXPECT_EQ(RYAuthorizeDialog::orientationScript(3), "document.body.setAttribute('orientation', 90);");
    EXPECT_EQ(RYAuthorizeDialog::orientationScript(1), "document.body.removeAttribute('orientation');");
}

}  // namespace
