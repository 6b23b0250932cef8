// View controllers, the widget protocol and the extension host.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Button.h"
#include "platform/ExtensionHost.h"
#include "platform/Label.h"
#include "platform/Screen.h"
#include "platform/ViewController.h"
#include "testing/ManualTime.h"

namespace {

using namespace platform;

// These tests load view controllers directly and through an ExtensionHost, then compare the
// callbacks, window frames and opened URLs with fixed expectations. Recorder logs its callbacks to
// one events list, and Widget adds the widget protocol's calls to that same list, so the order
// across both can be checked. The main screen is shared by the whole process, and a view takes its
// first frame from it. A test that depends on sizes therefore creates a ScreenWidth before any
// view loads, and its destructor drops that screen again.
class ScreenWidth {
public:
    explicit ScreenWidth(double width) {
        Screen::setMainScreen(std::make_shared<Screen>(Rect{0, 0, width, 568}));
    }
    ~ScreenWidth() { Screen::setMainScreen(nullptr); }
};

// Records its callbacks; its view holds a button that opens a URL through
// the extension context and sets a new preferred height.
class Recorder : public ViewController {
public:
    std::vector<std::string> events;
    std::optional<Rect> frameAtLoad;
    std::shared_ptr<Button> button = std::make_shared<Button>(Rect{10, 10, 100, 30});

    void loadView() override {
        events.push_back("loadView");
        // viewDidLoad dereferences view(), so the base class has to have made the view by then.
        ViewController::loadView();
    }
    void viewDidLoad() override {
        events.push_back("viewDidLoad");
        frameAtLoad = view()->frame();
        view()->addSubview(button);
        // The action holds a plain this. Owning the controller here would form a cycle, since the
        // controller owns the button and the button its actions. The recorder must be alive when
        // the button is tapped.
        button->addTouchUpInsideAction([this](Button&) {
            // Without a host, or with a host given no context, a tap opens nothing.
            if (extensionContext()) extensionContext()->openURL("ombrik://did=1", {});
        });
        // The height is 251. Setting it while loading lets the host size its window as soon as the
        // view exists.
        setPreferredContentSize({view()->frame().width, 3 * 84 - 1});
    }
    void viewWillAppear(bool animated) override {
        events.push_back(animated ? "viewWillAppear(animated)" : "viewWillAppear");
    }
    void viewDidAppear(bool) override { events.push_back("viewDidAppear"); }
    void viewWillDisappear(bool) override { events.push_back("viewWillDisappear"); }
    void viewDidDisappear(bool) override { events.push_back("viewDidDisappear"); }
};

class Widget : public Recorder, public NCWidgetProviding {
public:
    std::optional<EdgeInsets> proposed;
    void widgetPerformUpdateWithCompletionHandler(std::function<void(NCUpdateResult)> done) override {
        events.push_back("update");
        // The completion runs before this method returns, so the test can read the result right
        // after performUpdate.
        done(NCUpdateResult::NewData);
    }
    EdgeInsets widgetMarginInsetsForProposedMarginInsets(EdgeInsets insets) override {
        proposed = insets;
        return {};
    }
};

TEST(ViewController, TheViewLoadsOnceOnFirstUse) {
    ScreenWidth width(320);
    auto controller = std::make_shared<Recorder>();
    EXPECT_FALSE(controller->isViewLoaded());
    auto view = controller->view();
    EXPECT_EQ(controller->view(), view);
    EXPECT_EQ(controller->events, (std::vector<std::string>{"loadView", "viewDidLoad"}));
    // A loaded view starts as large as the screen.
    EXPECT_EQ(controller->frameAtLoad, (Rect{0, 0, 320, 568}));
    // The width is the 320 of the loaded view, the height 3 * 84 - 1.
    EXPECT_EQ(controller->preferredContentSize(), (Size{320, 251}));
    EXPECT_EQ(controller->extensionContext(), nullptr);
}

TEST(ViewController, PreferredSizeChangesReachTheHandler) {
    auto controller = std::make_shared<ViewController>();
    std::vector<Size> seen;
    controller->setPreferredContentSizeHandler([&](const Size& s) { seen.push_back(s); });
    controller->setPreferredContentSize({375, 110});
    controller->setPreferredContentSize({375, 110});  // no change, no call
    // A negative height is passed on as it is; cutting it to zero is left to the host.
    controller->setPreferredContentSize({375, -1});
    EXPECT_EQ(seen, (std::vector<Size>{{375, 110}, {375, -1}}));
}

TEST(ExtensionHost, DrivesTheLifeCycleInOrder) {
    ScreenWidth width(375);
    auto controller = std::make_shared<Widget>();
    ExtensionHost host(controller, std::make_shared<RecordingExtensionContext>());
    host.appear();
    // The view is loaded by now, so a second appear adds only the two appearance events. Only
    // viewWillAppear records the animated flag.
    host.appear(true);
    host.disappear();
    std::optional<NCUpdateResult> result;
    host.performUpdate([&](NCUpdateResult r) { result = r; });
    EXPECT_EQ(result, NCUpdateResult::NewData);
    EXPECT_EQ(controller->events,
              (std::vector<std::string>{"loadView", "viewDidLoad", "viewWillAppear", "viewDidAppear",
                                        "viewWillAppear(animated)", "viewDidAppear", "viewWillDisappear",
                                        "viewDidDisappear", "update"}));

    // A controller that is no widget answers "no data".
    ExtensionHost plain(std::make_shared<Recorder>(), nullptr);
    // The result still holds NewData from above, so reading NoData also proves that the completion
    // ran.
    plain.performUpdate([&](NCUpdateResult r) { result = r; });
    EXPECT_EQ(result, NCUpdateResult::NoData);
}

TEST(ExtensionHost, TheWindowFollowsThePreferredHeightInsideTheMargins) {
    ScreenWidth width(375);
    auto widget = std::make_shared<Widget>();
    ExtensionHost host(widget, std::make_shared<RecordingExtensionContext>());
    host.load();
    // The widget asks for no margins, whatever is proposed.
    EXPECT_EQ(widget->proposed, ExtensionHost::kDefaultMarginInsets);
    EXPECT_EQ(host.marginInsets(), EdgeInsets{});
    EXPECT_EQ(host.window()->frame(), (Rect{0, 0, 375, 251}));
    EXPECT_EQ(widget->view()->frame(), (Rect{0, 0, 375, 251}));
    EXPECT_EQ(widget->view()->superview(), host.window().get());

    widget->setPreferredContentSize({375, 110});
    EXPECT_EQ(host.window()->frame(), (Rect{0, 0, 375, 110}));
    widget->setPreferredContentSize({375, -1});  // shows nothing
    EXPECT_EQ(host.window()->frame(), (Rect{0, 0, 375, 0}));
    EXPECT_EQ(widget->view()->frame().height, 0);
    // The point lies on the button's own frame, but the window has no height left, so nothing is
    // hit.
    EXPECT_FALSE(host.tap({20, 20}));

    // A controller that keeps the proposed margins is inset by them.
    auto plain = std::make_shared<Recorder>();
    // The insets are top, left, bottom, right. The view starts at (16,4) and is 375 - 16 - 16 =
    // 343 wide, and the window grows to 4 + 251 + 6 = 261.
    ExtensionHost inset(plain, nullptr, {4, 16, 6, 16});
    inset.load();
    EXPECT_EQ(inset.window()->frame(), (Rect{0, 0, 375, 261}));
    EXPECT_EQ(plain->view()->frame(), (Rect{16, 4, 343, 251}));
    // The snapshot gives frames in window coordinates, so the button at (10,10) in its view shows
    // at (26,14).
    EXPECT_EQ(inset.snapshot(),
              "Window (0,0 375x261)\n"
              "  View (16,4 343x251)\n"
              "    Button (26,14 100x30)\n");
}

TEST(ExtensionHost, OpenURLGoesToTheHostsContext) {
    ombrik::test::ManualTime time;
    auto context = std::make_shared<RecordingExtensionContext>();
    auto widget = std::make_shared<Recorder>();
    // With only side margins the button covers x from 26 to 126 in the window.
    ExtensionHost host(widget, context, {0, 16, 0, 16});
    host.appear();
    EXPECT_EQ(widget->extensionContext(), context);

    EXPECT_FALSE(host.tap({10, 20}));  // inside the margin: the window alone
    EXPECT_TRUE(host.tap({30, 20}));   // the button, offset by the margin
    EXPECT_EQ(context->openedURLs(), (std::vector<std::string>{"ombrik://did=1"}));

    // The completion learns the answer later, on the main queue.
    std::vector<bool> answers;
    context->openURL("ombrik://did=2", [&](bool ok) { answers.push_back(ok); });
    // This context answers false, yet it still records the URL it was asked to open.
    RecordingExtensionContext refusing(false);
    refusing.openURL("ombrik://did=3", [&](bool ok) { answers.push_back(ok); });
    EXPECT_TRUE(answers.empty());
    // Completions wait in the queue until it is run here, which is why answers was still empty
    // above.
    time.runUntilIdle();
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    EXPECT_EQ(context->openedURLs().size(), 2u);
    EXPECT_EQ(refusing.openedURLs(), (std::vector<std::string>{"ombrik://did=3"}));
}

}  // namespace
