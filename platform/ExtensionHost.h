#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Geometry.h"
#include "platform/View.h"
#include "platform/ViewController.h"

namespace platform {

// Stands in for the phone's widget host: shows one extension's principal
// view controller in a window as wide as the main screen and as high as the
// controller prefers (a negative preferred height shows nothing), inside the
// margins the widget asks for; delivers its appearances, update requests and
// taps, and describes what it shows. Runs on the main thread.
class ExtensionHost {
public:
    // The margins proposed to the widget.
    static constexpr EdgeInsets kDefaultMarginInsets{0, 16, 0, 16};

    ExtensionHost(std::shared_ptr<ViewController> controller,
                  std::shared_ptr<ExtensionContext> context,
                  EdgeInsets proposedMarginInsets = kDefaultMarginInsets);
    ~ExtensionHost();
    ExtensionHost(const ExtensionHost&) = delete;
    ExtensionHost& operator=(const ExtensionHost&) = delete;

    const std::shared_ptr<ViewController>& controller() const { return controller_; }
    const std::shared_ptr<View>& window() const { return window_; }
    // The margins in force: those the widget answered, else those proposed.
    const EdgeInsets& marginInsets() const { return margins_; }

    // Loads the controller's view (the first time), asks a widget for its
    // margins and puts the view in the window.
    void load();
    // Loads when needed, then viewWillAppear, a layout pass, viewDidAppear.
    void appear(bool animated = false);
    void disappear(bool animated = false);
    // Asks a widget to bring itself up to date; a controller that is not a
    // widget answers "no data".
    void performUpdate(std::function<void(NCUpdateResult)> done);
    // A tap at a point of the window (see View::tap).
    bool tap(Point point);
    // The window's view tree (see describeViewTree).
    std::string snapshot();

private:
    void resize();

    std::shared_ptr<ViewController> controller_;
    std::shared_ptr<ExtensionContext> context_;
    std::shared_ptr<View> window_;
    EdgeInsets margins_;
    bool loaded_ = false;
};

}  // namespace platform
