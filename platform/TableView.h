#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/View.h"

namespace platform {

class TableView;

struct IndexPath {
    std::int64_t section = 0;
    std::int64_t row = 0;
    friend bool operator==(const IndexPath&, const IndexPath&) = default;
};

enum class TableViewStyle { Plain, Grouped };
enum class TableViewCellStyle { Default, Value1, Value2, Subtitle };
enum class TableViewCellSelectionStyle { None, Blue, Gray, Default };
enum class TableViewCellSeparatorStyle { None, SingleLine };

// One row of a table: a content view that fills it and holds what the row
// shows, and the identifier it is reused under.
class TableViewCell : public View {
public:
    TableViewCell(TableViewCellStyle style, std::string reuseIdentifier);

    TableViewCellStyle style() const { return style_; }
    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    const std::shared_ptr<View>& contentView() const { return contentView_; }
    TableViewCellSelectionStyle selectionStyle() const { return selectionStyle_; }
    void setSelectionStyle(TableViewCellSelectionStyle style) {
        selectionStyle_ = style;
        noteViewChange();
    }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected) {
        selected_ = selected;
        noteViewChange();
    }

    // Called when the table hands the cell out again for another row, just
    // before dequeueReusableCell returns it.
    virtual void prepareForReuse() {}

    // Fits the content view to the bounds, then places constrained subviews.
    void layoutSubviews() override;

    std::string kind() const override { return "TableViewCell"; }
    // ` selected` when selected with a visible selection style.
    std::string details() const override;

protected:
    bool handleTap() override;

private:
    TableViewCellStyle style_;
    std::string reuseIdentifier_;
    std::shared_ptr<View> contentView_;
    TableViewCellSelectionStyle selectionStyle_ = TableViewCellSelectionStyle::Default;
    bool selected_ = false;
};

// The rows of a table (one section). Every method is optional.
class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual std::int64_t numberOfRowsInSection(TableView& tableView, std::int64_t section) {
        return 0;
    }
    // The cell that shows a row; a row without one stays empty.
    virtual std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& tableView,
                                                                 const IndexPath& indexPath) {
        return nullptr;
    }
};

// What the table tells about the user's actions. Every method is optional.
class TableViewDelegate {
public:
    virtual ~TableViewDelegate() = default;
    virtual void didSelectRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {}
};

// A scrolling list of rows of one height in one section. The table asks its
// data source for the number of rows when it reloads and for a cell only for
// each row that is in view (its bounds, whose origin is the content offset);
// cells that leave the view go to a reuse pool by identifier. A footer view
// follows the last row. The first layout loads the data when reloadData has
// not run yet.
class TableView : public View {
public:
    using CellFactory = std::function<std::shared_ptr<TableViewCell>(const std::string& identifier)>;
    static constexpr double kDefaultRowHeight = 44;

    explicit TableView(Rect frame = {}, TableViewStyle style = TableViewStyle::Plain);

    TableViewStyle style() const { return style_; }
    std::shared_ptr<TableViewDataSource> dataSource() const { return dataSource_.lock(); }
    void setDataSource(std::weak_ptr<TableViewDataSource> dataSource) { dataSource_ = std::move(dataSource); }
    std::shared_ptr<TableViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TableViewDelegate> delegate) { delegate_ = std::move(delegate); }

    double rowHeight() const { return rowHeight_; }
    void setRowHeight(double height);
    TableViewCellSeparatorStyle separatorStyle() const { return separatorStyle_; }
    void setSeparatorStyle(TableViewCellSeparatorStyle style) {
        separatorStyle_ = style;
        noteViewChange();
    }
    const std::shared_ptr<View>& tableFooterView() const { return footer_; }
    void setTableFooterView(std::shared_ptr<View> footer);
    bool isScrollEnabled() const { return scrollEnabled_; }
    void setScrollEnabled(bool enabled) { scrollEnabled_ = enabled; }

    // Scrolling: the offset is kept between 0 and the content height less the
    // table's height, and the cells in view are brought up to date at once.
    Point contentOffset() const { return bounds().origin(); }
    void setContentOffset(Point offset);
    // Rows and footer: (bounds width, rows x row height + footer height).
    Size contentSize() const;

    // Cells made for an identifier when the reuse pool has none.
    void registerCellFactory(std::string identifier, CellFactory factory);
    // A factory that makes a T with the default style and the identifier.
    template <typename T>
    void registerClass(std::string identifier) {
        registerCellFactory(std::move(identifier), [](const std::string& id) {
            return std::make_shared<T>(TableViewCellStyle::Default, id);
        });
    }
    // A pooled cell of that identifier (after its prepareForReuse), else a
    // new one from the registered factory, else none.
    std::shared_ptr<TableViewCell> dequeueReusableCell(const std::string& identifier);

    // Asks the data source again: every visible cell goes back to the pool,
    // the row count is read, and each row in view gets a cell from the data
    // source. Clears the selection.
    void reloadData();

    std::int64_t numberOfRows() const { return rowCount_; }
    // The cells on screen, in row order.
    std::vector<std::shared_ptr<TableViewCell>> visibleCells() const;
    // The cell of a row in view, else none.
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(const IndexPath& indexPath) const;
    std::optional<IndexPath> indexPathForCell(const TableViewCell& cell) const;
    std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
    // Selects the row of a tapped cell and tells the delegate.
    void selectRowByTap(const TableViewCell& cell);

    void layoutSubviews() override;

    std::string kind() const override { return "TableView"; }
    // ` rows <count>`, and ` offset <y>` when scrolled.
    std::string details() const override;

private:
    void recycle(std::int64_t row);
    void tile();

    TableViewStyle style_;
    std::weak_ptr<TableViewDataSource> dataSource_;
    std::weak_ptr<TableViewDelegate> delegate_;
    double rowHeight_ = kDefaultRowHeight;
    TableViewCellSeparatorStyle separatorStyle_ = TableViewCellSeparatorStyle::SingleLine;
    std::shared_ptr<View> footer_;
    bool scrollEnabled_ = true;

    bool loaded_ = false;
    std::int64_t rowCount_ = 0;
    std::map<std::int64_t, std::shared_ptr<TableViewCell>> visible_;
    std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> pool_;
    std::map<std::string, CellFactory> factories_;
    std::optional<IndexPath> selected_;
};

}  // namespace platform
