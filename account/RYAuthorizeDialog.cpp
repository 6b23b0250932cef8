/*
 * Runs an authorization page as a dialog and works out the frames and transforms it is drawn with.
 * show stores the whole state under mutex_ and then loads the page; the page's callbacks lead to
 * hide, through cancel or through shouldStartLoad when the redirect comes up. In between,
 * orientation notifications redo the layout. The mutex is not recursive, so methods that take it
 * are called outside locked blocks, and so are the page view and the delegate. show, hide and
 * cancel need the dialog to be owned by a shared_ptr.
 */
#include "account/RYAuthorizeDialog.h"

#include <cmath>
#include <functional>
#include <numbers>
#include <utility>

#include "account/RYWebPageLoading.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Screen.h"

namespace {

constexpr const char* kLogTag = "account";

}  // namespace

RYAuthorizeDialog::RYAuthorizeDialog(Text url, platform::Value authParams, std::vector<platform::HttpCookie> cookies,
                                     Text redirectURI, std::weak_ptr<RYAuthorizeDialogDelegate> delegate)
    : serverURL_(std::move(url)),
      authParams_(std::move(authParams)),
      cookies_(std::move(cookies)),
      appRedirectURI_(std::move(redirectURI)),
      delegate_(std::move(delegate)) {}

// The observer is registered under this object's address, so the registration must not outlive the
// object.
RYAuthorizeDialog::~RYAuthorizeDialog() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

std::shared_ptr<RYAuthorizeDialog> RYAuthorizeDialog::initWithURL(Text url, platform::Value authParams,
                                                                  std::vector<platform::HttpCookie> cookies,
                                                                  Text redirectURI,
                                                                  std::weak_ptr<RYAuthorizeDialogDelegate> delegate) {
    // The shared_ptr made here is what shared_from_this and weak_from_this rely on later; a dialog
    // on the stack could not be shown.
    return std::make_shared<RYAuthorizeDialog>(std::move(url), std::move(authParams), std::move(cookies),
                                               std::move(redirectURI), std::move(delegate));
}

platform::HttpRequest RYAuthorizeDialog::loadRequest() const {
    return RYWebPageLoading::loadRequest(serverURL_, authParams_, cookies_);
}

// ---- geometry ----

platform::AffineTransform RYAuthorizeDialog::transformForOrientation(int orientation) {
    switch (orientation) {
        case kOrientationPortraitUpsideDown: return platform::AffineTransform::rotation(-std::numbers::pi);
        case kOrientationLandscapeLeft: return platform::AffineTransform::rotation(std::numbers::pi / 2);
        // Three quarter turns end where one quarter turn the other way does, so 3 and 4 are mirror
        // images. Any value outside 2 to 4 is drawn unrotated.
        case kOrientationLandscapeRight: return platform::AffineTransform::rotation(3 * std::numbers::pi / 2);
        default: return platform::AffineTransform::identity();
    }
}

RYAuthorizeDialog::Layout RYAuthorizeDialog::sizeToFitOrientation(const platform::Rect& frame, int orientation) {
    Layout layout;
    // The size is swapped because the rotation is applied on top of it: a 320 x 460 frame gives
    // 460 x 320 in landscape, which covers the frame again once turned by a quarter.
    const double width = isLandscape(orientation) ? std::floor(frame.height) : std::floor(frame.width);
    const double height = isLandscape(orientation) ? std::floor(frame.width) : std::floor(frame.height);
    layout.bounds = {0, 0, width, height};
    // The centre stays in the frame's own unswapped coordinates: a frame at (0, 20) of 320 x 460
    // gives (160, 250) in every orientation.
    layout.center = {frame.x + std::ceil(frame.width / 2), frame.y + std::ceil(frame.height / 2)};
    layout.transform = transformForOrientation(orientation);
    return layout;
}

bool RYAuthorizeDialog::shouldRotateToOrientation(int orientation, int previousOrientation) {
    // The range check keeps out values that have no layout: with 1 laid out, 3 rotates, while 1, 0
    // and 5 do not.
    return orientation >= kOrientationPortrait && orientation <= kOrientationLandscapeRight &&
           orientation != previousOrientation;
}

RYAuthorizeDialog::SubviewFrames RYAuthorizeDialog::subviewFrames(const platform::Size& size) {
    SubviewFrames frames;
    frames.webView = {1, 1, size.width - 2, size.height - 1};
    // The button is placed relative to the page, not the dialog: a 320-point wide dialog has a
    // 318-point page, and the button spans 289 to 318 in it.
    frames.closeButton = {frames.webView.width - kCloseButtonSide, 0, kCloseButtonSide, kCloseButtonSide};
    return frames;
}

platform::AffineTransform RYAuthorizeDialog::initialTransform(int orientation) {
    // Scaled almost to nothing but not to zero, since a zero scale would make a matrix that has no
    // inverse.
    return transformForOrientation(orientation).scaledBy(0.001, 0.001);
}

std::vector<RYAuthorizeDialog::AnimationStep> RYAuthorizeDialog::bounceSteps(int orientation) {
    const platform::AffineTransform base = transformForOrientation(orientation);
    // Each step scales the base transform, not the step before it, so 0.9 means nine tenths of the
    // final size. The last step must be the plain base, because show takes its transform as the
    // resting layout.
    return {{base.scaledBy(1.1, 1.1), kGrowDuration},
            {base.scaledBy(0.9, 0.9), kBounceStepDuration},
            {base, kBounceStepDuration}};
}

std::array<RYAuthorizeDialog::LineSegment, 4> RYAuthorizeDialog::borderLines(const platform::Rect& r) {
    // The half points used below centre a one-point stroke within a row or column of points. For a
    // 320 x 480 rectangle at the origin, y is 1 and h is 479, so the top line runs at 0.5, the
    // bottom one at 479.5 and the sides at 0.5 and 319.5.
    const double x = std::ceil(r.x), y = std::ceil(r.y + 1), w = r.width, h = r.height - 1;
    return {{{{x + 0.5, y - 0.5}, {x + w, y - 0.5}},
             {{x + 0.5, y + h - 0.5}, {x + w - 0.5, y + h - 0.5}},
             {{x + w - 0.5, y}, {x + w - 0.5, y + h}},
             {{x + 0.5, y}, {x + 0.5, y + h}}}};
}

std::string RYAuthorizeDialog::orientationScript(int orientation) {
    return isLandscape(orientation) ? "document.body.setAttribute('orientation', 90);"
                                    : "document.body.removeAttribute('orientation');";
}

platform::Rect RYAuthorizeDialog::applicationFrame() {
    // Without a screen the frame is empty, and a layout made from it has zero size.
    auto screen = platform::Screen::mainScreen();
    return screen ? screen->bounds() : platform::Rect{};
}

// ---- showing and closing ----

void RYAuthorizeDialog::show() {
    auto self = shared_from_this();
    RYWebPageLoading::onMainThread([self] {
        auto view = platform::WebPageHost::shared()->present(self);
        // Read before the block below, as currentOrientation takes the same lock.
        const int orientation = self->currentOrientation();
        // Laid out without the rotation: the bounce brings it in.
        const Layout fitted = sizeToFitOrientation(applicationFrame(), orientation);
        {
            std::lock_guard lock(self->mutex_);
            self->view_ = view;
            // The dialog owns itself while shown, so the caller may drop its pointer. hide must
            // break this cycle, or the dialog would never be freed.
            self->selfWhileShown_ = self;
            self->previousOrientation_ = orientation;
            self->layout_.bounds = fitted.bounds;
            self->layout_.center = fitted.center;
            self->subviews_ = subviewFrames(fitted.bounds.size());
            // Over the window, on the dimming background.
            self->modalBackgroundFrame_ = applicationFrame();
            self->shown_ = true;
            // The start state is recorded as a step of zero duration, followed by the three bounce
            // steps, which take 0.5 s together.
            self->lastAnimation_ = {{initialTransform(orientation), 0}};
            for (const auto& step : bounceSteps(orientation)) self->lastAnimation_.push_back(step);
            self->layout_.transform = self->lastAnimation_.back().transform;
        }
        // Loaded after the state is stored, so that a callback which ends the dialog finds view_
        // to dismiss.
        if (view) view->load(self->loadRequest());
        self->showIndicator();
        self->addObservers();
    });
}

void RYAuthorizeDialog::hide() {
    removeObservers();
    std::shared_ptr<platform::WebPageView> view;
    {
        std::lock_guard lock(mutex_);
        // Only copied here: view_ has to stay set until the main queue task below takes it for the
        // dismissal.
        view = view_;
    }
    if (view) view->stopLoading();
    auto self = shared_from_this();
    platform::DispatchQueue::main()->async([self] {
        std::shared_ptr<platform::WebPageView> view;
        std::shared_ptr<RYAuthorizeDialog> keep;
        {
            std::lock_guard lock(self->mutex_);
            // Moving both pointers out makes a repeated hide harmless, as the second task finds no
            // view to dismiss. They are released after the lock is given up.
            view = std::move(self->view_);
            keep = std::move(self->selfWhileShown_);
            self->shown_ = false;
        }
        if (view) view->dismiss();
    });
}

void RYAuthorizeDialog::cancel() {
    auto self = shared_from_this();
    hide();
    // The delegate is told when the dismissal is merely queued, so isShown may still be true at
    // this point. A delegate that is gone is skipped.
    if (auto d = delegate()) d->authorizeDialogDidCancel(self);
}

bool RYAuthorizeDialog::shouldStartLoad(const std::string& url) {
    // The query and fragment may carry an authorization code: they stay out of the log.
    platform::log::info(kLogTag, "Web request url: " + RYWebPageLoading::loggableUrl(url));
    if (auto info = RYWebPageLoading::redirectInfo(appRedirectURI_, url)) {
        auto self = shared_from_this();
        // Unlike in cancel, the delegate hears first and hide follows. Returning false afterwards
        // keeps the page from loading the redirect address itself.
        if (auto d = delegate()) d->authorizeDialogDidRecieveAuthorizationInfo(self, *info);
        hide();
        return false;
    }
    return true;
}

void RYAuthorizeDialog::showIndicator() {
    std::lock_guard lock(mutex_);
    indicatorAnimating_ = true;
}

void RYAuthorizeDialog::hideIndicator() {
    std::lock_guard lock(mutex_);
    indicatorAnimating_ = false;
}

// ---- orientation ----

void RYAuthorizeDialog::addObservers() {
    {
        std::lock_guard lock(mutex_);
        // Showing the dialog again while it observes must not register a second handler. The flag
        // is set under the lock, and the centre is called after it is released.
        if (observing_) return;
        observing_ = true;
    }
    // A strong pointer in the handler would let the notification centre keep the dialog alive.
    std::weak_ptr<RYAuthorizeDialog> weak = weak_from_this();
    platform::NotificationCenter::defaultCenter().addObserver(
        this, kDeviceOrientationDidChangeNotification, nullptr, nullptr, [weak](const platform::Notification& n) {
            auto self = weak.lock();
            if (!self) return;
            const platform::Value* value = n.userInfo.find(kOrientationKey);
            auto orientation = value ? value->asInt() : std::nullopt;
            // A notification without the key, or with a value that is not a number, leaves the
            // layout as it is.
            if (!orientation) return;
            self->deviceOrientationDidChange(static_cast<int>(*orientation));
        });
}

void RYAuthorizeDialog::removeObservers() {
    {
        std::lock_guard lock(mutex_);
        if (!observing_) return;
        observing_ = false;
    }
    platform::NotificationCenter::defaultCenter().removeObserver(this, kDeviceOrientationDidChangeNotification);
}

int RYAuthorizeDialog::currentOrientation() const {
    std::lock_guard lock(mutex_);
    return lastPostedOrientation_;
}

bool RYAuthorizeDialog::deviceOrientationDidChange(int orientation) {
    std::lock_guard lock(mutex_);
    if (orientation >= kOrientationPortrait && orientation <= kOrientationLandscapeRight) {
        // Recorded even when nothing needs to rotate, since the next show starts from this value.
        // previousOrientation_ instead tells what is laid out now.
        lastPostedOrientation_ = orientation;
    }
    if (!shouldRotateToOrientation(orientation, previousOrientation_)) return false;
    previousOrientation_ = orientation;
    // Turning from 1 to 3 on a 320 x 480 screen gives bounds of 480 x 320, a page of 478 x 319 and
    // one 0.3 s step to the new transform. All of it changes under one lock, though each getter
    // locks separately.
    layout_ = sizeToFitOrientation(applicationFrame(), orientation);
    subviews_ = subviewFrames(layout_.bounds.size());
    lastAnimation_ = {{layout_.transform, kRotationDuration}};
    return true;
}

// ---- state ----

bool RYAuthorizeDialog::isShown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

bool RYAuthorizeDialog::isIndicatorAnimating() const {
    std::lock_guard lock(mutex_);
    return indicatorAnimating_;
}

int RYAuthorizeDialog::previousOrientation() const {
    std::lock_guard lock(mutex_);
    return previousOrientation_;
}

RYAuthorizeDialog::Layout RYAuthorizeDialog::layout() const {
    std::lock_guard lock(mutex_);
    return layout_;
}

platform::Rect RYAuthorizeDialog::modalBackgroundFrame() const {
    std::lock_guard lock(mutex_);
    return modalBackgroundFrame_;
}

RYAuthorizeDialog::SubviewFrames RYAuthorizeDialog::subviews() const {
    std::lock_guard lock(mutex_);
    return subviews_;
}

std::vector<RYAuthorizeDialog::AnimationStep> RYAuthorizeDialog::lastAnimation() const {
    std::lock_guard lock(mutex_);
    return lastAnimation_;
}
