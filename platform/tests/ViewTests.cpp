// The headless view tree: constraint layout, coordinates, hit-testing, taps,
// images and the text description.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <any>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Button.h"
#include "platform/DeviceFacts.h"
#include "platform/Image.h"
#include "platform/ImageView.h"
#include "platform/Label.h"
#include "platform/Screen.h"
#include "platform/TableView.h"
#include "platform/View.h"
#include "platform/ViewController.h"
#include "testing/Sandbox.h"

namespace {

using namespace platform;
using ombrik::test::Sandbox;
using A = LayoutAttribute;

void expectRect(const Rect& actual, const Rect& expected, const std::string& what = {}) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9) << what;
    EXPECT_NEAR(actual.y, expected.y, 1e-9) << what;
    EXPECT_NEAR(actual.width, expected.width, 1e-9) << what;
    EXPECT_NEAR(actual.height, expected.height, 1e-9) << what;
}

// The first bytes of a PNG file: signature and IHDR chunk (the CRC and the
// rest of the file don't matter to a header read).
std::string pngHeader(std::uint32_t width, std::uint32_t height) {
    // The length is given so that the string is taken as counted bytes.
    std::string out("\x89PNG\r\n\x1a\n", 8);
    auto be32 = [&](std::uint32_t v) {
        // PNG stores numbers with the highest byte first: 300 becomes 00 00 01 2c.
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
    };
    // The chunk length covers its data alone: four bytes of width, four of height and the five
    // bytes after them.
    be32(13);
    out += "IHDR";
    be32(width);
    be32(height);
    // Without the count the string would end at the first zero byte and hold two bytes instead of
    // five.
    out += std::string("\x08\x06\x00\x00\x00", 5);
    be32(0);
    return out;
}

// A row of a device list laid out the way the widget's rows are: a 54-point
// picture at the left margin S, centred; a name and a status on the
// picture's top line; five 23-point icons along the picture's bottom, a gap
// G apart; a 40-point-wide tap area over each icon, 5 points from the row's
// top and bottom.
struct Row {
    // The cell's tree holds all the other views; the pointers kept here only let a test find them
    // and read their frames.
    std::shared_ptr<TableViewCell> cell;
    std::shared_ptr<ImageView> picture = std::make_shared<ImageView>();
    std::shared_ptr<Label> name = std::make_shared<Label>();
    std::shared_ptr<Label> status = std::make_shared<Label>();
    std::vector<std::shared_ptr<ImageView>> icons;
    std::vector<std::shared_ptr<Button>> buttons;

    explicit Row(double W) {
        // For W = 375 this gives R = 84, S = 30 and G = (375 - 30 - 20 - 54 - 115) / 5 = 31.2. The
        // 115 is five icons of 23, and the 20 is the margin left at the right edge. R is rounded
        // up: 320 gives 71.68, hence 72.
        const double R = std::ceil(W * 84 / 375), S = 30 * W / 375, G = (W - S - 20 - 54 - 115) / 5;
        cell = std::make_shared<TableViewCell>(TableViewCellStyle::Subtitle, "row");
        cell->setFrame({0, 0, W, R});
        const auto& content = *cell->contentView();
        cell->contentView()->addSubview(picture);
        picture->constrain(A::Width, 54);
        picture->constrain(A::Height, 54);
        // No top is set; it follows from the centre and the height. In a row of 84 it is 42 - 27 =
        // 15.
        picture->constrain(A::CenterY, content, A::CenterY);
        picture->constrain(A::Left, content, A::Left, S);
        name->setFontSize(14);
        name->setText("Lamp");
        // Only the left and top are fixed. Width and height come from the label's measured text,
        // so a new text needs no new constraint. The label isn't in the tree yet, which is fine
        // because constraints are resolved at layout.
        name->constrain(A::Left, *picture, A::Right, G);
        name->constrain(A::Top, *picture, A::Top);
        status->setFontSize(14);
        status->setText("Online");
        status->constrain(A::Top, *picture, A::Top);
        // The offset is added to the content's right edge, so -20 lies inside it. With no left
        // constraint, a longer status grows to the left.
        status->constrain(A::Right, content, A::Right, -20);
        cell->contentView()->addSubview(name);
        cell->contentView()->addSubview(status);
        for (int i = 0; i < 5; ++i) {
            auto icon = std::make_shared<ImageView>();
            icon->constrain(A::Width, 23);
            icon->constrain(A::Height, 23);
            icon->constrain(A::Bottom, *picture, A::Bottom);
            // Each step is one gap and one icon. For W = 375, icon 1 starts at 84 + 31.2 + 54.2 =
            // 169.4.
            icon->constrain(A::Left, *picture, A::Right, G + i * (G + 23));
            auto button = std::make_shared<Button>();
            button->constrain(A::Width, 40);
            // This is a plain number worked out from R now, not a link to the cell's height, so it
            // stays the same when the cell is resized later.
            button->constrain(A::Height, R - 10);
            // The button is wider than its icon and sticks out 8.5 points on each side. Neighbours
            // don't overlap, because icons are G + 23 apart: 54.2 points at W = 375 and still
            // 44.08 at W = 320.
            button->constrain(A::CenterX, *icon, A::CenterX);
            button->constrain(A::Top, *cell, A::Top, 5);  // the row itself, an ancestor
            cell->contentView()->addSubview(icon);
            // The button is added after its icon and so lies on top of it, where it gets the
            // touch.
            cell->contentView()->addSubview(button);
            icons.push_back(icon);
            buttons.push_back(button);
        }
    }
};

TEST(ViewLayout, ConstraintsBecomeFramesOfARow) {
    Row row(375);
    row.cell->layoutIfNeeded();
    expectRect(row.cell->contentView()->frame(), {0, 0, 375, 84}, "content view");
    expectRect(row.picture->frame(), {30, 15, 54, 54}, "picture");
    // Labels take their text's measured size.
    const double nameWidth = Label::measureText("Lamp", 14, 1).width;
    const double statusWidth = Label::measureText("Online", 14, 1).width;
    // The expected frames below use the same measuring function, so a measured width of zero would
    // agree with itself. This line rules that out.
    EXPECT_GT(nameWidth, 20);
    // The left edge is the picture's right edge, 30 + 54, plus the gap of 31.2. One line at font
    // size 14 is 17 points high.
    expectRect(row.name->frame(), {115.2, 15, nameWidth, 17}, "name");
    expectRect(row.status->frame(), {355 - statusWidth, 15, statusWidth, 17}, "status");
    // The steps are 31.2 + 23 = 54.2. The icons' top is the picture's bottom minus their height,
    // 69 - 23 = 46.
    const double iconX[] = {115.2, 169.4, 223.6, 277.8, 332.0};
    for (int i = 0; i < 5; ++i) {
        expectRect(row.icons[i]->frame(), {iconX[i], 46, 23, 23}, "icon " + std::to_string(i));
        // The button's left edge is the icon's centre minus half of 40, and its height is 84 - 10.
        expectRect(row.buttons[i]->frame(), {iconX[i] + 11.5 - 20, 5, 40, 74},
                   "button " + std::to_string(i));
    }
}

TEST(ViewLayout, RowGeometryFollowsTheScreenWidth) {
    struct Case {
        // R repeats the rounding done in Row by hand: 414 * 84 / 375 is 92.736, so the row is 93
        // high.
        double W, R;
    } cases[] = {{320, 72}, {375, 84}, {414, 93}};
    for (const auto& c : cases) {
        Row row(c.W);
        row.cell->layoutIfNeeded();
        // Adds the width to the message of any check that fails below, since the loop runs the
        // same lines for each case.
        SCOPED_TRACE(c.W);
        EXPECT_NEAR(row.picture->frame().midY(), c.R / 2, 1e-9);
        EXPECT_NEAR(row.picture->frame().x, 30 * c.W / 375, 1e-9);
        // The last icon ends 20 points before the right edge.
        EXPECT_NEAR(row.icons[4]->frame().maxX(), c.W - 20, 1e-9);
        EXPECT_NEAR(row.buttons[4]->frame().height, c.R - 10, 1e-9);
        EXPECT_NEAR(row.status->frame().maxX(), c.W - 20, 1e-9);
    }
}

TEST(ViewLayout, ChangesOfTextOrSizeLayOutAgain) {
    Row row(375);
    row.cell->layoutIfNeeded();
    row.status->setText("Shared device");
    row.name->setText("");
    // Checked on the content view, because the labels' frames are set when their superview is laid
    // out. If a new text didn't mark it, layoutIfNeeded would have nothing to do and the old
    // widths would stay.
    EXPECT_TRUE(row.cell->contentView()->needsLayout());
    row.cell->layoutIfNeeded();
    const double statusWidth = Label::measureText("Shared device", 14, 1).width;
    expectRect(row.status->frame(), {355 - statusWidth, 15, statusWidth, 17}, "status keeps its right edge");
    // An empty text measures zero both ways, but the left and top constraints still place the
    // label.
    expectRect(row.name->frame(), {115.2, 15, 0, 0}, "empty name");

    // A taller row re-centres the picture and stretches the tap areas.
    row.cell->setFrame({0, 0, 375, 100});
    row.cell->layoutIfNeeded();
    // The new centre is 50, so the picture's top is 50 - 27 = 23 and its bottom 77, which the
    // icons follow.
    expectRect(row.picture->frame(), {30, 23, 54, 54});
    EXPECT_NEAR(row.buttons[0]->frame().height, 74, 1e-9);  // a constant stays a constant
    EXPECT_NEAR(row.icons[0]->frame().maxY(), 77, 1e-9);
}

TEST(ViewLayout, SiblingsArePlacedAfterTheViewsTheyReferTo) {
    auto parent = std::make_shared<View>(Rect{0, 0, 200, 100});
    auto follower = std::make_shared<View>();
    auto leader = std::make_shared<View>();
    parent->addSubview(follower);  // added first, depends on the later one
    parent->addSubview(leader);
    leader->constrain(A::Left, *parent, A::Left, 10);
    leader->constrain(A::Top, *parent, A::Top, 10);
    leader->constrain(A::Width, 50);
    // The last two arguments are the constant and the multiplier: 100 * 0.5 + 0 = 50.
    leader->constrain(A::Height, *parent, A::Height, 0, 0.5);
    follower->constrain(A::Left, *leader, A::Right, 5);
    // Left and right together give the width: from 10 + 50 + 5 = 65 to 200 - 5 = 195 makes 130.
    follower->constrain(A::Right, *parent, A::Right, -5);
    follower->constrain(A::CenterY, *leader, A::CenterY);
    follower->constrain(A::Height, 10);
    parent->layoutIfNeeded();
    expectRect(leader->frame(), {10, 10, 50, 50});
    // The y comes from the leader's centre, 35, minus half of the height of 10. Had the follower
    // been placed in the order of adding, the leader's frame would still have been empty and these
    // numbers wrong.
    expectRect(follower->frame(), {65, 30, 130, 10});
}

TEST(ViewLayout, ConstraintsThatCannotBeMetStillEnd) {
    auto parent = std::make_shared<View>(Rect{0, 0, 200, 100});
    auto a = std::make_shared<View>(Rect{0, 0, 10, 10});
    auto b = std::make_shared<View>(Rect{0, 0, 10, 10});
    parent->addSubview(a);
    parent->addSubview(b);
    a->constrain(A::Left, *b, A::Right);
    // Each view now has to start where the other ends, which no pair of positions can satisfy.
    b->constrain(A::Left, *a, A::Right);
    parent->layoutIfNeeded();  // a cycle is broken, not followed for ever
    // Only the width is checked, since no position would be right in a cycle.
    EXPECT_EQ(a->frame().width, 10);

    // A partner that has left the tree (and been freed) is ignored, never
    // followed: the other constraints still apply.
    auto gone = std::make_shared<View>(Rect{50, 50, 10, 10});
    auto c = std::make_shared<View>(Rect{1, 2, 3, 4});
    parent->addSubview(gone);
    parent->addSubview(c);
    c->constrain(A::Left, *gone, A::Right);
    c->constrain(A::Width, 30);
    gone->removeFromSuperview();
    // Removing the view from the tree leaves this local pointer as its owner. The reset frees it,
    // so a constraint that kept a bare address would now point at freed memory.
    gone.reset();
    parent->layoutIfNeeded();
    // The width constraint applies, while x, y and height stay as the view was created.
    expectRect(c->frame(), {1, 2, 30, 4});
}

TEST(ViewGeometry, PointsConvertBetweenViewsThroughScrollPositions) {
    auto root = std::make_shared<View>(Rect{0, 0, 375, 600});
    auto table = std::make_shared<View>(Rect{0, 100, 375, 400});
    auto cell = std::make_shared<View>(Rect{0, 168, 375, 84});
    auto button = std::make_shared<View>(Rect{100, 5, 40, 74});
    root->addSubview(table);
    table->addSubview(cell);
    cell->addSubview(button);
    table->setBoundsOrigin({0, 50});  // scrolled down by 50

    // A null target means the coordinates of the root. Each level adds its view's origin, and the
    // table's scroll position is subtracted once for what lies inside it, giving y = 223.
    EXPECT_EQ(button->convertPointToView({0, 0}, nullptr), (Point{100, 100 - 50 + 168 + 5}));
    // The reverse path from the root: 110 - 100 = 10 and 230 - 223 = 7.
    EXPECT_EQ(button->convertPointFromView({110, 230}, root.get()), (Point{10, 7}));
    // A frame is given in the superview's coordinates, so the conversion starts at the cell and
    // not at the button. The table's scroll position doesn't count, because the result is in the
    // table's own content coordinates: 168 + 5 = 173.
    EXPECT_EQ(cell->convertRectToView(button->frame(), table.get()), (Rect{100, 173, 40, 74}));
    EXPECT_EQ(root->convertPointToView({0, 0}, root.get()), (Point{0, 0}));
    EXPECT_EQ(button->root(), root.get());
}

TEST(ViewHierarchy, MovingRemovingAndCycles) {
    auto a = std::make_shared<View>();
    auto b = std::make_shared<View>();
    auto child = std::make_shared<View>();
    a->addSubview(child);
    b->addSubview(child);  // moves
    EXPECT_TRUE(a->subviews().empty());
    EXPECT_EQ(child->superview(), b.get());
    // Accepting this would make two views own each other, so neither would be freed and a walk
    // down the tree would not end.
    child->addSubview(b);  // an ancestor can't become a subview
    EXPECT_TRUE(child->subviews().empty());
    child->addSubview(child);
    EXPECT_TRUE(child->subviews().empty());

    // A subview outliving its superview forgets it.
    b.reset();
    EXPECT_EQ(child->superview(), nullptr);
}

// A host redraws a tree only after the change count moved, so every change
// of what a view shows, where it is or what it holds must move it.
TEST(ViewChanges, EverySetterOfWhatIsShownMovesTheChangeCount) {
    auto root = std::make_shared<View>(Rect{0, 0, 100, 100});
    auto child = std::make_shared<View>();
    root->addSubview(child);
    auto label = std::make_shared<Label>();
    auto button = std::make_shared<Button>();
    auto image = std::make_shared<ImageView>();
    auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "row");
    auto table = std::make_shared<TableView>(Rect{0, 0, 100, 100});
    auto controller = std::make_shared<ViewController>();
    // The entries run in this order on the same objects. From the fourth one on child is out of
    // the tree, so its later setters have to move the count for a detached view too. A setter
    // added to a view class needs an entry here.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"frame", [&] { child->setFrame({1, 2, 3, 4}); }},
        {"bounds origin", [&] { root->setBoundsOrigin({0, 5}); }},
        {"add subview", [&] { root->addSubview(std::make_shared<View>()); }},
        {"remove from superview", [&] { child->removeFromSuperview(); }},
        {"hidden", [&] { child->setHidden(true); }},
        {"alpha", [&] { child->setAlpha(0.5); }},
        {"background", [&] { child->setBackgroundColor(Color::white()); }},
        {"clips", [&] { child->setClipsToBounds(true); }},
        {"needs layout", [&] { child->setNeedsLayout(); }},
        {"constraint", [&] { child->constrain(A::Width, 10); }},
        {"constraint to a view", [&] { child->constrain(A::Left, *root, A::Left); }},
        {"constraints removed", [&] { child->removeConstraints(); }},
        {"label text", [&] { label->setText("on"); }},
        {"label font size", [&] { label->setFontSize(20); }},
        {"label colour", [&] { label->setTextColor(Color::white()); }},
        {"label lines", [&] { label->setNumberOfLines(2); }},
        {"label line breaks", [&] { label->setLineBreakMode(LineBreakMode::TruncateTail); }},
        {"label alignment", [&] { label->setTextAlignment(TextAlignment::Center); }},
        {"button title", [&] { button->setTitle("Go"); }},
        {"button title colour", [&] { button->setTitleColor(Color::black()); }},
        {"button background", [&] { button->setBackgroundImage(nullptr); }},
        {"button font size", [&] { button->setTitleFontSize(12); }},
        {"button enabled", [&] { button->setEnabled(false); }},
        {"image", [&] { image->setImage(nullptr); }},
        {"content mode", [&] { image->setContentMode(ContentMode::AspectFit); }},
        {"cell selected", [&] { cell->setSelected(true); }},
        {"cell selection style", [&] { cell->setSelectionStyle(TableViewCellSelectionStyle::None); }},
        {"table separator", [&] { table->setSeparatorStyle(TableViewCellSeparatorStyle::None); }},
        {"table row height", [&] { table->setRowHeight(30); }},
        {"table reload", [&] { table->reloadData(); }},
        {"preferred size", [&] { controller->setPreferredContentSize({100, 110}); }},
    };
    for (const auto& [what, change] : changes) {
        const auto before = viewChangeCount();
        change();
        // Only growth is required, as one setter may move the count more than once.
        EXPECT_GT(viewChangeCount(), before) << what;
    }
    // Reading a laid-out tree changes nothing.
    (void)describeViewTree(*root);
    // The count is read after a first description, because that one may still have to lay out the
    // tree, which can move the count itself.
    const auto before = viewChangeCount();
    (void)describeViewTree(*root);
    EXPECT_EQ(viewChangeCount(), before);
}

TEST(ViewTouches, HitTestingFindsTheTopmostViewThatTakesTouches) {
    struct Fixture {
        std::shared_ptr<View> root = std::make_shared<View>(Rect{0, 0, 100, 100});
        std::shared_ptr<View> below = std::make_shared<View>(Rect{10, 10, 50, 50});
        std::shared_ptr<View> above = std::make_shared<View>(Rect{30, 30, 50, 50});
        std::shared_ptr<Label> label = std::make_shared<Label>(Rect{5, 5, 20, 20});
        std::shared_ptr<View> overhang = std::make_shared<View>(Rect{40, 40, 30, 30});
        Fixture() {
            // The order of adding is the stacking order. below covers (10,10) to (60,60) and above
            // covers (30,30) to (80,80), so both contain the point (40,40).
            root->addSubview(below);
            root->addSubview(above);
            above->addSubview(label);     // at (35,35)-(55,55) in the root
            below->addSubview(overhang);  // reaches past `below` to (80,80)
        }
    };
    // The expected view is given as a function because each case builds its own fixture, whose
    // views don't exist yet when the table is written.
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        Point point;
        std::function<View*(Fixture&)> expected;
    } cases[] = {
        {"later sibling is on top", {}, {40, 40}, [](Fixture& f) { return f.above.get(); }},
        {"label takes no touch", {}, {36, 36}, [](Fixture& f) { return f.above.get(); }},
        {"interactive label", [](Fixture& f) { f.label->setUserInteractionEnabled(true); }, {36, 36},
         [](Fixture& f) { return f.label.get(); }},
        {"only the lower view there", {}, {15, 15}, [](Fixture& f) { return f.below.get(); }},
        {"hidden view is skipped", [](Fixture& f) { f.above->setHidden(true); }, {40, 40},
         [](Fixture& f) { return f.below.get(); }},
        {"alpha 0.01 is skipped", [](Fixture& f) { f.above->setAlpha(0.01); }, {40, 40},
         [](Fixture& f) { return f.below.get(); }},
        {"alpha 0.02 is hit", [](Fixture& f) { f.above->setAlpha(0.02); }, {40, 40},
         [](Fixture& f) { return f.above.get(); }},
        {"no interaction: view and subviews skipped",
         [](Fixture& f) {
             // The label is made interactive on purpose, so that only its superview's switch can
             // keep the touch from it. The point also lies in below, which then takes it.
             f.above->setUserInteractionEnabled(false);
             f.label->setUserInteractionEnabled(true);
         },
         {36, 36}, [](Fixture& f) { return f.below.get(); }},
        {"subview inside its superview", [](Fixture& f) { f.above->setHidden(true); }, {55, 55},
         [](Fixture& f) { return f.overhang.get(); }},
        {"subview outside its superview's bounds",
         [](Fixture& f) { f.above->setHidden(true); }, {65, 65},
         [](Fixture& f) { return f.root.get(); }},
        {"outside the root", {}, {100, 50}, [](Fixture&) -> View* { return nullptr; }},
        {"hidden root", [](Fixture& f) { f.root->setHidden(true); }, {15, 15},
         [](Fixture&) -> View* { return nullptr; }},
    };
    // Two cases turn on bounds. (65,65) lies on overhang but outside below, whose bounds limit its
    // subviews, so the root is hit. x = 100 is already outside a root 100 wide, since the right
    // edge doesn't belong to a view.
    for (const auto& c : cases) {
        // A new fixture for each case keeps one case's changes from reaching the next.
        Fixture f;
        // Cases without a change hold an empty function, and calling one would throw.
        if (c.change) c.change(f);
        EXPECT_EQ(f.root->hitTest(c.point), c.expected(f)) << c.name;
    }
}

struct Operation {
    std::string method;
};

TEST(ViewTouches, ATapRunsAButtonsActionsWithItsAttachedValues) {
    auto root = std::make_shared<View>(Rect{0, 0, 200, 100});
    auto button = std::make_shared<Button>(Rect{10, 10, 40, 40});
    root->addSubview(button);
    // The value is stored as a shared pointer but read back by the type it points to, as
    // associatedObject<Operation>.
    button->setAssociatedObject("operation", std::make_shared<Operation>(Operation{"toggle"}));
    button->setAssociatedObject("index", 3);

    std::vector<std::string> seen;
    button->addTouchUpInsideAction([&](Button& b) {
        auto op = b.associatedObject<Operation>("operation");
        seen.push_back(op ? op->method : "none");
        // A value of another type reads as none.
        EXPECT_EQ(b.associatedObject<std::string>("operation"), nullptr);
        // The untyped getter returns a pointer to the stored std::any. The cast has to name
        // exactly the stored type, int; another number type would throw.
        EXPECT_EQ(std::any_cast<int>(*b.associatedObject("index")), 3);
    });
    button->addTouchUpInsideAction([&](Button&) { seen.push_back("second"); });

    EXPECT_TRUE(root->tap({20, 20}));
    EXPECT_EQ(seen, (std::vector<std::string>{"toggle", "second"}));

    // Cleared values are gone; the action still runs.
    button->setAssociatedObject("operation", std::any());
    EXPECT_EQ(button->associatedObject("operation"), nullptr);
    seen.clear();
    // The button covers 10 up to but not including 50, so (49,49) is still inside and x = 50 below
    // is not.
    EXPECT_TRUE(root->tap({49, 49}));
    EXPECT_EQ(seen, (std::vector<std::string>{"none", "second"}));

    // Just outside the button: nothing takes the tap.
    seen.clear();
    // The root itself is hit here, but it has no action or recogniser, so tap returns false.
    EXPECT_FALSE(root->tap({50, 20}));
    EXPECT_TRUE(seen.empty());
}

TEST(ViewTouches, TapsGoToTheNearestViewThatHandlesThem) {
    auto root = std::make_shared<View>(Rect{0, 0, 200, 200});
    auto panel = std::make_shared<View>(Rect{0, 0, 200, 100});
    auto picture = std::make_shared<ImageView>();
    picture->setFrame({10, 10, 54, 54});
    auto caption = std::make_shared<Label>(Rect{70, 10, 100, 20});
    auto button = std::make_shared<Button>(Rect{70, 40, 40, 40});
    root->addSubview(panel);
    panel->addSubview(picture);
    panel->addSubview(caption);
    panel->addSubview(button);

    std::vector<std::string> log;
    // The recogniser reports the view it is attached to; a wrong one would show up as a question
    // mark in the log.
    auto onPicture = std::make_shared<TapGestureRecognizer>([&](TapGestureRecognizer& r) {
        log.push_back(r.view() == picture.get() ? "picture" : "?");
    });
    auto onPanel = std::make_shared<TapGestureRecognizer>([&](TapGestureRecognizer&) { log.push_back("panel"); });
    picture->addGestureRecognizer(onPicture);
    panel->addGestureRecognizer(onPanel);
    button->addTouchUpInsideAction([&](Button&) { log.push_back("button"); });

    // Unlike the hit-testing cases, these share one tree and their changes add up. The picture
    // stays interactive from the second case on, which the sixth needs: there the picture is hit,
    // its recogniser is off, and the tap moves up to the panel.
    struct Case {
        const char* name;
        std::function<void()> change;
        Point point;
        std::vector<std::string> expected;
    } cases[] = {
        // The picture takes no touch of its own until told to.
        {"picture without interaction", {}, {20, 20}, {"panel"}},
        {"interactive picture", [&] { picture->setUserInteractionEnabled(true); }, {20, 20}, {"picture"}},
        {"label passes to the panel", {}, {80, 15}, {"panel"}},
        {"button wins over the panel's recogniser", {}, {80, 50}, {"button"}},
        {"disabled button passes it on", [&] { button->setEnabled(false); }, {80, 50}, {"panel"}},
        {"disabled recogniser is skipped", [&] { onPicture->setEnabled(false); }, {20, 20}, {"panel"}},
        {"nothing below the panel", {}, {20, 150}, {}},
    };
    for (const auto& c : cases) {
        log.clear();
        if (c.change) c.change();
        // The return value has to agree with the log: true exactly when something handled the tap.
        EXPECT_EQ(root->tap(c.point), !c.expected.empty()) << c.name;
        EXPECT_EQ(log, c.expected) << c.name;
    }

    // Removal goes by address. The test still owns the recogniser, so it can check that the link
    // back to the view is cleared as well.
    picture->removeGestureRecognizer(onPicture.get());
    EXPECT_EQ(onPicture->view(), nullptr);
    EXPECT_TRUE(picture->gestureRecognizers().empty());

    // A tap given to a view stays inside it: the root's recogniser hears
    // only taps given to the root.
    panel->removeGestureRecognizer(onPanel.get());
    root->addGestureRecognizer(
        std::make_shared<TapGestureRecognizer>([&](TapGestureRecognizer&) { log.push_back("root"); }));
    log.clear();
    // The point is in the panel's coordinates. The panel starts at the root's origin, so the same
    // numbers serve for both taps.
    EXPECT_FALSE(panel->tap({80, 15}));
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(root->tap({80, 15}));
    EXPECT_EQ(log, (std::vector<std::string>{"root"}));
}

TEST(ViewTouches, AnActionMayRemoveItsOwnButton) {
    auto root = std::make_shared<View>(Rect{0, 0, 100, 100});
    std::weak_ptr<Button> watch;
    {
        auto button = std::make_shared<Button>(Rect{0, 0, 50, 50});
        // When this block ends the tree alone owns the button, and the weak pointer can tell later
        // whether it was freed.
        watch = button;
        root->addSubview(button);
        button->addTouchUpInsideAction([](Button& b) {
            // This drops the tree's hold on the button while its action is running. The next line
            // still uses the button, so tap has to keep it alive until the action returns.
            b.removeFromSuperview();
            b.setTitle("still here");
        });
    }
    EXPECT_TRUE(root->tap({10, 10}));
    EXPECT_TRUE(root->subviews().empty());
    // The hold taken for the tap must also end with it, otherwise the button would leak.
    EXPECT_TRUE(watch.expired());
}

TEST(Images, BundleImagesByCheckedName) {
    Sandbox sandbox;
    // The picture is asked for without its extension or the @2x part. That part sets the scale, so
    // 22 pixels become 11 points.
    sandbox.writeBundleFile("widget_icon_empty_tip@2x.png", pngHeader(22, 22));
    sandbox.writeBundleFile("plain.png", pngHeader(105, 29));
    // The name has the right extension, so only a look at the content can refuse it.
    sandbox.writeBundleFile("notes.png", "just text, not a picture");

    auto tip = Image::named("widget_icon_empty_tip");
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->source(), Image::Source::Bundle);
    EXPECT_EQ(tip->name(), "widget_icon_empty_tip");
    EXPECT_EQ(tip->pixelWidth(), 22u);
    EXPECT_EQ(tip->scale(), 2);
    EXPECT_EQ(tip->size(), (Size{11, 11}));

    auto plain = Image::named("plain", *sandbox.bundle());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), (Size{105, 29}));
    EXPECT_EQ(plain->scale(), 1);

    // Some of these names hold a path, which must be refused even where it would lead to an
    // existing picture. "notes" exists, but is no PNG.
    for (const char* bad : {"", "missing", "notes", "../plain", "sub/plain", ".."})
        EXPECT_FALSE(Image::named(bad)) << bad;
    // The length of 7 keeps the zero byte and the x after it. Passed on as a C string the name
    // would end at the zero byte and match plain.png.
    EXPECT_FALSE(Image::named(std::string_view("plain\0x", 7)));
}

TEST(Images, FilesMustBeReadablePngPictures) {
    Sandbox sandbox;
    const std::string dir = sandbox.root() + "/shared/model.x1";
    sandbox.writeFile("shared/model.x1/pic.png", pngHeader(300, 200));
    sandbox.writeFile("shared/model.x1/pic@3x.png", pngHeader(300, 200));
    // Twenty bytes are the signature (8), the chunk's length and type (4 + 4) and the width (4),
    // so the file ends just before the height.
    std::string truncated = pngHeader(300, 200).substr(0, 20);
    sandbox.writeFile("shared/model.x1/short.png", truncated);
    // The header is complete here, but a picture without width has no usable size.
    sandbox.writeFile("shared/model.x1/zero.png", pngHeader(0, 5));
    sandbox.writeFile("shared/model.x1/text.png", "hello");
    // The mode lets this user open the FIFO, so it isn't refused merely for lack of permission.
    ASSERT_EQ(::mkfifo((dir + "/fifo.png").c_str(), 0600), 0);

    auto pic = Image::withContentsOfFile(dir + "/pic.png");
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->source(), Image::Source::File);
    EXPECT_EQ(pic->name(), "pic.png");
    EXPECT_EQ(pic->path(), dir + "/pic.png");
    EXPECT_EQ(pic->size(), (Size{300, 200}));
    // Points are pixels divided by the scale and are not rounded: 200 / 3 stays a fraction.
    EXPECT_EQ(Image::withContentsOfFile(dir + "/pic@3x.png")->size(), (Size{100, 200.0 / 3}));

    // A FIFO is refused without waiting for a writer.
    for (const char* bad : {"/missing.png", "/short.png", "/zero.png", "/text.png", "/fifo.png", ""})
        EXPECT_FALSE(Image::withContentsOfFile(dir + bad)) << bad;
    // The empty entry in the loop above stood for the directory itself; this is a path with
    // nothing in it.
    EXPECT_FALSE(Image::withContentsOfFile(""));
}

TEST(Images, AspectFitKeepsTheImageShapeInsideTheView) {
    // Built from its numbers without a file, as placing an image needs only its size: 44 by 22
    // pixels at scale 1.
    auto image = std::make_shared<const Image>(Image::Source::File, "wide.png", "/x/wide.png", 44, 22, 1);
    ImageView view(image);
    EXPECT_EQ(view.frame(), (Rect{0, 0, 44, 22}));
    view.setFrame({0, 0, 54, 54});
    view.setContentMode(ContentMode::AspectFit);
    // The smaller of the ratios 54 / 44 and 54 / 22 is used, so the width fills the view, the
    // height is 27, and (54 - 27) / 2 = 13.5 is left above and below.
    EXPECT_EQ(view.imageRect(), (Rect{0, 13.5, 54, 27}));
    view.setContentMode(ContentMode::AspectFill);
    // Filling uses the larger ratio, 54 / 22. The picture is 108 wide and reaches 27 points past
    // each side.
    EXPECT_EQ(view.imageRect(), (Rect{-27, 0, 108, 54}));
    view.setContentMode(ContentMode::ScaleToFill);
    EXPECT_EQ(view.imageRect(), (Rect{0, 0, 54, 54}));
    view.setImage(nullptr);
    EXPECT_TRUE(view.imageRect().isEmpty());
}

TEST(Screen, WidthComesFromTheHostUnlessSet) {
    auto facts = std::make_shared<FakeDeviceFacts>();
    facts->screenBoundsValue = {0, 0, 414, 736};
    DeviceFacts::setShared(facts);
    EXPECT_EQ(Screen::mainScreen()->bounds(), (Rect{0, 0, 414, 736}));
    EXPECT_EQ(Screen::mainScreen()->scale(), Screen::kDefaultScale);

    // A screen set by hand goes before the shared device facts, which are still in place here.
    Screen::setMainScreen(std::make_shared<Screen>(Rect{0, 0, 320, 568}, 3));
    EXPECT_EQ(Screen::mainScreen()->bounds().width, 320);
    EXPECT_EQ(Screen::mainScreen()->scale(), 3);
    // Both overrides are dropped, the screen and then the facts behind it, so the width falls back
    // to the host's default. As both are process-wide, this also keeps them from later tests.
    Screen::setMainScreen(nullptr);
    DeviceFacts::setShared(nullptr);
    EXPECT_EQ(Screen::mainScreen()->bounds().width, HostDeviceFacts::kDefaultScreenWidth);
}

// Answers a table's two questions, how many rows there are and what cell a row shows. A table
// using it must have a cell class registered under "row", because the dequeued cell is used
// without a null check.
class Rows : public TableViewDataSource {
public:
    std::int64_t count = 0;
    std::int64_t numberOfRowsInSection(TableView&, std::int64_t) override { return count; }
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, const IndexPath& index) override {
        auto cell = table.dequeueReusableCell("row");
        auto label = std::make_shared<Label>(Rect{10, 10, 100, 20});
        label->setText("Row " + std::to_string(index.row));
        // A reused cell still holds the label of its earlier row, which would show under the new
        // one. The loop walks a copy of the list, since removing a subview changes the list
        // itself.
        for (auto& old : std::vector(cell->contentView()->subviews())) old->removeFromSuperview();
        cell->contentView()->addSubview(label);
        return cell;
    }
};

TEST(ViewDescription, ListsWhatIsSeenWithFramesInTheRoot) {
    Sandbox sandbox;
    sandbox.writeBundleFile("widget_icon_locked_know.png", pngHeader(105, 29));
    sandbox.writeBundleFile("tip.png", pngHeader(11, 11));

    auto root = std::make_shared<View>(Rect{0, 0, 375, 200});
    auto notice = std::make_shared<Label>(Rect{20, 8, 335, 80});
    notice->setText("Say \"yes\"\nfirst");
    notice->setAlpha(0.8);
    // The text must be missing from the description below: a hidden view is left out together with
    // its content.
    auto hiddenTips = std::make_shared<Label>(Rect{40, 20, 315, 60});
    hiddenTips->setText("No operations");
    hiddenTips->setHidden(true);
    auto icon = std::make_shared<ImageView>(Image::named("tip"));
    icon->setFrame({20, 25, 11, 11});
    auto faint = std::make_shared<View>(Rect{0, 0, 10, 10});
    // So faint a view counts as not seen and gets no line, while the notice at 0.8 is listed with
    // its alpha.
    faint->setAlpha(0.005);
    auto button = std::make_shared<Button>(Rect{135, 161, 105, 29});
    button->setTitle("Got it");
    button->setBackgroundImage(Image::named("widget_icon_locked_know"));
    auto area = std::make_shared<Button>(Rect{300, 100, 40, 40});
    area->setEnabled(false);

    auto rows = std::make_shared<Rows>();
    rows->count = 10;
    auto table = std::make_shared<TableView>(Rect{0, 100, 375, 667});
    table->setRowHeight(84);
    // The class is registered before the tree is described, because that is when the table asks
    // for its cells.
    table->registerClass<TableViewCell>("row");
    table->setDataSource(rows);

    // The table goes in first, and the description lists subviews in the order they were added.
    root->addSubview(table);
    // The element type is written out because the views have different classes and the list needs
    // one common type.
    for (std::shared_ptr<View> v : std::vector<std::shared_ptr<View>>{notice, hiddenTips, icon, faint, button, area})
        root->addSubview(v);

    // The table is 667 high, so it makes cells for its first 8 rows, but only
    // the rows inside the 200-point root are seen.
    EXPECT_EQ(describeViewTree(*root),
              "View (0,0 375x200)\n"
              "  TableView (0,100 375x667) rows 10\n"
              "    TableViewCell (0,100 375x84)\n"
              "      View (0,100 375x84)\n"
              "        Label (10,110 100x20) \"Row 0\"\n"
              "    TableViewCell (0,184 375x84)\n"
              "      View (0,184 375x84)\n"
              "        Label (10,194 100x20) \"Row 1\"\n"
              "  Label (20,8 335x80) alpha 0.8 \"Say \\\"yes\\\"\\nfirst\"\n"
              "  ImageView (20,25 11x11) image \"tip\"\n"
              "  Button (135,161 105x29) title \"Got it\" background \"widget_icon_locked_know\"\n"
              "  Button (300,100 40x40) disabled\n");
    // 667 / 84 is 7.94, so eight rows are at least partly in the table. In the root they start at
    // 100, 184, 268 and so on, and only the first two begin above its bottom edge at 200.
    EXPECT_EQ(table->visibleCells().size(), 8u);
}

TEST(ViewDescription, NumbersAndTexts) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {{115.2, "115.2"}, {84, "84"}, {-1, "-1"}, {0.004, "0"}, {-0.001, "0"}, {31.25, "31.25"}, {2.0 / 3, "0.67"}};
    for (const auto& c : cases) EXPECT_EQ(formatPoints(c.value), c.text) << c.value;
    // A tab gets its short escape, another control byte its hex form, and the backslash is doubled
    // so that the escapes stay unambiguous.
    EXPECT_EQ(quoteText("a\tb\x01\\"), "\"a\\tb\\x01\\\\\"");
    EXPECT_EQ(quoteText("Lampe \xc3\xa0"), "\"Lampe \xc3\xa0\"");  // UTF-8 kept as it is
}

}  // namespace
