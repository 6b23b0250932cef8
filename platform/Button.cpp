#include "platform/Button.h"

namespace platform {

namespace {

template <typename Map, typename T = typename Map::mapped_type>
T forState(const Map& map, ControlState state, T fallback) {
    auto it = map.find(state);
    if (it == map.end()) it = map.find(ControlState::Normal);
    return it == map.end() ? fallback : it->second;
}

}  // namespace

void Button::setTitle(std::string title, ControlState state) {
    titles_[state] = std::move(title);
    noteViewChange();
}

std::string Button::title(ControlState state) const { return forState(titles_, state, std::string()); }

void Button::setTitleColor(Color color, ControlState state) {
    titleColors_[state] = color;
    noteViewChange();
}

Color Button::titleColor(ControlState state) const {
    return forState(titleColors_, state, Color::white());
}

void Button::setBackgroundImage(std::shared_ptr<const Image> image, ControlState state) {
    backgrounds_[state] = std::move(image);
    noteViewChange();
}

std::shared_ptr<const Image> Button::backgroundImage(ControlState state) const {
    return forState(backgrounds_, state, std::shared_ptr<const Image>());
}

void Button::addTouchUpInsideAction(Action action) {
    if (action) actions_.push_back(std::move(action));
}

void Button::sendTouchUpInside() {
    // A copy: an action may add or remove actions, or drop the button.
    auto keep = weak_from_this().lock();
    auto actions = actions_;
    for (auto& action : actions) action(*this);
}

bool Button::handleTap() {
    if (!enabled_) return false;
    sendTouchUpInside();
    return true;
}

std::string Button::details() const {
    std::string out;
    if (auto t = currentTitle(); !t.empty()) out += " title " + quoteText(t);
    if (auto image = currentBackgroundImage()) out += " background " + quoteText(image->name());
    if (!enabled_) out += " disabled";
    return out;
}

}  // namespace platform
