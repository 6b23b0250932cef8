/*
 * Keeps cells on screen only for the rows in view and moves them to and from a pool of spare ones.
 * reloadData reads the row count and ends in setContentOffset, which clamps the offset and calls
 * tile; tile recycles rows that left, asks the data source for those that came in, and places
 * cells and footer. Until the first load, setters only store their values, and layoutSubviews then
 * triggers that load. A tap goes from the cell to selectRowByTap, which moves the selection and
 * then tells the delegate.
 */
#include "platform/TableView.h"

#include <algorithm>
#include <iterator>
#include <cmath>

namespace platform {

// ---- TableViewCell ----

TableViewCell::TableViewCell(TableViewCellStyle style, std::string reuseIdentifier)
    : style_(style), reuseIdentifier_(std::move(reuseIdentifier)), contentView_(std::make_shared<View>()) {
    addSubview(contentView_);
}

void TableViewCell::layoutSubviews() {
    contentView_->setFrame({0, 0, frame().width, frame().height});
    View::layoutSubviews();
}

std::string TableViewCell::details() const {
    return selected_ && selectionStyle_ != TableViewCellSelectionStyle::None ? " selected" : "";
}

bool TableViewCell::handleTap() {
    // tile adds cells directly to the table, so the direct superview is enough; a cell placed
    // anywhere else leaves the tap unhandled.
    auto* table = dynamic_cast<TableView*>(superview());
    if (!table) return false;
    table->selectRowByTap(*this);
    return true;
}

// ---- TableView ----

TableView::TableView(Rect frame, TableViewStyle style) : View(frame), style_(style) {
    setClipsToBounds(true);
}

void TableView::setRowHeight(double height) {
    rowHeight_ = height;
    noteViewChange();
    if (loaded_) tile();
}

void TableView::setTableFooterView(std::shared_ptr<View> footer) {
    if (footer_) footer_->removeFromSuperview();
    footer_ = std::move(footer);
    if (footer_) addSubview(footer_);
    if (loaded_) tile();
}

Size TableView::contentSize() const {
    double footerHeight = footer_ ? footer_->frame().height : 0;
    return {frame().width, static_cast<double>(rowCount_) * rowHeight_ + footerHeight};
}

void TableView::setContentOffset(Point offset) {
    // Ten rows of 44 and a footer of 60 make 500 points, so a table 480 high scrolls to 20 at
    // most; content shorter than the table stays at 0.
    double maxY = std::max(0.0, contentSize().height - frame().height);
    setBoundsOrigin({0, std::clamp(offset.y, 0.0, maxY)});
    if (loaded_) tile();
}

void TableView::registerCellFactory(std::string identifier, CellFactory factory) {
    factories_[std::move(identifier)] = std::move(factory);
}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCell(const std::string& identifier) {
    auto pooled = pool_.find(identifier);
    if (pooled != pool_.end() && !pooled->second.empty()) {
        auto cell = std::move(pooled->second.back());
        pooled->second.pop_back();
        cell->prepareForReuse();
        return cell;
    }
    auto factory = factories_.find(identifier);
    if (factory == factories_.end() || !factory->second) return nullptr;
    return factory->second(identifier);
}

void TableView::recycle(std::int64_t row) {
    auto it = visible_.find(row);
    if (it == visible_.end()) return;
    auto cell = std::move(it->second);
    visible_.erase(it);
    cell->removeFromSuperview();
    // Cleared before pooling, so the next row to get this cell doesn't start out selected.
    cell->setSelected(false);
    // A cell with an empty identifier is not pooled; the table just lets go of it.
    if (!cell->reuseIdentifier().empty()) pool_[cell->reuseIdentifier()].push_back(std::move(cell));
}

void TableView::reloadData() {
    loaded_ = true;
    // Last row first: the pool hands out its last cell first, so every row
    // that is shown again gets the cell it had.
    while (!visible_.empty()) recycle(std::prev(visible_.end())->first);
    selected_.reset();
    auto source = dataSource();
    // A missing data source or a negative count gives an empty table.
    rowCount_ = source ? std::max<std::int64_t>(0, source->numberOfRowsInSection(*this, 0)) : 0;
    noteViewChange();
    setContentOffset(contentOffset());  // kept inside the new content; tiles
}

void TableView::tile() {
    const double width = frame().width, height = frame().height;
    const double top = contentOffset().y;

    // Rows [first, last] share some height with the bounds.
    std::int64_t first = 0, last = -1;
    // Otherwise the range stays empty (0 to -1) and every visible row is recycled below.
    if (rowHeight_ > 0 && height > 0 && rowCount_ > 0) {
        // With rows of 44, an offset of 50 and a height of 100, first is floor(1.14) = 1 and last
        // is ceil(3.41) - 1 = 3. A row that only touches the bottom edge is left out.
        first = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(top / rowHeight_)));
        last = std::min<std::int64_t>(
            rowCount_ - 1, static_cast<std::int64_t>(std::ceil((top + height) / rowHeight_)) - 1);
    }

    // Gathered first because recycle erases from visible_, which would invalidate the iterator of
    // this loop.
    std::vector<std::int64_t> leaving;
    for (const auto& [row, cell] : visible_)
        if (row < first || row > last) leaving.push_back(row);
    // Done before new cells are asked for, so the data source can dequeue the ones just freed.
    for (auto row : leaving) recycle(row);

    auto source = dataSource();
    for (std::int64_t row = first; row <= last && source; ++row) {
        if (visible_.count(row)) continue;
        auto cell = source->cellForRowAtIndexPath(*this, {0, row});
        // Nothing is stored for such a row, so each later pass that has it in view asks again.
        if (!cell) continue;
        addSubview(cell);
        visible_[row] = std::move(cell);
    }
    // Cells that stayed are placed too, since the width or row height may have changed.
    for (auto& [row, cell] : visible_)
        cell->setFrame({0, static_cast<double>(row) * rowHeight_, width, rowHeight_});
    if (footer_) {
        footer_->setFrame({0, static_cast<double>(rowCount_) * rowHeight_, width,
                           footer_->frame().height});
    }
}

void TableView::layoutSubviews() {
    View::layoutSubviews();
    if (loaded_) tile();
    else reloadData();
}

std::vector<std::shared_ptr<TableViewCell>> TableView::visibleCells() const {
    std::vector<std::shared_ptr<TableViewCell>> cells;
    for (const auto& [row, cell] : visible_) cells.push_back(cell);
    return cells;
}

std::shared_ptr<TableViewCell> TableView::cellForRowAtIndexPath(const IndexPath& indexPath) const {
    if (indexPath.section != 0) return nullptr;
    auto it = visible_.find(indexPath.row);
    return it == visible_.end() ? nullptr : it->second;
}

std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell& cell) const {
    // Matches by identity, so a pooled cell or one from another table has no index path.
    for (const auto& [row, visible] : visible_)
        if (visible.get() == &cell) return IndexPath{0, row};
    return std::nullopt;
}

void TableView::selectRowByTap(const TableViewCell& cell) {
    auto indexPath = indexPathForCell(cell);
    if (!indexPath) return;
    if (selected_) {
        // A selected row that has scrolled away has no cell here, and recycle already cleared its
        // mark. Clearing comes before marking, so tapping the selected row again leaves it
        // selected.
        if (auto previous = cellForRowAtIndexPath(*selected_)) previous->setSelected(false);
    }
    selected_ = indexPath;
    if (auto tapped = cellForRowAtIndexPath(*indexPath)) tapped->setSelected(true);
    // Told last, so the delegate already sees the new selection; it is also told when the same row
    // is tapped again.
    if (auto d = delegate()) d->didSelectRowAtIndexPath(*this, *indexPath);
}

std::string TableView::details() const {
    std::string out = " rows " + std::to_string(rowCount_);
    if (contentOffset().y != 0) out += " offset " + formatPoints(contentOffset().y);
    return out;
}

}  // namespace platform
