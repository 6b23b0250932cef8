#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Geometry.h"
#include "platform/View.h"

namespace platform {

// What the host offers an extension: opening a URL in another application.
// The host implements it.
class ExtensionContext {
public:
    virtual ~ExtensionContext() = default;
    // Asks the host to open the URL; the completion (which may be empty)
    // learns on the main queue whether it was opened.
    virtual void openURL(const std::string& url, std::function<void(bool success)> completion) = 0;
};

// An extension context that keeps every URL asked for and answers `success`.
class RecordingExtensionContext : public ExtensionContext {
public:
    explicit RecordingExtensionContext(bool success = true) : success_(success) {}

    void openURL(const std::string& url, std::function<void(bool success)> completion) override;
    std::vector<std::string> openedURLs() const;

private:
    bool success_;
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
};

// Manages one view: loads it on first use, and hears from its host when it
// is about to appear or has appeared. Tells its host the size it prefers.
// Everything here runs on the main thread.
class ViewController : public std::enable_shared_from_this<ViewController> {
public:
    using PreferredContentSizeHandler = std::function<void(const Size&)>;

    ViewController() = default;
    virtual ~ViewController() = default;
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // The view; the first call runs loadView and then viewDidLoad.
    const std::shared_ptr<View>& view();
    bool isViewLoaded() const { return view_ != nullptr; }
    void setView(std::shared_ptr<View> view) { view_ = std::move(view); }

    // Makes the view; the default is a plain view with the main screen's
    // bounds.
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool animated) {}
    virtual void viewDidAppear(bool animated) {}
    virtual void viewWillDisappear(bool animated) {}
    virtual void viewDidDisappear(bool animated) {}

    const Size& preferredContentSize() const { return preferredContentSize_; }
    // A change reaches the host's handler at once.
    void setPreferredContentSize(Size size);
    // Set by the host that shows the view.
    void setPreferredContentSizeHandler(PreferredContentSizeHandler handler) {
        preferredContentSizeHandler_ = std::move(handler);
    }

    // The host's context; none outside an extension.
    const std::shared_ptr<ExtensionContext>& extensionContext() const { return extensionContext_; }
    void setExtensionContext(std::shared_ptr<ExtensionContext> context) {
        extensionContext_ = std::move(context);
    }

private:
    std::shared_ptr<View> view_;
    bool loading_ = false;
    Size preferredContentSize_;
    PreferredContentSizeHandler preferredContentSizeHandler_;
    std::shared_ptr<ExtensionContext> extensionContext_;
};

enum class NCUpdateResult { NewData, NoData, Failed };

// What a Today widget's controller may add to its host. Every method is
// optional.
class NCWidgetProviding {
public:
    virtual ~NCWidgetProviding() = default;
    // Asked to bring the content up to date; the default answers "no data".
    virtual void widgetPerformUpdateWithCompletionHandler(
        std::function<void(NCUpdateResult)> completionHandler) {
        if (completionHandler) completionHandler(NCUpdateResult::NoData);
    }
    // The margins the widget wants; the default takes those proposed.
    virtual EdgeInsets widgetMarginInsetsForProposedMarginInsets(EdgeInsets proposed) {
        return proposed;
    }
};

}  // namespace platform
