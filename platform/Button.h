#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Image.h"
#include "platform/View.h"

namespace platform {

enum class ControlState { Normal, Highlighted, Disabled, Selected };

// A button: a title and a background image per state, and the actions that a
// touch ending inside it (touch up inside) runs. Values the caller needs in
// the action travel with the button as associated objects (View).
class Button : public View {
public:
    using Action = std::function<void(Button&)>;
    static constexpr double kDefaultTitleFontSize = 15;

    Button() = default;
    explicit Button(Rect frame) : View(frame) {}

    void setTitle(std::string title, ControlState state = ControlState::Normal);
    // The state's title; the normal title for a state without one.
    std::string title(ControlState state = ControlState::Normal) const;
    void setTitleColor(Color color, ControlState state = ControlState::Normal);
    Color titleColor(ControlState state = ControlState::Normal) const;
    void setBackgroundImage(std::shared_ptr<const Image> image,
                            ControlState state = ControlState::Normal);
    std::shared_ptr<const Image> backgroundImage(ControlState state = ControlState::Normal) const;
    double titleFontSize() const { return titleFontSize_; }
    void setTitleFontSize(double size) {
        titleFontSize_ = size;
        noteViewChange();
    }

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) {
        enabled_ = enabled;
        noteViewChange();
    }
    // Disabled when not enabled, else normal.
    ControlState state() const { return enabled_ ? ControlState::Normal : ControlState::Disabled; }
    std::string currentTitle() const { return title(state()); }
    std::shared_ptr<const Image> currentBackgroundImage() const { return backgroundImage(state()); }

    // Touch-up-inside actions, run in the order added.
    void addTouchUpInsideAction(Action action);
    void removeAllActions() { actions_.clear(); }
    std::size_t actionCount() const { return actions_.size(); }
    // Runs the actions (what a tap on an enabled button does).
    void sendTouchUpInside();

    std::string kind() const override { return "Button"; }
    // ` title "<title>"`, ` background "<image name>"`, ` disabled`, each
    // when it applies.
    std::string details() const override;

protected:
    bool handleTap() override;

private:
    std::map<ControlState, std::string> titles_;
    std::map<ControlState, Color> titleColors_;
    std::map<ControlState, std::shared_ptr<const Image>> backgrounds_;
    double titleFontSize_ = kDefaultTitleFontSize;
    bool enabled_ = true;
    std::vector<Action> actions_;
};

}  // namespace platform
