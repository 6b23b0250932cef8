/*
 * Keeps the URLs an extension asks to open, loads a controller's view on first use and passes a
 * changed preferred size on to the host.
 */
#include "platform/ViewController.h"

#include "platform/DispatchQueue.h"
#include "platform/Screen.h"

namespace platform {

void RecordingExtensionContext::openURL(const std::string& url,
                                        std::function<void(bool success)> completion) {
    {
        std::lock_guard lock(mutex_);
        urls_.push_back(url);
    }
    if (completion) {
        // Queued after the lock is released, with its own copy of the answer, so the completion
        // may use this context freely.
        DispatchQueue::main()->async(
            [completion = std::move(completion), success = success_] { completion(success); });
    }
}

std::vector<std::string> RecordingExtensionContext::openedURLs() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

const std::shared_ptr<View>& ViewController::view() {
    // loading_ stops a loadView that calls view() from recursing.
    if (!view_ && !loading_) {
        loading_ = true;
        loadView();
        if (!view_) view_ = std::make_shared<View>(Screen::mainScreen()->bounds());
        loading_ = false;
        viewDidLoad();
    }
    return view_;
}

void ViewController::loadView() { view_ = std::make_shared<View>(Screen::mainScreen()->bounds()); }

void ViewController::setPreferredContentSize(Size size) {
    if (size == preferredContentSize_) return;
    preferredContentSize_ = size;
    noteViewChange();
    if (preferredContentSizeHandler_) {
        // Runs a copy, so the handler may replace itself.
        auto handler = preferredContentSizeHandler_;
        handler(size);
    }
}

}  // namespace platform
