/*
 * Keeps a tree of views, lays them out from constraints, converts points between their coordinate
 * spaces, delivers taps and writes the tree out as text. A superview owns its subviews through
 * shared pointers, while the links back up are plain pointers that must be cleared whenever a view
 * is detached or destroyed. Changes mark a view as needing layout; layoutIfNeeded then works from
 * the top down, a superview placing its constrained subviews before they lay out their own. Taps
 * and tree descriptions run that layout first, so they see current frames. Changes to hierarchy,
 * frames and constraints also raise one shared counter.
 */
#include "platform/View.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <optional>

namespace platform {

namespace {
// Views live on the main thread; the count is atomic only so that a reader
// elsewhere (or a test's own thread making views) is well defined.
std::atomic<std::uint64_t> gViewChanges{0};
}  // namespace

// Relaxed order is enough because the number guards no other data. Equal counts mean no noted
// change in between; gesture recognizers and associated objects are changed without being noted.
std::uint64_t viewChangeCount() { return gViewChanges.load(std::memory_order_relaxed); }

void noteViewChange() { gViewChanges.fetch_add(1, std::memory_order_relaxed); }

// Without an action nothing runs, yet View::tap still counts the tap as handled.
void TapGestureRecognizer::fire() {
    if (!action_) return;
    Action action = action_;  // the action may replace itself
    action(*this);
}

View::View(Rect frame) : frame_(frame) {}

// Subviews and recognizers may outlive this view through other shared pointers, so their plain
// pointers back to it are cleared here.
View::~View() {
    for (auto& view : subviews_) view->superview_ = nullptr;
    for (auto& recognizer : recognizers_) recognizer->view_ = nullptr;
}

void View::setFrame(Rect frame) {
    // Subviews are placed in this view's own coordinates, so moving it leaves them valid and just
    // a new size asks for layout.
    if (frame.width != frame_.width || frame.height != frame_.height) needsLayout_ = true;
    frame_ = frame;
    noteViewChange();
}

void View::addSubview(std::shared_ptr<View> view) {
    // A view can't hold itself or one of its ancestors.
    if (!view || view.get() == this || isDescendantOf(view.get())) return;
    // Detaching first keeps a view in one subview list at a time. Adding a view again to its
    // present superview therefore moves it to the end of the list, the place hitTest looks at
    // first.
    if (view->superview_) view->removeFromSuperview();
    view->superview_ = this;
    subviews_.push_back(std::move(view));
    needsLayout_ = true;
    noteViewChange();
}

void View::removeFromSuperview() {
    View* parent = superview_;
    if (!parent) return;
    auto it = std::find_if(parent->subviews_.begin(), parent->subviews_.end(),
                           [this](const auto& v) { return v.get() == this; });
    if (it == parent->subviews_.end()) return;
    // Keeps this view alive until the function ends, even when the superview
    // held the last reference.
    std::shared_ptr<View> keep = std::move(*it);
    parent->subviews_.erase(it);
    superview_ = nullptr;
    parent->needsLayout_ = true;
    noteViewChange();
}

// The walk starts at this view, so a view counts as its own descendant; a null argument gives
// false.
bool View::isDescendantOf(const View* view) const {
    for (const View* v = this; v; v = v->superview_)
        if (v == view) return true;
    return false;
}

const View* View::root() const {
    const View* v = this;
    while (v->superview_) v = v->superview_;
    return v;
}

// An empty value removes the key, so a pointer from associatedObject leads to a stored value and a
// missing key gives nullptr.
void View::setAssociatedObject(const std::string& key, std::any value) {
    if (value.has_value()) associated_[key] = std::move(value);
    else associated_.erase(key);
}

const std::any* View::associatedObject(const std::string& key) const {
    auto it = associated_.find(key);
    return it == associated_.end() ? nullptr : &it->second;
}

void View::addGestureRecognizer(std::shared_ptr<TapGestureRecognizer> recognizer) {
    if (!recognizer) return;
    // A recognizer belongs to one view at a time. Adding it twice to the same view moves it to the
    // end instead of making it fire twice.
    if (recognizer->view_) recognizer->view_->removeGestureRecognizer(recognizer.get());
    recognizer->view_ = this;
    recognizers_.push_back(std::move(recognizer));
}

void View::removeGestureRecognizer(const TapGestureRecognizer* recognizer) {
    auto it = std::find_if(recognizers_.begin(), recognizers_.end(),
                           [recognizer](const auto& r) { return r.get() == recognizer; });
    if (it == recognizers_.end()) return;
    (*it)->view_ = nullptr;
    recognizers_.erase(it);
}

// ---- Layout ----

void View::constrain(LayoutAttribute attribute, double constant) {
    // With a null partner the constant alone is the value; the second attribute and the multiplier
    // are fillers that placeFromConstraints does not read.
    constraints_.push_back({attribute, nullptr, LayoutAttribute::Left, 1, constant});
    // The superview is marked, not this view, because applyConstraints runs on the superview and
    // sets the frames of its subviews. Without a superview nothing needs marking yet: addSubview
    // does it later.
    if (superview_) superview_->needsLayout_ = true;
    noteViewChange();
}

void View::constrain(LayoutAttribute attribute, const View& other, LayoutAttribute otherAttribute,
                     double constant, double multiplier) {
    constraints_.push_back({attribute, &other, otherAttribute, multiplier, constant});
    if (superview_) superview_->needsLayout_ = true;
    noteViewChange();
}

// The view keeps its last frame, since applyConstraints passes over views without constraints.
void View::removeConstraints() {
    constraints_.clear();
    if (superview_) superview_->needsLayout_ = true;
    noteViewChange();
}

// The superview must place this view again, as the intrinsic size fills in a length that the
// constraints leave open.
void View::invalidateIntrinsicContentSize() {
    if (superview_) superview_->needsLayout_ = true;
    noteViewChange();
}

void View::layoutIfNeeded() {
    if (needsLayout_) {
        // Cleared before the call, so that a change made during layoutSubviews marks the view
        // again for a later pass instead of being lost.
        needsLayout_ = false;
        layoutSubviews();
    }
    // A copy: laying out a subview may add or remove views.
    auto children = subviews_;
    // Children are visited even when this view was clean, because a mark is not passed up the
    // tree. Those just resized by the step above are laid out in this same pass.
    for (auto& child : children) child->layoutIfNeeded();
}

void View::layoutSubviews() { applyConstraints(); }

// The partner of a constraint, when it is still the superview, one of its
// ancestors, or a sibling (or the view itself); the pointer is compared with
// live views only, never followed before it is found among them.
const View* View::findConstraintPartner(const View* other) const {
    for (const View* v = this; v; v = v->superview_)
        if (v == other) return v;
    for (const auto& sibling : subviews_)
        if (sibling.get() == other) return sibling.get();
    return nullptr;
}

// Goes over the waiting subviews until none is left. With A placed relative to B and B listed
// after it, the first pass skips A and places B, and the second places A from B's new frame.
// Ancestors and siblings without constraints are not in the waiting list, so their present frames
// are used at once.
void View::applyConstraints() {
    std::vector<View*> pending;
    for (auto& view : subviews_)
        if (!view->constraints_.empty()) pending.push_back(view.get());

    // A view is placed once the siblings it refers to are placed; a cycle is
    // broken by placing the rest in order.
    while (!pending.empty()) {
        bool progressed = false;
        for (auto it = pending.begin(); it != pending.end();) {
            View* view = *it;
            bool waits = std::any_of(view->constraints_.begin(), view->constraints_.end(),
                                     [&](const LayoutConstraint& c) {
                                         // A view that refers to itself must not wait for itself;
                                         // it reads its own present frame.
                                         return c.other != view &&
                                                std::find(pending.begin(), pending.end(), c.other) !=
                                                    pending.end();
                                     });
            if (waits) {
                ++it;
                continue;
            }
            placeFromConstraints(*view);
            it = pending.erase(it);
            progressed = true;
        }
        // A whole pass without a placement means that a cycle holds up the rest. Placing them in
        // list order ends the loop, with the earlier ones reading frames their partners have not
        // yet updated.
        if (!progressed) {
            for (View* view : pending) placeFromConstraints(*view);
            pending.clear();
        }
    }
}

namespace {

double attributeValue(const Rect& r, LayoutAttribute attribute) {
    switch (attribute) {
        case LayoutAttribute::Left: return r.minX();
        case LayoutAttribute::Right: return r.maxX();
        case LayoutAttribute::Top: return r.minY();
        case LayoutAttribute::Bottom: return r.maxY();
        case LayoutAttribute::Width: return r.width;
        case LayoutAttribute::Height: return r.height;
        case LayoutAttribute::CenterX: return r.midX();
        case LayoutAttribute::CenterY: return r.midY();
    }
    return 0;
}

struct Axis {
    std::optional<double> start, end, center, length;

    // Position and length on one axis; `intrinsic` and the current values
    // fill what the constraints leave open.
    std::pair<double, double> solve(double currentStart, double currentLength,
                                    double intrinsic) const {
        // The first rule that fits decides the length, and the rest are ignored: with start 10,
        // end 110 and length 50 the result is position 10, length 50, and the end is not met. End
        // 100 with center 70 gives length 60 and position 40.
        double len;
        if (length) len = *length;
        else if (start && end) len = *end - *start;
        else if (start && center) len = 2 * (*center - *start);
        else if (end && center) len = 2 * (*end - *center);
        else if (intrinsic != View::kNoIntrinsicMetric) len = intrinsic;
        else len = currentLength;
        // Crossed edges would give a negative length: start 80 and end 50 become length 0 at
        // position 80.
        len = std::max(0.0, len);
        double pos;
        if (start) pos = *start;
        else if (end) pos = *end - len;
        else if (center) pos = *center - len / 2;
        else pos = currentStart;
        return {pos, len};
    }
};

}  // namespace

// Runs on the superview for one of its subviews. Constraints are read in the order they were
// added, and a later one on the same attribute replaces the earlier.
void View::placeFromConstraints(View& view) {
    Axis horizontal, vertical;
    for (const LayoutConstraint& c : view.constraints_) {
        double value = c.constant;
        if (c.other) {
            const View* partner = findConstraintPartner(c.other);
            // A partner that is no longer found drops just this constraint; its attribute stays
            // open for Axis::solve to fill.
            if (!partner) continue;
            // The partner's rectangle in this view's coordinates; this view's
            // own edges are those of its coordinate space.
            Rect r = partner == this ? Rect{0, 0, frame_.width, frame_.height}
                                     : convertRectFromView(partner->bounds(), partner);
            // For a partner edge at 200, multiplier 1 and constant -16 this gives 184.
            value = attributeValue(r, c.otherAttribute) * c.multiplier + c.constant;
        }
        switch (c.attribute) {
            case LayoutAttribute::Left: horizontal.start = value; break;
            case LayoutAttribute::Right: horizontal.end = value; break;
            case LayoutAttribute::CenterX: horizontal.center = value; break;
            case LayoutAttribute::Width: horizontal.length = value; break;
            case LayoutAttribute::Top: vertical.start = value; break;
            case LayoutAttribute::Bottom: vertical.end = value; break;
            case LayoutAttribute::CenterY: vertical.center = value; break;
            case LayoutAttribute::Height: vertical.length = value; break;
        }
    }
    Size intrinsic = view.intrinsicContentSize();
    const Rect& f = view.frame_;
    auto [x, width] = horizontal.solve(f.x, f.width, intrinsic.width);
    auto [y, height] = vertical.solve(f.y, f.height, intrinsic.height);
    // Going through setFrame marks the subview for its own layout when its size changed.
    view.setFrame({x, y, width, height});
}

// ---- Coordinates ----

namespace {

// The bounds origin shifts a view's content: with frame x 20 and bounds x 5, a point at 12 lies at
// 27 in the superview. fromSuperview is the exact reverse.
Point toSuperview(const View& v, Point p) {
    return {p.x - v.bounds().x + v.frame().x, p.y - v.bounds().y + v.frame().y};
}

Point fromSuperview(const View& v, Point p) {
    return {p.x - v.frame().x + v.bounds().x, p.y - v.frame().y + v.bounds().y};
}

// Stops at the topmost view without applying that view's frame, so root coordinates are the
// topmost view's own.
Point toRoot(const View& view, Point p) {
    for (const View* v = &view; v->superview(); v = v->superview()) p = toSuperview(*v, p);
    return p;
}

Point fromRoot(const View& view, Point p) {
    // The chain is gathered from the view upwards and then applied from the top down, as each step
    // expects a point in the superview's coordinates.
    std::vector<const View*> chain;
    for (const View* v = &view; v->superview(); v = v->superview()) chain.push_back(v);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = fromSuperview(**it, p);
    return p;
}

}  // namespace

// Goes by way of the root; a null partner stands for root coordinates. Both views should be in the
// same tree, for otherwise the two roots are taken to share one space.
Point View::convertPointToView(Point point, const View* other) const {
    Point p = toRoot(*this, point);
    return other ? fromRoot(*other, p) : p;
}

Point View::convertPointFromView(Point point, const View* other) const {
    return fromRoot(*this, other ? toRoot(*other, point) : point);
}

Rect View::convertRectToView(Rect rect, const View* other) const {
    // Conversions only shift, so the size carries over unchanged.
    Point o = convertPointToView(rect.origin(), other);
    return {o.x, o.y, rect.width, rect.height};
}

Rect View::convertRectFromView(Rect rect, const View* other) const {
    Point o = convertPointFromView(rect.origin(), other);
    return {o.x, o.y, rect.width, rect.height};
}

// ---- Touches ----

View* View::hitTest(Point point) {
    // A refusal here rules out the whole subtree, including subviews that reach beyond this view.
    if (!isVisible() || !userInteractionEnabled_ || !pointInside(point)) return nullptr;
    // Later subviews lie on top, so they are asked first; the view itself answers when none of
    // them does.
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
        if (View* hit = (*it)->hitTest(fromSuperview(**it, point))) return hit;
    }
    return this;
}

// Declining by default lets tap pass the touch on to the superview.
bool View::handleTap() { return false; }

// Offers the tap to the view that was hit, then to its superviews up to and including this view,
// and stops at the first that handles it.
bool View::tap(Point point) {
    layoutIfNeeded();
    for (View* v = hitTest(point); v; v = v->superview_) {
        // Keeps the view alive while its handlers run, should they remove it.
        auto keep = v->weak_from_this().lock();
        bool handled = false;
        // A copy, since an action may add or remove recognizers. The enabled ones in it all fire,
        // and handleTap is asked only when none did.
        auto recognizers = v->recognizers_;
        for (auto& recognizer : recognizers) {
            if (!recognizer->isEnabled()) continue;
            recognizer->fire();
            handled = true;
        }
        if (handled || v->handleTap()) return true;
        if (v == this) break;
    }
    return false;
}

// ---- Description ----

std::string formatPoints(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    std::string text = buffer;
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    // A small negative such as -0.001 rounds to "-0.00", which is stripped to "-0".
    if (text == "-0") text = "0";
    return text;
}

std::string quoteText(const std::string& text) {
    std::string out = "\"";
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, are copied unchanged instead
    // of comparing as negative and being escaped.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace {

// Both rectangles are in root coordinates. A view outside the clip gets no line, but its subviews
// are still visited, as they may reach into the visible part unless the view clips them.
void describe(const View& view, const Rect& rect, const Rect& clip, int depth, std::string& out) {
    if (!view.isVisible()) return;
    if (rect.intersects(clip)) {
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
        out += view.kind();
        out += " (" + formatPoints(rect.x) + "," + formatPoints(rect.y) + " " +
               formatPoints(rect.width) + "x" + formatPoints(rect.height) + ")";
        if (view.alpha() != 1) out += " alpha " + formatPoints(view.alpha());
        out += view.details();
        out += '\n';
    }
    Rect inner = clip;
    if (view.clipsToBounds()) {
        inner = clip.intersection(rect);
        // Nothing inside can show any more, so the subtree is left out.
        if (inner.isEmpty()) return;
    }
    for (const auto& child : view.subviews())
        describe(*child, child->convertRectToView(child->bounds(), nullptr), inner, depth + 1, out);
}

}  // namespace

// The root's bounds serve as first rectangle and as clip. Subview rectangles are converted to the
// topmost view's coordinates, so the two match when the given view has no superview.
std::string describeViewTree(View& root) {
    root.layoutIfNeeded();
    std::string out;
    Rect rect = root.bounds();
    describe(root, rect, rect, 0, out);
    return out;
}

}  // namespace platform
