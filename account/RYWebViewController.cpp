/*
 * Runs one web login from presentation to outcome. show clears old outcome cookies, presents the
 * page and loads the first request; the page host then calls back as the page moves on, and each
 * callback looks for an outcome in the cookies or in the next URL. An outcome goes to the delegate
 * through report and a cancel through cancel, and both close the page through hide. The mutex
 * guards the view and the self reference, which show sets and hide clears.
 */
#include "account/RYWebViewController.h"

#include <utility>

#include "account/RYCookieUtil.h"
#include "account/RYWebPageLoading.h"
#include "platform/Log.h"
#include "platform/Url.h"

namespace {

constexpr const char* kLogTag = "account";

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

RYWebViewController::RYWebViewController(Text url, platform::Value authParams, std::vector<platform::HttpCookie> cookies,
                                         Text redirectURI, std::weak_ptr<RYWebViewControllerDelegate> delegate)
    : serverURL_(std::move(url)),
      authParams_(std::move(authParams)),
      cookies_(std::move(cookies)),
      appRedirectURI_(std::move(redirectURI)),
      delegate_(std::move(delegate)) {}

std::shared_ptr<RYWebViewController> RYWebViewController::initWithURL(
    Text url, platform::Value authParams, std::vector<platform::HttpCookie> cookies, Text redirectURI,
    std::weak_ptr<RYWebViewControllerDelegate> delegate) {
    return std::make_shared<RYWebViewController>(std::move(url), std::move(authParams), std::move(cookies),
                                                 std::move(redirectURI), std::move(delegate));
}

platform::HttpRequest RYWebViewController::loadRequest() const {
    return RYWebPageLoading::loadRequest(serverURL_, authParams_, cookies_);
}

void RYWebViewController::show() {
    auto self = shared_from_this();
    auto present = [self] {
        // An outcome left by an earlier page must not end this one.
        if (auto url = platform::Url::parse(self->serverURL_.value_or(""))) {
            // Only cookies of that name that match the server URL go; the same name on another
            // site is left alone.
            platform::CookieStore::shared()->deleteCookies([&](const platform::HttpCookie& c) {
                return c.name == kPassInfoCookie && c.matches(*url);
            });
        }
        auto view = platform::WebPageHost::shared()->present(self);
        {
            std::lock_guard lock(self->mutex_);
            self->view_ = view;
            // The delegate is held weakly and the caller may drop its pointer, so the controller
            // keeps itself alive while shown. hide must run to break this cycle.
            self->selfWhileShown_ = self;
        }
        if (view) view->load(self->loadRequest());
    };
    RYWebPageLoading::onMainThread(std::move(present));
}

void RYWebViewController::hide() {
    std::shared_ptr<platform::WebPageView> view;
    std::shared_ptr<RYWebViewController> keep;
    {
        std::lock_guard lock(mutex_);
        // Both members are moved out under the lock and used after it, so a callback made by the
        // view can take the mutex again. A second hide finds no view and does nothing. `keep`
        // holds the controller until the function ends.
        view = std::move(view_);
        keep = std::move(selfWhileShown_);
    }
    if (view) {
        view->stopLoading();
        view->dismiss();
    }
}

void RYWebViewController::cancel() {
    // hide may release the last other reference, so this one keeps the object valid for the
    // delegate call.
    auto self = shared_from_this();
    hide();
    if (auto d = delegate()) d->webViewControllerDidCancel(self);
}

void RYWebViewController::report(const platform::Value& info) {
    auto self = shared_from_this();
    // The delegate hears the outcome while the page is still up; cancel does it the other way
    // round.
    if (auto d = delegate()) d->webViewControllerDidRecieveAuthorizationInfo(self, info);
    hide();
}

bool RYWebViewController::checkNotificationResult() {
    if (!nonEmpty(serverURL_)) return false;
    const Text passInfo = RYCookieUtil::getSharedCookiesValueForKey(std::string(kPassInfoCookie), serverURL_);
    if (!passInfo) return false;
    platform::Value info = platform::Value::dictionary();
    // Tested before "login-end", so a cookie that holds both words is reported as a relogin.
    if (passInfo->find("need-relogin") != std::string::npos) {
        info.set("passInfo", "need-relogin");
        report(info);
        return true;
    }
    if (passInfo->find("login-end") != std::string::npos) {
        info.set("passInfo", "login-end");
        // A cookie that is absent is left out of the info; the outcome is reported even when all
        // three are.
        for (const char* name : {"userId", "passToken", "cUserId"}) {
            if (auto value = RYCookieUtil::getSharedCookiesValueForKey(std::string(name), serverURL_)) {
                info.set(name, *value);
            }
        }
        report(info);
        return true;
    }
    if (!passInfo->empty()) platform::log::warning(kLogTag, "has passInfo but can not handle it");
    return false;
}

bool RYWebViewController::shouldStartLoad(const std::string& url) {
    // The cookie is checked before the redirect URI, so when both are present the cookie's outcome
    // is the one reported. False stops the load, since report has already closed the page.
    if (checkNotificationResult()) return false;
    if (auto info = RYWebPageLoading::redirectInfo(appRedirectURI_, url)) {
        report(*info);
        return false;
    }
    return true;
}

// Catches a cookie left by a page that finishes without starting another load.
void RYWebViewController::didFinishLoad() { (void)checkNotificationResult(); }

void RYWebViewController::didFailLoad(const platform::Error&) {
    // The page stays open for the user to cancel.
}
