#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/CookieStore.h"
#include "platform/Error.h"
#include "platform/Value.h"
#include "platform/WebPage.h"

class RYWebViewController;

// The outcome of the web login page.
class RYWebViewControllerDelegate {
public:
    virtual ~RYWebViewControllerDelegate() = default;
    virtual void webViewControllerDidRecieveAuthorizationInfo(const std::shared_ptr<RYWebViewController>& page,
                                                              const platform::Value& info) = 0;
    virtual void webViewControllerDidFailWithError(const std::shared_ptr<RYWebViewController>& page,
                                                   const platform::Error& error) = 0;
    virtual void webViewControllerDidCancel(const std::shared_ptr<RYWebViewController>& page) = 0;
};

// The web login page: loads the account service's page with its parameters
// and cookies, and ends when the service leaves a "passInfo" cookie
// ("need-relogin" or "login-end") or the page is about to load the redirect
// URI. Shown through the platform's web page host; runs on the main thread.
class RYWebViewController : public platform::WebPageClient,
                            public std::enable_shared_from_this<RYWebViewController> {
public:
    using Text = std::optional<std::string>;
    static constexpr const char* kPassInfoCookie = "passInfo";

    static std::shared_ptr<RYWebViewController> initWithURL(Text url, platform::Value authParams,
                                                            std::vector<platform::HttpCookie> cookies,
                                                            Text redirectURI,
                                                            std::weak_ptr<RYWebViewControllerDelegate> delegate);

    // Presents the page and loads it.
    void show();
    void hide();
    // hide, then the delegate hears the cancel.
    void cancel();
    // The request the page loads first: the parameters as a query ("?" or
    // "&" after the URL) and the cookies as a Cookie header.
    platform::HttpRequest loadRequest() const;
    // Reports an outcome left in the "passInfo" cookie; true when one was found.
    bool checkNotificationResult();

    // WebPageClient
    bool shouldStartLoad(const std::string& url) override;
    void didFinishLoad() override;
    void didFailLoad(const platform::Error& error) override;
    void didCancel() override { cancel(); }

    const Text& serverURL() const { return serverURL_; }
    const Text& appRedirectURI() const { return appRedirectURI_; }
    const platform::Value& authParams() const { return authParams_; }
    std::shared_ptr<RYWebViewControllerDelegate> delegate() const { return delegate_.lock(); }

    RYWebViewController(Text url, platform::Value authParams, std::vector<platform::HttpCookie> cookies,
                        Text redirectURI, std::weak_ptr<RYWebViewControllerDelegate> delegate);

private:
    void report(const platform::Value& info);

    const Text serverURL_;
    const platform::Value authParams_;
    const std::vector<platform::HttpCookie> cookies_;
    const Text appRedirectURI_;
    const std::weak_ptr<RYWebViewControllerDelegate> delegate_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::WebPageView> view_;
    std::shared_ptr<RYWebViewController> selfWhileShown_;
};
