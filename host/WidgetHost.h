#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


#include "platform/ExtensionHost.h"
#include "platform/Geometry.h"
#include "platform/RunLoop.h"
#include "platform/ViewController.h"

namespace ombrik::host {

class WidgetHost;

// The extension context the host hands the widget: an open-URL call is
// logged and kept so that the page can show it, and is answered "opened".
class HostExtensionContext : public platform::ExtensionContext {
public:
    explicit HostExtensionContext(std::function<void(const std::string&)> onOpen)
        : onOpen_(std::move(onOpen)) {}
    void openURL(const std::string& url, std::function<void(bool success)> completion) override;

private:
    std::function<void(const std::string&)> onOpen_;
};

// Where the page may take pictures from: the widget bundle's folder and the
// group container. Maps an image file to the page's address for it and back.
struct ImageRoots {
    std::string bundleDirectory;
    std::string groupDirectory;
};

// Runs one widget the way the phone's host does and keeps a published
// picture of its view tree for the page.
//
// Everything but the published state runs on the main thread: start(),
// tap(), setPageVisible(), publish(). published() and waitForVersion() are
// safe from any thread (the web server's).
class WidgetHost {
public:
    struct Published {
        std::uint64_t version = 0;
        std::string json;  // the page's view of the widget (see treeJson)
    };

    WidgetHost(std::shared_ptr<platform::ViewController> controller, ImageRoots roots);
    ~WidgetHost();
    WidgetHost(const WidgetHost&) = delete;
    WidgetHost& operator=(const WidgetHost&) = delete;

    // Loads the widget (viewDidLoad), tells it the application is active,
    // shows it (viewWillAppear, viewDidAppear) and asks it to update.
    // `publishInterval` > 0 starts a timer on the main run loop that
    // publishes the tree whenever it changed; 0 leaves publishing to the
    // caller.
    void start(double publishInterval = 0.05);
    // Page hidden: the application resigns and goes to the background and the
    // widget disappears. Page shown again: it comes to the foreground,
    // appears, becomes active and is asked to update. Repeats are ignored.
    void setPageVisible(bool visible);
    bool isPageVisible() const { return visible_; }
    // A tap at a point of the host's window, through the view layer's hit
    // testing; answers whether a view took it. Publishes afterwards.
    bool tap(platform::Point point);
    // The window's plain-text description (one line per visible view).
    std::string snapshot();
    // The tree as JSON text for the page (lays it out first).
    std::string treeJson();
    // Recomputes the JSON and, when it differs from the last one, publishes
    // it under the next version. Answers whether it changed.
    bool publish();

    // URLs the widget asked to open, oldest first (the latest few).
    std::vector<std::string> openedURLs() const;

    Published published() const;
    // Waits up to `timeoutSeconds` for a version newer than `since`, then
    // answers the current one.
    Published waitForVersion(std::uint64_t since, double timeoutSeconds) const;
    // Wakes every waiter (when the program stops).
    void wakeWaiters();
    // Called after every publish, on the thread that published (the main one).
    void setPublishListener(std::function<void(const Published&)> listener);

    // How many opened URLs are kept (the latest ones); at least 1.
    static constexpr std::size_t kDefaultOpenedURLLimit = 8;
    void setOpenedURLLimit(std::size_t limit);

    // The address of an image file for the page, or "" when the file lies
    // outside the bundle and the group container.
    std::string imageUrlForPath(const std::string& path) const;

    platform::ExtensionHost& extensionHost() { return *host_; }

private:
    struct ImageUrls;
    std::string viewJson(platform::View& view, const platform::View* parent, ImageUrls& urls);
    void didOpenURL(const std::string& url);
    void postNotification(const char* name);
    // Drops the oldest opened URLs beyond the limit (mutex_ held).
    void keepNewestOpenedURLs();

    std::shared_ptr<platform::ViewController> controller_;
    std::shared_ptr<HostExtensionContext> context_;
    std::unique_ptr<platform::ExtensionHost> host_;
    ImageRoots roots_;
    bool started_ = false;
    bool visible_ = false;
    // The views' change count when the tree was last turned into JSON.
    std::optional<std::uint64_t> pictured_;
    std::shared_ptr<platform::Timer> publishTimer_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Published published_;
    std::vector<std::string> openedURLs_;
    std::size_t openedURLLimit_ = kDefaultOpenedURLLimit;
    bool stopping_ = false;
    std::function<void(const Published&)> publishListener_;
};

}  // namespace ombrik::host
