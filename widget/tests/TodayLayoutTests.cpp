// The widget's view controller and rows on screens of 320, 375 and 414 points:
// heights, frames, the locked notice and the empty state.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ExtensionHost.h"
#include "platform/ViewController.h"
#include "testing/ManualTime.h"
#include "widget/QZTodayFastOperationViewCell.h"
#include "widget/TodayViewController.h"
#include "widget/tests/WidgetTestSupport.h"

namespace {

using platform::Rect;
using platform::Size;
using platform::Value;
using widget_test::json;
using widget_test::ScreenWidth;
using widget_test::WidgetSandbox;

// What the layout gives on each screen width: row height R, the picture's
// left edge S and top, the gap G, and the left edges of the five icons.
struct Metrics {
    double width;
    // R, a whole number at all three widths, so tests compare it exactly. The other measures
    // vertically depend on it.
    double rowHeight;
    // S is 0.08 of the width: 0.08 x 320 = 25.6.
    double pictureLeft;
    // The 54-point picture is centred in the row, (R - 54) / 2. For R = 72 that is 9.
    double pictureTop;
    // The space left after S, the 54-point picture, five 23-point icons and the 20-point right
    // margin, divided by five. For 320: (320 - 25.6 - 54 - 115 - 20) / 5 = 21.08.
    double gap;
    // The first is S + 54 + G and each next one is 23 + G further right. For 320: 25.6 + 54 +
    // 21.08 = 100.68, then steps of 44.08 up to 277.
    double iconLeft[5];
    // Three rows less one point, 3R - 1: 3 x 72 - 1 = 215.
    double heightForThreeStored;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Metrics.
// Without it a failing parameter is printed as raw bytes.
void PrintTo(const Metrics& m, std::ostream* os) { *os << "W = " << m.width; }

// Expected values are written out rather than computed, so an error in the layout formulas can't
// repeat itself here. A change to one constant, such as the right margin, alters several columns
// of every row.
const Metrics kMetrics[] = {
    {320, 72, 25.6, 9, 21.08, {100.68, 144.76, 188.84, 232.92, 277.0}, 215},
    {375, 84, 30, 15, 31.2, {115.2, 169.4, 223.6, 277.8, 332.0}, 251},
    {414, 93, 33.12, 19.5, 38.376, {125.496, 186.872, 248.248, 309.624, 371.0}, 278},
};

// Positions such as 25.6 + 54 + 21.08 are sums of doubles that need not equal the decimal literal
// exactly. The tolerance absorbs only that rounding, far below a visible difference.
constexpr double kTolerance = 1e-9;

// The checks are non-fatal, so one run reports every wrong edge. Failures point at this helper,
// which is why the loops calling it set a SCOPED_TRACE.
void expectRect(const Rect& actual, const Rect& expected) {
    EXPECT_NEAR(actual.x, expected.x, kTolerance);
    EXPECT_NEAR(actual.y, expected.y, kTolerance);
    EXPECT_NEAR(actual.width, expected.width, kTolerance);
    EXPECT_NEAR(actual.height, expected.height, kTolerance);
}

// Rows of commands: did, number of commands.
std::shared_ptr<TodayViewController::OperationList> rows(const std::vector<int>& commandCounts) {
    // Numbering restarts with each call: rows({5, 2, 7}) gives did-1, did-2 and did-3, and a later
    // rows({1}) gives did-1 again. An empty argument gives an empty list, not a null pointer.
    auto list = std::make_shared<TodayViewController::OperationList>();
    int n = 0;
    for (int count : commandCounts) {
        Value row = json(R"({"model": "m.test", "deviceImage": "pic.png", "contents": []})");
        row.set("did", "did-" + std::to_string(++n));
        for (int i = 0; i < count; ++i) {
            Value command = Value::dictionary();
            command.set("name", "c" + std::to_string(i));
            command.set("iconurl", "icon");
            command.set("method", "set_power");
            // Appends to the array inside the row itself, so the "contents" key must already exist
            // as an array in the JSON above. The row is converted only after its last command is
            // in.
            command.set("params", "on");
            (*row.asDictionary())["contents"].push_back(command);
        }
        list->push_back(QZDataFastOperation::dataWithJSONObject(row));
    }
    return list;
}

// A widget controller shown by the stand-in host.
struct ShownWidget {
    std::shared_ptr<TodayViewController> controller = std::make_shared<TodayViewController>();
    std::shared_ptr<platform::RecordingExtensionContext> context =
        std::make_shared<platform::RecordingExtensionContext>();
    // Members are initialised in order of declaration, and the host takes the two pointers above,
    // so it must stay below them.
    platform::ExtensionHost host{controller, context};

    std::vector<std::shared_ptr<QZTodayFastOperationViewCell>> cells() {
        // Layout is brought up to date first, because the visible cells and their frames are read
        // straight afterwards.
        host.window()->layoutIfNeeded();
        std::vector<std::shared_ptr<QZTodayFastOperationViewCell>> out;
        for (const auto& cell : controller->operationTable()->visibleCells())
            out.push_back(std::dynamic_pointer_cast<QZTodayFastOperationViewCell>(cell));
        return out;
    }
    // The centre of a view in the window's coordinates.
    platform::Point centreOf(const platform::View& view) {
        host.window()->layoutIfNeeded();
        // The bounds are in the view's own coordinates, while the host's tap takes a position in
        // the window. A button nested in a cell would otherwise be tapped near the window's top
        // left corner.
        Rect r = view.convertRectToView(view.bounds(), host.window().get());
        return {r.midX(), r.midY()};
    }
};

// Stores the exact text the controller looks for, so rows show instead of the locked notice. Tests
// that need it call it before they load or show the widget.
void acknowledge() { EXPECT_TRUE(WidgetSandbox::sharedDefaults()->setObject(Value("YES"), "knowLockedUseDeclare").ok()); }

class TodayLayout : public ::testing::TestWithParam<Metrics> {};

TEST_P(TodayLayout, HeightsAndFramesFollowTheScreenWidth) {
    const Metrics& m = GetParam();
    // The width is set before the controller is created, and the named object keeps it in force
    // for the whole test body.
    ScreenWidth screen(m.width);
    WidgetSandbox box;
    ombrik::test::ManualTime time;
    EXPECT_EQ(QZTodayFastOperationViewCell::rowHeight(m.width), m.rowHeight);
    EXPECT_NEAR(QZTodayFastOperationViewCell::gap(m.width), m.gap, kTolerance);

    auto defaults = WidgetSandbox::sharedDefaults();
    // Stored before loading, since the first height is worked out from this count alone.
    EXPECT_TRUE(defaults->setInteger(3, "selectedOperationsCount").ok());
    acknowledge();

    ShownWidget widget;
    widget.host.load();
    // Sized from the stored count before any data arrives.
    EXPECT_EQ(widget.controller->selectedOperationsCount(), 3);
    EXPECT_EQ(widget.controller->preferredContentSize(), (Size{m.width, m.heightForThreeStored}));
    EXPECT_EQ(widget.controller->operationTable()->rowHeight(), m.rowHeight);
    EXPECT_EQ(widget.host.controller()->view()->frame().width, m.width);

    // Rows with five, two and seven commands.
    widget.controller->setSelectedOpertaions(rows({5, 2, 7}));
    widget.controller->updateDeviceOperationStatus();
    // The height now follows the list that was set. Its three rows match the stored count, so the
    // later steps with one and no rows are what show that the height changes.
    EXPECT_EQ(widget.controller->preferredContentSize(), (Size{m.width, 3 * m.rowHeight - 1}));
    auto cells = widget.cells();
    // Fatal, because the loop below indexes the cells and compares against three known rows.
    ASSERT_EQ(cells.size(), 3u);
    for (std::size_t r = 0; r < cells.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        const auto& cell = *cells[r];
        expectRect(cell.frame(), {0, r * m.rowHeight, m.width, m.rowHeight});
        expectRect(cell.deviceImage()->frame(), {m.pictureLeft, m.pictureTop, 54, 54});
        // The name starts at the same x as the first icon, S + 54 + G.
        EXPECT_NEAR(cell.deviceName()->frame().x, m.pictureLeft + 54 + m.gap, kTolerance);
        EXPECT_EQ(cell.deviceName()->frame().y, m.pictureTop);
        EXPECT_NEAR(cell.deviceStatus()->frame().maxX(), m.width - 20, kTolerance);
        EXPECT_EQ(cell.deviceStatus()->frame().y, m.pictureTop);
        // Every row has five icon views and five buttons, whether it has two commands or seven.
        // Extra commands get no view, and spare views stay in place.
        ASSERT_EQ(cell.operationImageArray().size(), 5u);
        ASSERT_EQ(cell.operationButtonArray().size(), 5u);
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE("command " + std::to_string(i));
            // The icon's top is 31 below the picture's, and 31 + 23 = 54, so their bottom edges
            // line up.
            expectRect(cell.operationImageArray()[i]->frame(), {m.iconLeft[i], m.pictureTop + 31, 23, 23});
            // The button is 40 wide and centred on its icon: half of 23 to the right, then half of
            // 40 to the left. At 320 the first runs from 92.18 to 132.18, and the next starts at
            // 136.26, so neighbours don't overlap even on the narrowest screen.
            expectRect(cell.operationButtonArray()[i]->frame(),
                       {m.iconLeft[i] + 11.5 - 20, 5, 40, m.rowHeight - 10});
        }
        // The last icon ends 20 points before the right edge.
        EXPECT_NEAR(cell.operationImageArray()[4]->frame().maxX(), m.width - 20, kTolerance);
    }

    // One row left; then none: the empty state.
    widget.controller->setSelectedOpertaions(rows({1}));
    widget.controller->updateDeviceOperationStatus();
    EXPECT_EQ(widget.controller->preferredContentSize(), (Size{m.width, m.rowHeight - 1}));
    widget.controller->setSelectedOpertaions(rows({}));
    widget.controller->updateDeviceOperationStatus();
    // With no rows the formula would give -1, so an update with an empty list uses the fixed
    // height of 110 instead.
    EXPECT_EQ(widget.controller->preferredContentSize(), (Size{m.width, 110}));
    EXPECT_FALSE(widget.controller->emptyImage()->isHidden());
    expectRect(widget.controller->emptyImage()->frame(), {20, 25, 11, 11});
    expectRect(widget.controller->emptyTips()->frame(), {40, 20, m.width - 60, 60});
    expectRect(widget.controller->lockedLabel()->frame(), {20, 8, m.width - 40, 80});
}

// Test names may hold only letters, digits and underscores. The cast to int gives "W320", where
// to_string on the double would give "W320.000000" with a dot.
INSTANTIATE_TEST_SUITE_P(ScreenWidths, TodayLayout, ::testing::ValuesIn(kMetrics),
                         [](const auto& info) { return "W" + std::to_string(int(info.param.width)); });

// GoogleTest builds a new fixture for every test, and these members outlive the test body's local
// widgets. The expected numbers in the tests below assume the width of 375, where a row is 84
// high.
class TodayStates : public ::testing::Test {
protected:
    ScreenWidth screen{375};
    WidgetSandbox box;
    ombrik::test::ManualTime time;
};

TEST_F(TodayStates, NothingStoredGivesMinusOneUntilTheFirstUpdate) {
    ShownWidget widget;
    widget.host.load();
    EXPECT_EQ(widget.controller->selectedOperationsCount(), 0);
    // Loading applies the row formula to a count of zero, 0 x 84 - 1. The 110-point empty state
    // comes only with an update.
    EXPECT_EQ(widget.controller->preferredContentSize(), (Size{375, -1}));
    // The host shows nothing for a negative height.
    EXPECT_EQ(widget.host.window()->frame().height, 0);
    // Loading writes the bundle's version for the main application.
    EXPECT_EQ(WidgetSandbox::sharedDefaults()->stringForKey("widgetNewVersion"),
              platform::Bundle::mainBundle()->stringForInfoKey("CFBundleVersion"));
}

TEST_F(TodayStates, LockedNoticeUntilTheButtonIsTapped) {
    ShownWidget widget;
    widget.host.appear();
    // Set after appearing, so these rows replace whatever the fetch on appearing left behind.
    widget.controller->setSelectedOpertaions(rows({2, 2, 1, 5}));
    widget.controller->updateDeviceOperationStatus();

    auto& c = *widget.controller;
    EXPECT_EQ(c.preferredContentSize(), (Size{375, 110}));
    // Four rows are set, yet the table reports none while the notice is up.
    EXPECT_EQ(c.operationTable()->numberOfRows(), 0);
    EXPECT_FALSE(c.lockedLabel()->isHidden());
    EXPECT_FALSE(c.lockedBtn()->isHidden());
    EXPECT_TRUE(c.emptyImage()->isHidden());
    EXPECT_TRUE(c.emptyTips()->isHidden());
    EXPECT_EQ(c.lockedLabel()->text(), WidgetSandbox::text("widget.locked.know.content"));
    EXPECT_EQ(c.lockedBtn()->title(), WidgetSandbox::text("widget.device.connect.know"));
    ASSERT_TRUE(c.lockedBtn()->backgroundImage());
    EXPECT_EQ(c.lockedBtn()->backgroundImage()->name(), "widget_icon_locked_know");

    // 105 x 29, centred, 10 points above the bottom of the 110-point widget.
    widget.host.window()->layoutIfNeeded();
    // (375 - 105) / 2 = 135 and 110 - 10 - 29 = 71.
    expectRect(c.lockedBtn()->frame(), {135, 71, 105, 29});
    std::string snapshot = widget.host.snapshot();
    EXPECT_NE(snapshot.find("Button (135,71 105x29)"), std::string::npos) << snapshot;

    // A tap on the button, found by position.
    EXPECT_TRUE(widget.host.tap(widget.centreOf(*c.lockedBtn())));
    EXPECT_EQ(WidgetSandbox::sharedDefaults()->stringForKey("knowLockedUseDeclare"), "YES");
    EXPECT_TRUE(c.lockedLabel()->isHidden());
    EXPECT_TRUE(c.lockedBtn()->isHidden());
    // The rows set earlier were kept, so the tap shows them without a new call to set them.
    EXPECT_EQ(c.operationTable()->numberOfRows(), 4);
    EXPECT_EQ(c.preferredContentSize(), (Size{375, 4 * 84 - 1}));
    EXPECT_EQ(widget.cells().size(), 4u);

    // The acknowledgement stays for the next widget.
    ShownWidget next;
    next.host.appear();
    EXPECT_TRUE(next.controller->isKnowLockedUseDeclare());
    EXPECT_TRUE(next.controller->lockedBtn()->isHidden());
}

TEST_F(TodayStates, OnlyTheTextYesAcknowledges) {
    struct Case {
        Value stored;
        bool known;
    };
    // Case, a trailing space and the type all count: neither true nor 1 is converted to the text.
    // The accepted value comes first, so the next case also proves that the controller goes back
    // to the notice.
    const Case cases[] = {{Value("YES"), true}, {Value("yes"), false}, {Value(true), false},
                          {Value(1), false},    {Value("YES "), false}, {Value(), false}};
    ShownWidget widget;
    widget.host.load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.debugDescription());
        EXPECT_TRUE(WidgetSandbox::sharedDefaults()->setObject(c.stored, "knowLockedUseDeclare").ok());
        // One controller serves all cases, so the answer has to be read from the defaults again
        // each time rather than remembered from loading.
        EXPECT_EQ(widget.controller->isKnowLockedUseDeclare(), c.known);
        widget.controller->setSelectedOpertaions(rows({1, 1}));
        widget.controller->updateDeviceOperationStatus();
        EXPECT_EQ(widget.controller->operationTable()->numberOfRows(), c.known ? 2 : 0);
        EXPECT_EQ(widget.controller->lockedBtn()->isHidden(), c.known);
    }
}

TEST_F(TodayStates, AcknowledgedWithAFailedFetchShowsTheEmptyState) {
    acknowledge();
    ShownWidget widget;
    // No hand-off record: the account is not valid and the fetch fails at once.
    widget.host.appear();
    auto& c = *widget.controller;
    ASSERT_TRUE(c.selectedOpertaions());
    // A failed fetch leaves an empty list, not a null one, and that leads to the 110-point empty
    // state.
    EXPECT_TRUE(c.selectedOpertaions()->empty());
    EXPECT_EQ(c.preferredContentSize(), (Size{375, 110}));
    EXPECT_EQ(c.operationTable()->numberOfRows(), 0);
    EXPECT_FALSE(c.emptyImage()->isHidden());
    EXPECT_FALSE(c.emptyTips()->isHidden());
    EXPECT_TRUE(c.lockedLabel()->isHidden());
    EXPECT_TRUE(c.lockedBtn()->isHidden());
    EXPECT_EQ(c.emptyTips()->text(), WidgetSandbox::text("widget.operation.empty.content"));
    ASSERT_TRUE(c.emptyImage()->image());
    EXPECT_EQ(c.emptyImage()->image()->name(), "widget_icon_empty_tip");
    std::string snapshot = widget.host.snapshot();
    EXPECT_NE(snapshot.find("ImageView (20,25 11x11) image \"widget_icon_empty_tip\""), std::string::npos)
        << snapshot;
}

TEST_F(TodayStates, WidgetProtocol) {
    ShownWidget widget;
    widget.host.load();
    // Zero margins whatever the host proposes: the view spans the screen.
    EXPECT_EQ(widget.host.marginInsets(), (platform::EdgeInsets{0, 0, 0, 0}));
    EXPECT_EQ(widget.controller->widgetMarginInsetsForProposedMarginInsets({5, 6, 7, 8}),
              (platform::EdgeInsets{}));
    std::optional<platform::NCUpdateResult> result;
    widget.host.performUpdate([&](platform::NCUpdateResult r) { result = r; });
    // The result starts out empty, so this also requires the completion to have run before
    // performUpdate returns.
    EXPECT_EQ(result, platform::NCUpdateResult::NewData);
}

TEST_F(TodayStates, RowsOfDevicesMissingFromTheListAreOfflineAndInert) {
    acknowledge();
    ShownWidget widget;
    widget.host.appear();
    widget.controller->setSelectedOpertaions(rows({3}));
    widget.controller->updateDeviceOperationStatus();
    auto cells = widget.cells();
    ASSERT_EQ(cells.size(), 1u);
    const auto& cell = *cells[0];
    EXPECT_FALSE(widget.controller->selectedOpertaions()->at(0)->isOnline());
    EXPECT_EQ(cell.deviceName()->text(), "");
    EXPECT_EQ(cell.deviceStatus()->text(), WidgetSandbox::text("widget.operation.device.offline"));
    for (int i = 0; i < 5; ++i) {
        // The row has three commands, but all five slots stay without image and operation, because
        // the device is not in the list.
        EXPECT_FALSE(cell.operationImageArray()[i]->image());
        EXPECT_FALSE(cell.operationButtonArray()[i]->associatedObject("operation"));
        // A tap on the button does nothing visible.
        widget.host.tap(widget.centreOf(*cell.operationButtonArray()[i]));
    }
    EXPECT_TRUE(cell.operationClickStatus()->isHidden());
    EXPECT_FALSE(cell.deviceStatus()->isHidden());
    EXPECT_FALSE(cell.timer());
    EXPECT_FALSE(cell.clickContent());
    // Nor does one on the picture.
    widget.host.tap(widget.centreOf(*cell.deviceImage()));
    EXPECT_TRUE(widget.context->openedURLs().empty());
}

TEST_F(TodayStates, PicturesComeFromTheSharedContainerElseTheBundle) {
    // A picture in the model's folder, and one in the bundle only.
    std::filesystem::create_directories(WidgetSandbox::groupContainer() + "/m.test");
    // A real image under a name of its own, so a match on "pic.png" can only come from this
    // folder. copy_file doesn't create directories, hence the step before it.
    std::filesystem::copy_file(widget_test::kBundleSource + std::string("/widget_icon_locked_know.png"),
                               WidgetSandbox::groupContainer() + "/m.test/pic.png");
    acknowledge();
    ShownWidget widget;
    widget.host.appear();
    auto list = std::make_shared<TodayViewController::OperationList>();
    // The third name, joined to the model's folder, leads back to the picture that does exist.
    // Finding nothing there shows that the name itself is refused, not that a file is absent.
    for (const char* name : {"pic.png", "widget_icon_empty_tip", "../m.test/pic.png",
                             "../../../bundles/ombrik.widget/widget_icon_empty_tip", "/etc/hostname", ""}) {
        Value row = json(R"({"did": "d", "model": "m.test"})");
        row.set("deviceImage", name);
        list->push_back(QZDataFastOperation::dataWithJSONObject(row));
    }
    widget.controller->setSelectedOpertaions(list);
    widget.controller->updateDeviceOperationStatus();
    auto cells = widget.cells();
    // All six rows share one did and still get a cell each. The order of the list is kept, which
    // the indexes below rely on.
    ASSERT_EQ(cells.size(), 6u);
    ASSERT_TRUE(cells[0]->deviceImage()->image());
    EXPECT_EQ(cells[0]->deviceImage()->image()->source(), platform::Image::Source::File);
    EXPECT_EQ(cells[0]->deviceImage()->image()->name(), "pic.png");
    ASSERT_TRUE(cells[1]->deviceImage()->image());
    EXPECT_EQ(cells[1]->deviceImage()->image()->source(), platform::Image::Source::Bundle);
    // Names that would leave the folder find nothing anywhere.
    for (std::size_t i = 2; i < cells.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(cells[i]->deviceImage()->image());
    }
}

TEST(TodayUrl, TheDidIsPercentEncodedOutsideTheUnreservedSet) {
    struct Case {
        const char* did;
        const char* url;
    };
    // A percent sign is itself encoded, so "%41" becomes "%2541" and decodes back to the same
    // text, not to "A". Text outside ASCII is encoded byte by byte: the two UTF-8 bytes C3 A9 give
    // "%C3%A9". An empty did still gives the prefix.
    const Case cases[] = {
        {"100100001", "ombrik://did=100100001"},
        {"blt.3.1a-B_c~d", "ombrik://did=blt.3.1a-B_c~d"},
        {"a b/c?d&e=f#g", "ombrik://did=a%20b%2Fc%3Fd%26e%3Df%23g"},
        {"%41", "ombrik://did=%2541"},
        {"\xC3\xA9", "ombrik://did=%C3%A9"},
        {"", "ombrik://did="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.did);
        EXPECT_EQ(TodayViewController::openDeviceUrl(c.did), c.url);
    }
}

}  // namespace
