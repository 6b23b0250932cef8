/*
 * Keeps a window's size and a controller's view in step with the preferred height and the margins.
 * Construction sizes an empty window; load() adds the view once, and from then on each change of
 * preferred size lays out both. appear() loads by itself, while disappear() and tap() do nothing
 * before loading.
 */
#include "platform/ExtensionHost.h"

#include <algorithm>

#include "platform/Screen.h"

namespace platform {

namespace {

class Window : public View {
public:
    std::string kind() const override { return "Window"; }
};

}  // namespace

ExtensionHost::ExtensionHost(std::shared_ptr<ViewController> controller,
                             std::shared_ptr<ExtensionContext> context,
                             EdgeInsets proposedMarginInsets)
    : controller_(std::move(controller)),
      context_(std::move(context)),
      window_(std::make_shared<Window>()),
      margins_(proposedMarginInsets) {
    controller_->setExtensionContext(context_);
    // The handler holds a bare `this`, and the shared controller may outlive the host, so the
    // destructor must clear it.
    controller_->setPreferredContentSizeHandler([this](const Size&) {
        if (loaded_) resize();
    });
    resize();
}

ExtensionHost::~ExtensionHost() {
    controller_->setPreferredContentSizeHandler(nullptr);
    // The check keeps teardown from asking for a view that was never loaded.
    if (controller_->isViewLoaded()) controller_->view()->removeFromSuperview();
}

void ExtensionHost::load() {
    if (loaded_) return;
    const auto& view = controller_->view();
    if (auto widget = std::dynamic_pointer_cast<NCWidgetProviding>(controller_))
        margins_ = widget->widgetMarginInsetsForProposedMarginInsets(margins_);
    window_->addSubview(view);
    // Set before resize(), which frames the view only once this is true.
    loaded_ = true;
    resize();
}

// With a 320 wide screen, height 100 and side margins of 16, the window is 320 by 100 and the view
// starts at x 16 with width 288. Margins wider than the screen give width 0, not a negative one.
void ExtensionHost::resize() {
    double width = Screen::mainScreen()->bounds().width;
    double height = std::max(0.0, controller_->preferredContentSize().height);
    window_->setFrame({0, 0, width, height + margins_.top + margins_.bottom});
    if (loaded_) {
        controller_->view()->setFrame({margins_.left, margins_.top,
                                       std::max(0.0, width - margins_.left - margins_.right),
                                       height});
    }
}

void ExtensionHost::appear(bool animated) {
    load();
    controller_->viewWillAppear(animated);
    window_->layoutIfNeeded();
    controller_->viewDidAppear(animated);
}

void ExtensionHost::disappear(bool animated) {
    if (!loaded_) return;
    controller_->viewWillDisappear(animated);
    controller_->viewDidDisappear(animated);
}

void ExtensionHost::performUpdate(std::function<void(NCUpdateResult)> done) {
    if (auto widget = std::dynamic_pointer_cast<NCWidgetProviding>(controller_)) {
        widget->widgetPerformUpdateWithCompletionHandler(std::move(done));
    } else if (done) {
        // For a controller that is not a widget, the answer arrives before performUpdate returns.
        done(NCUpdateResult::NoData);
    }
}

bool ExtensionHost::tap(Point point) { return loaded_ && window_->tap(point); }

std::string ExtensionHost::snapshot() { return describeViewTree(*window_); }

}  // namespace platform
