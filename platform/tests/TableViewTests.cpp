// Table views: rows in view, cell reuse, scrolling, footer and selection.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Button.h"
#include "platform/Label.h"
#include "platform/TableView.h"

namespace {

using namespace platform;

const std::string kIdentifier = "kRow";

// A row that counts how often it was handed out again, and shows up to three
// command buttons.
class CommandCell : public TableViewCell {
public:
    // The style argument is not passed on: the base class gets Subtitle whatever the table asks
    // for, and a later test reads that back.
    CommandCell(TableViewCellStyle style, std::string identifier)
        : TableViewCell(TableViewCellStyle::Subtitle, std::move(identifier)) {
        setSelectionStyle(TableViewCellSelectionStyle::None);
        title->setFrame({10, 10, 200, 20});
        contentView()->addSubview(title);
        for (int i = 0; i < 3; ++i) {
            // The buttons start at x 220, 270 and 320 and are 40 wide, so the last ends at 360,
            // inside a 375-point row.
            auto button = std::make_shared<Button>(Rect{220.0 + i * 50, 10, 40, 40});
            contentView()->addSubview(button);
            buttons.push_back(button);
        }
        // Counts constructions across all tables. The fixture sets it back to 0 because a static
        // outlives each test.
        ++made;
    }
    void prepareForReuse() override { ++reused; }

    // Sets the hidden state and tag of all three buttons, not only the ones in use, because a
    // reused cell still carries those of its former row. Tags encode row and button: row 2, button
    // 1 gives 21, while a hidden button gets 0.
    void configure(std::int64_t row, int commands) {
        title->setText("Row " + std::to_string(row));
        for (int i = 0; i < 3; ++i) {
            buttons[i]->setHidden(i >= commands);
            buttons[i]->setTag(i < commands ? row * 10 + i : 0);
        }
    }

    std::shared_ptr<Label> title = std::make_shared<Label>();
    std::vector<std::shared_ptr<Button>> buttons;
    int reused = 0;
    static inline int made = 0;
};

// Serves as both data source and delegate, and logs in asked the order in which the table requests
// rows, so tests can tell a kept cell from a requested one.
class Source : public TableViewDataSource, public TableViewDelegate {
public:
    std::int64_t rows = 0;
    int commands = 3;
    std::vector<std::int64_t> asked;
    std::vector<IndexPath> selected;

    std::int64_t numberOfRowsInSection(TableView&, std::int64_t section) override {
        EXPECT_EQ(section, 0);
        return rows;
    }
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, const IndexPath& index) override {
        asked.push_back(index.row);
        // The table takes a pooled cell or builds one from the registered class. If neither gives
        // a CommandCell, the null result leaves the row empty.
        auto cell = std::dynamic_pointer_cast<CommandCell>(table.dequeueReusableCell(kIdentifier));
        if (!cell) return nullptr;
        cell->configure(index.row, commands);
        return cell;
    }
    void didSelectRowAtIndexPath(TableView&, const IndexPath& index) override { selected.push_back(index); }
};

// The fixture holds the owning pointer to the source, since the table doesn't keep it alive.
// Nothing is loaded here: each test sets its rows first, then triggers a layout or a reload.
struct TableFixture : ::testing::Test {
    std::shared_ptr<Source> source = std::make_shared<Source>();
    std::shared_ptr<TableView> table = std::make_shared<TableView>(Rect{0, 0, 375, 667});

    TableFixture() {
        table->setRowHeight(84);
        table->registerClass<CommandCell>(kIdentifier);
        table->setDataSource(source);
        table->setDelegate(source);
        CommandCell::made = 0;
    }

    std::vector<std::int64_t> visibleRows() const {
        std::vector<std::int64_t> rows;
        for (auto& cell : table->visibleCells()) rows.push_back(table->indexPathForCell(*cell)->row);
        return rows;
    }
    // Sums over the cells in view only; a cell waiting in the pool is not counted.
    int reusedTotal() const {
        int total = 0;
        for (auto& cell : table->visibleCells()) total += std::static_pointer_cast<CommandCell>(cell)->reused;
        return total;
    }
};

TEST_F(TableFixture, OnlyRowsInViewGetCellsAndScrollingReusesThem) {
    source->rows = 10;
    table->setTableFooterView(std::make_shared<View>());
    table->layoutIfNeeded();  // the first layout loads the data

    // 667 points show rows 0 to 7 (row 7 in part); rows 8 and 9 need a scroll.
    EXPECT_EQ(table->numberOfRows(), 10);
    EXPECT_EQ(visibleRows(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(source->asked, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    // Row 8 starts at 8 * 84 = 672, just below the 667 points in view, so it exists but has no
    // cell.
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 8}), nullptr);
    EXPECT_EQ(table->contentSize(), (Size{375, 840}));
    // The footer was made without a frame; the table places it after the ten rows, at 10 * 84 =
    // 840, and gives it the full width.
    EXPECT_EQ(table->tableFooterView()->frame(), (Rect{0, 840, 375, 0}));
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 3})->frame(), (Rect{0, 252, 375, 84}));
    EXPECT_EQ(CommandCell::made, 8);

    // Scrolling past the end stops at the last row.
    source->asked.clear();
    table->setContentOffset({0, 1000});
    EXPECT_EQ(table->contentOffset(), (Point{0, 840 - 667}));
    // At offset 173 row 2, which spans 168 to 252, is the first one partly in view, and the view's
    // bottom edge at 840 is the end of row 9.
    EXPECT_EQ(visibleRows(), (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    // Rows 2 to 7 stayed in view and kept their cells, so the source isn't asked for them again.
    EXPECT_EQ(source->asked, (std::vector<std::int64_t>{8, 9}));
    EXPECT_EQ(CommandCell::made, 8);  // rows 8 and 9 took the cells of rows 0 and 1
    EXPECT_EQ(reusedTotal(), 2);
    auto last = std::static_pointer_cast<CommandCell>(table->cellForRowAtIndexPath({0, 9}));
    EXPECT_EQ(last->frame(), (Rect{0, 756, 375, 84}));
    EXPECT_EQ(last->title->text(), "Row 9");
    // The result is in content coordinates: the scroll offset of 173 is not subtracted.
    EXPECT_EQ(last->convertPointToView({0, 0}, table.get()), (Point{0, 756}));

    table->setContentOffset({0, -50});
    EXPECT_EQ(table->contentOffset(), (Point{0, 0}));
    EXPECT_EQ(visibleRows().front(), 0);
}

TEST_F(TableFixture, ReloadingHandsTheSameCellsOutAgainWithoutStaleContent) {
    source->rows = 4;
    table->reloadData();
    auto before = table->visibleCells();
    ASSERT_EQ(before.size(), 4u);
    EXPECT_EQ(reusedTotal(), 0);  // new cells are not "reused"

    source->rows = 2;
    source->commands = 1;
    table->reloadData();
    auto after = table->visibleCells();
    ASSERT_EQ(after.size(), 2u);
    // Each row shown again gets the cell it had.
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    for (auto& cell : after) {
        EXPECT_NE(std::find(before.begin(), before.end(), cell), before.end());
        auto row = std::static_pointer_cast<CommandCell>(cell);
        // One reload hands each kept cell out once, so a second prepareForReuse call would show up
        // here as 2.
        EXPECT_EQ(row->reused, 1);
        EXPECT_FALSE(row->buttons[0]->isHidden());
        // These two buttons were visible while commands was 3, so they show whether the old
        // content was cleared.
        EXPECT_TRUE(row->buttons[1]->isHidden());
        EXPECT_TRUE(row->buttons[2]->isHidden());
    }
    // Only the cells in use stay in the table.
    EXPECT_EQ(table->subviews().size(), 2u);
    EXPECT_EQ(CommandCell::made, 4);

    source->rows = 0;
    table->reloadData();
    EXPECT_TRUE(table->visibleCells().empty());
    EXPECT_EQ(table->contentSize().height, 0);
}

TEST_F(TableFixture, DequeueAndDataSourceEdgeCases) {
    // Without a registered factory and with an empty pool there is no cell.
    EXPECT_EQ(table->dequeueReusableCell("unknown"), nullptr);
    // The pool is empty here too, but a registered class lets the table build a new cell.
    auto fresh = table->dequeueReusableCell(kIdentifier);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->reuseIdentifier(), kIdentifier);
    EXPECT_EQ(fresh->style(), TableViewCellStyle::Subtitle);

    // A negative count reads as no rows; a data source that has gone away
    // gives none either, and the table keeps no data source alive.
    source->rows = -3;
    table->reloadData();
    EXPECT_EQ(table->numberOfRows(), 0);
    source->rows = 3;
    table->reloadData();
    EXPECT_EQ(table->numberOfRows(), 3);
    // The source is set as data source and as delegate, so the pointer expires only if the table
    // owns it through neither.
    std::weak_ptr<Source> watch = source;
    source.reset();
    EXPECT_TRUE(watch.expired());
    table->reloadData();
    EXPECT_EQ(table->numberOfRows(), 0);
    EXPECT_TRUE(table->visibleCells().empty());
}

TEST_F(TableFixture, ARowWithoutACellStaysEmpty) {
    class Sparse : public TableViewDataSource {
    public:
        std::int64_t numberOfRowsInSection(TableView&, std::int64_t) override { return 3; }
        std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView&, const IndexPath& index) override {
            if (index.row == 1) return nullptr;
            return std::make_shared<TableViewCell>(TableViewCellStyle::Default, "");
        }
    };
    // The local pointer has to live through both reloads, as the table holds no owning one.
    auto sparse = std::make_shared<Sparse>();
    table->setDataSource(sparse);
    table->reloadData();
    EXPECT_EQ(table->visibleCells().size(), 2u);
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 1}), nullptr);
    // Row 2 keeps its own place at 2 * 84 = 168; the empty row 1 above it still takes up its
    // height.
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 2})->frame().y, 168);
    // Cells without an identifier are not pooled.
    table->reloadData();
    EXPECT_EQ(table->dequeueReusableCell(""), nullptr);
}

TEST_F(TableFixture, TapsSelectRowsUnlessAControlTakesThem) {
    source->rows = 3;
    // Three rows of 84 fill 252 of the 300 points, which leaves a strip below them for the tap
    // that hits no row.
    auto root = std::make_shared<View>(Rect{0, 0, 375, 300});
    table->setFrame({0, 0, 375, 300});
    root->addSubview(table);
    std::vector<std::int64_t> pressed;
    // Cells exist only after a layout, so the button actions can't be attached before this call.
    root->layoutIfNeeded();
    for (auto& cell : table->visibleCells()) {
        for (auto& button : std::static_pointer_cast<CommandCell>(cell)->buttons)
            button->addTouchUpInsideAction([&](Button& b) { pressed.push_back(b.tag()); });
    }

    EXPECT_TRUE(root->tap({50, 84 + 20}));  // the title label of row 1 takes no touch
    EXPECT_EQ(source->selected, (std::vector<IndexPath>{{0, 1}}));
    EXPECT_EQ(table->indexPathForSelectedRow(), (IndexPath{0, 1}));
    EXPECT_TRUE(table->cellForRowAtIndexPath({0, 1})->isSelected());

    // In row 2 this point is at (275, 20), inside button 1, which covers x 270 to 310 and y 10 to
    // 50.
    EXPECT_TRUE(root->tap({275, 168 + 20}));  // button 1 of row 2
    EXPECT_EQ(pressed, (std::vector<std::int64_t>{21}));
    // Still one selection: the button took the tap and the row beneath it was not selected.
    EXPECT_EQ(source->selected.size(), 1u);

    EXPECT_TRUE(root->tap({5, 5}));
    EXPECT_EQ(table->indexPathForSelectedRow(), (IndexPath{0, 0}));
    // Selecting row 0 also clears the selected state of row 1's cell, so one row is selected at a
    // time.
    EXPECT_FALSE(table->cellForRowAtIndexPath({0, 1})->isSelected());

    // Below the last row there is only the table.
    EXPECT_FALSE(root->tap({5, 290}));

    // A reload clears the selection.
    table->reloadData();
    EXPECT_FALSE(table->indexPathForSelectedRow());
}

}  // namespace
