#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Geometry.h"

namespace platform {

class View;

// How many changes the process's views have had: every change of what a view
// shows, where it is or which subviews it has counts (a view of the platform,
// or a controller's preferred size). A picture taken of a tree stays true as
// long as the count stays, so a host redraws only after the count moved.
std::uint64_t viewChangeCount();
// Counts a change; the view classes call it from every setter.
void noteViewChange();

// Recognises a tap on the view it is attached to and calls its action.
class TapGestureRecognizer {
public:
    using Action = std::function<void(TapGestureRecognizer&)>;

    explicit TapGestureRecognizer(Action action) : action_(std::move(action)) {}

    // The view it is attached to; nullptr when none.
    View* view() const { return view_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }

    // What a recognised tap does.
    void fire();

private:
    friend class View;
    Action action_;
    View* view_ = nullptr;
    bool enabled_ = true;
};

// An edge, centre or dimension of a view, for layout constraints.
enum class LayoutAttribute { Left, Right, Top, Bottom, Width, Height, CenterX, CenterY };

// item.attribute = other.otherAttribute x multiplier + constant, or
// item.attribute = constant when there is no other view. Positions are
// measured in the item's superview.
struct LayoutConstraint {
    LayoutAttribute attribute = LayoutAttribute::Left;
    // The superview, an ancestor or a sibling of the constrained view. A
    // constraint whose other view is none of those (any more) is ignored.
    const View* other = nullptr;
    LayoutAttribute otherAttribute = LayoutAttribute::Left;
    double multiplier = 1;
    double constant = 0;
};

// A rectangle of the headless view tree: a frame in its superview, bounds
// whose origin is the scroll position of what it shows, subviews drawn in
// order (the last on top), and the flags that decide what is seen and what
// takes a touch. Views are owned by their superview through shared pointers
// and know it by a plain pointer that the superview clears. Everything here
// runs on the main thread.
class View : public std::enable_shared_from_this<View> {
public:
    // No intrinsic width or height.
    static constexpr double kNoIntrinsicMetric = -1;
    // A view whose alpha is at most this neither shows nor takes touches.
    static constexpr double kMinimumVisibleAlpha = 0.01;

    View() = default;
    explicit View(Rect frame);
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // Geometry. A change of size asks for a new layout.
    const Rect& frame() const { return frame_; }
    void setFrame(Rect frame);
    Rect bounds() const { return {boundsOrigin_.x, boundsOrigin_.y, frame_.width, frame_.height}; }
    void setBoundsOrigin(Point origin) {
        boundsOrigin_ = origin;
        noteViewChange();
    }
    Point center() const { return {frame_.midX(), frame_.midY()}; }

    // Hierarchy. Adding a view that has a superview moves it; it goes on top.
    View* superview() const { return superview_; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    void addSubview(std::shared_ptr<View> view);
    void removeFromSuperview();
    bool isDescendantOf(const View* view) const;
    // The topmost ancestor (the view itself when it has no superview).
    const View* root() const;

    // Appearance and touch handling.
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) {
        hidden_ = hidden;
        noteViewChange();
    }
    double alpha() const { return alpha_; }
    void setAlpha(double alpha) {
        alpha_ = alpha;
        noteViewChange();
    }
    const Color& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(Color color) {
        backgroundColor_ = color;
        noteViewChange();
    }
    bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
    void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }
    // Whether subviews are cut at this view's bounds.
    bool clipsToBounds() const { return clipsToBounds_; }
    void setClipsToBounds(bool clips) {
        clipsToBounds_ = clips;
        noteViewChange();
    }
    std::int64_t tag() const { return tag_; }
    void setTag(std::int64_t tag) { tag_ = tag; }
    // Not hidden and more than barely opaque (ancestors not considered).
    bool isVisible() const { return !hidden_ && alpha_ > kMinimumVisibleAlpha; }

    // Values attached to the view by key (an empty value removes the key).
    void setAssociatedObject(const std::string& key, std::any value);
    const std::any* associatedObject(const std::string& key) const;
    template <typename T>
    std::shared_ptr<T> associatedObject(const std::string& key) const {
        const std::any* value = associatedObject(key);
        if (!value) return nullptr;
        if (auto* p = std::any_cast<std::shared_ptr<T>>(value)) return *p;
        return nullptr;
    }

    void addGestureRecognizer(std::shared_ptr<TapGestureRecognizer> recognizer);
    void removeGestureRecognizer(const TapGestureRecognizer* recognizer);
    const std::vector<std::shared_ptr<TapGestureRecognizer>>& gestureRecognizers() const {
        return recognizers_;
    }

    // Layout. Constraints are kept on the view they place; the superview
    // turns them into a frame when it lays out. On each axis the frame comes
    // from two of position, far edge, centre and size; a size not given
    // comes from the intrinsic size, else the current frame; a position not
    // given stays as it is.
    void constrain(LayoutAttribute attribute, double constant);
    void constrain(LayoutAttribute attribute, const View& other, LayoutAttribute otherAttribute,
                   double constant = 0, double multiplier = 1);
    const std::vector<LayoutConstraint>& constraints() const { return constraints_; }
    void removeConstraints();

    // The size the content asks for; kNoIntrinsicMetric where it asks none.
    virtual Size intrinsicContentSize() const { return {kNoIntrinsicMetric, kNoIntrinsicMetric}; }
    // The content changed size: the superview lays out again.
    void invalidateIntrinsicContentSize();

    void setNeedsLayout() {
        needsLayout_ = true;
        noteViewChange();
    }
    bool needsLayout() const { return needsLayout_; }
    // Lays out this view if it needs it, then each subview in turn.
    void layoutIfNeeded();
    // Places the subviews. The default turns their constraints into frames;
    // an override normally calls it.
    virtual void layoutSubviews();

    // Coordinates. `other` nullptr means the root's coordinates. Views of
    // different trees convert through their own roots.
    Point convertPointToView(Point point, const View* other) const;
    Point convertPointFromView(Point point, const View* other) const;
    Rect convertRectToView(Rect rect, const View* other) const;
    Rect convertRectFromView(Rect rect, const View* other) const;

    // Touches, in this view's coordinates.
    bool pointInside(Point point) const { return bounds().contains(point); }
    // The topmost descendant (or this view) that is visible, takes touches
    // and holds the point; a view outside its superview's bounds is never hit.
    virtual View* hitTest(Point point);
    // Lays out, finds the view hit at the point and delivers a tap to it or
    // to its nearest ancestor that handles one: a tap recogniser, an enabled
    // button's touch-up-inside actions, or the selection of a table row.
    // Answers whether something handled it.
    bool tap(Point point);

    // The kind named in the view tree's description, and what follows the
    // frame on its line (each detail starts with a space).
    virtual std::string kind() const { return "View"; }
    virtual std::string details() const { return {}; }

protected:
    // What a tap delivered to this view does; answers whether it took it.
    virtual bool handleTap();

private:
    void applyConstraints();
    void placeFromConstraints(View& view);
    const View* findConstraintPartner(const View* other) const;

    Rect frame_;
    Point boundsOrigin_;
    View* superview_ = nullptr;
    std::vector<std::shared_ptr<View>> subviews_;
    bool hidden_ = false;
    double alpha_ = 1;
    Color backgroundColor_;
    bool userInteractionEnabled_ = true;
    bool clipsToBounds_ = false;
    std::int64_t tag_ = 0;
    std::map<std::string, std::any> associated_;
    std::vector<std::shared_ptr<TapGestureRecognizer>> recognizers_;
    std::vector<LayoutConstraint> constraints_;
    bool needsLayout_ = true;
};

// A plain-text picture of what is seen: one line per visible view (not
// hidden, alpha above 0.01, inside the root's bounds and every clipping
// ancestor), indented two spaces per level, with its kind, its frame in the
// root's coordinates as (x,y widthxheight), then its details. Lays the tree
// out first.
std::string describeViewTree(View& root);

// A number as the description prints it: at most two decimals, no trailing
// zeros ("115.2", "84", "-1").
std::string formatPoints(double value);
// A text quoted for the description ("\"", "\\" and control characters
// escaped).
std::string quoteText(const std::string& text);

}  // namespace platform
