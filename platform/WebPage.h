#pragma once

#include <memory>
#include <string>

#include "platform/Error.h"
#include "platform/HttpMessage.h"

namespace platform {

// What a shown web page tells the code behind it. Called on the main thread.
class WebPageClient {
public:
    virtual ~WebPageClient() = default;
    // Before every navigation; false refuses it.
    virtual bool shouldStartLoad(const std::string& url) = 0;
    virtual void didFinishLoad() = 0;
    virtual void didFailLoad(const Error& error) = 0;
    // The user pressed the page's Cancel button.
    virtual void didCancel() = 0;
};

// A page the host shows modally over what is on screen.
class WebPageView {
public:
    virtual ~WebPageView() = default;
    virtual void load(const HttpRequest& request) = 0;
    virtual void stopLoading() = 0;
    virtual void dismiss() = 0;
};

// The host's way of showing web pages. The default host has no screen: it
// logs that a page was asked for and shows nothing.
class WebPageHost {
public:
    virtual ~WebPageHost() = default;
    // Shows a page whose events go to the client (held weakly by the page).
    virtual std::shared_ptr<WebPageView> present(std::weak_ptr<WebPageClient> client) = 0;
    // Whether a page presented here reaches a user who can answer it; the
    // default host answers no.
    virtual bool canShowPages() const { return true; }

    static std::shared_ptr<WebPageHost> shared();
    static void setShared(std::shared_ptr<WebPageHost> host);
};

}  // namespace platform
