#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/CookieStore.h"
#include "platform/Error.h"
#include "platform/Geometry.h"
#include "platform/HttpMessage.h"
#include "platform/Value.h"
#include "platform/WebPage.h"

class RYAuthorizeDialog;

// The outcome of the authorize dialog. Called on the main thread.
class RYAuthorizeDialogDelegate {
public:
    virtual ~RYAuthorizeDialogDelegate() = default;
    // The page was about to load the redirect URI: {"url", and "query" and
    // "fragment" when not empty}.
    virtual void authorizeDialogDidRecieveAuthorizationInfo(const std::shared_ptr<RYAuthorizeDialog>& dialog,
                                                            const platform::Value& info) = 0;
    // The user closed the dialog.
    virtual void authorizeDialogDidCancel(const std::shared_ptr<RYAuthorizeDialog>& dialog) = 0;
};

// The account kit's authorization page as a dialog over the key window: the
// page loads with its parameters and cookies as the web login page's does,
// and ends when it is about to load the redirect URI or the user closes it.
// It reads no "passInfo" cookie. The page is shown through the platform's
// web page host; the dialog's own geometry (dimming background, the bounce
// it grows in with, the interface orientation it follows) is worked out
// here as frames and transforms for whoever draws it. Main thread only.
class RYAuthorizeDialog : public platform::WebPageClient, public std::enable_shared_from_this<RYAuthorizeDialog> {
public:
    using Text = std::optional<std::string>;

    // Interface orientations: 1 portrait, 2 upside down, 3 and 4 landscape.
    static constexpr int kOrientationPortrait = 1;
    static constexpr int kOrientationPortraitUpsideDown = 2;
    static constexpr int kOrientationLandscapeLeft = 3;
    static constexpr int kOrientationLandscapeRight = 4;
    // Posted by the host when the device turns, with the new interface
    // orientation (a number) under kOrientationKey.
    static constexpr const char* kDeviceOrientationDidChangeNotification = "UIDeviceOrientationDidChangeNotification";
    static constexpr const char* kOrientationKey = "orientation";

    // Look of the dialog.
    static constexpr platform::Color kFillColor{0.3, 0.3, 0.3, 0.8};
    static constexpr platform::Color kBorderColor{0.3, 0.3, 0.3, 1.0};
    static constexpr platform::Color kCloseTitleColor{167.0 / 255, 184.0 / 255, 216.0 / 255, 1.0};
    static constexpr platform::Color kCloseTitleHighlightedColor{1, 1, 1, 1};
    static constexpr double kCloseTitleFontSize = 12;
    static constexpr const char* kCloseImage = "ZoPassport.bundle/images/close.png";
    static constexpr double kCloseButtonSide = 29;
    static constexpr double kGrowDuration = 0.2;
    static constexpr double kBounceStepDuration = 0.15;
    static constexpr double kRotationDuration = 0.3;

    static std::shared_ptr<RYAuthorizeDialog> initWithURL(Text url, platform::Value authParams,
                                                          std::vector<platform::HttpCookie> cookies, Text redirectURI,
                                                          std::weak_ptr<RYAuthorizeDialogDelegate> delegate);

    // Loads the page, lays the dialog out for the current orientation over
    // the window, grows it in and starts following the orientation.
    void show();
    // Stops following the orientation and loading, and takes the dialog off
    // the window (on the main queue, without waiting).
    void hide();
    // hide, then the delegate hears the cancel.
    void cancel();
    // The request the page loads: as the web login page's.
    platform::HttpRequest loadRequest() const;

    // WebPageClient
    bool shouldStartLoad(const std::string& url) override;
    void didFinishLoad() override { hideIndicator(); }
    void didFailLoad(const platform::Error&) override { hideIndicator(); }
    // The close button.
    void didCancel() override { cancel(); }

    // Lays the dialog out again when the interface turned to another of the
    // four orientations; answers whether it did.
    bool deviceOrientationDidChange(int orientation);

    // ---- Geometry: plain functions of the frames they are given ----

    // Where the dialog stands for an orientation within the screen's
    // application frame: its bounds (width and height swapped in landscape,
    // whole points), its centre, and the rotation it is drawn with.
    struct Layout {
        platform::Rect bounds;
        platform::Point center;
        platform::AffineTransform transform;
        friend bool operator==(const Layout&, const Layout&) = default;
    };
    static Layout sizeToFitOrientation(const platform::Rect& applicationFrame, int orientation);
    // Identity, or the rotation by -pi (2), pi/2 (3) or 3pi/2 (4).
    static platform::AffineTransform transformForOrientation(int orientation);
    // An orientation from 1 to 4 other than the one laid out.
    static bool shouldRotateToOrientation(int orientation, int previousOrientation);
    static bool isLandscape(int orientation) { return orientation == 3 || orientation == 4; }

    // The page inset by a point left, right and top; the close button in the
    // page's top right corner.
    struct SubviewFrames {
        platform::Rect webView;
        platform::Rect closeButton;
        friend bool operator==(const SubviewFrames&, const SubviewFrames&) = default;
    };
    static SubviewFrames subviewFrames(const platform::Size& dialogSize);

    // How the dialog grows in: from the orientation's transform scaled to
    // 0.001, to 1.1 (0.2 s), to 0.9 (0.15 s), to the transform itself (0.15 s).
    struct AnimationStep {
        platform::AffineTransform transform;
        double duration = 0;
    };
    static platform::AffineTransform initialTransform(int orientation);
    static std::vector<AnimationStep> bounceSteps(int orientation);

    // The one-point border drawn inside the filled rectangle.
    struct LineSegment {
        platform::Point from;
        platform::Point to;
        friend bool operator==(const LineSegment&, const LineSegment&) = default;
    };
    static std::array<LineSegment, 4> borderLines(const platform::Rect& rect);

    // The script that tells the page it is in landscape, or no longer.
    static std::string orientationScript(int orientation);

    // ---- State, for whoever draws the dialog ----
    bool isShown() const;
    bool isIndicatorAnimating() const;
    int previousOrientation() const;
    // The dialog's bounds, centre and transform of now (the end of any
    // animation running).
    Layout layout() const;
    // The dimming background: the window's frame.
    platform::Rect modalBackgroundFrame() const;
    SubviewFrames subviews() const;
    // The steps of the last animation started (the bounce, or a rotation's
    // single step).
    std::vector<AnimationStep> lastAnimation() const;

    const Text& serverURL() const { return serverURL_; }
    const Text& appRedirectURI() const { return appRedirectURI_; }
    std::shared_ptr<RYAuthorizeDialogDelegate> delegate() const { return delegate_.lock(); }

    RYAuthorizeDialog(Text url, platform::Value authParams, std::vector<platform::HttpCookie> cookies,
                      Text redirectURI, std::weak_ptr<RYAuthorizeDialogDelegate> delegate);
    ~RYAuthorizeDialog() override;

private:
    void showIndicator();
    void hideIndicator();
    void addObservers();
    void removeObservers();
    // The interface orientation of now: the last one the host posted.
    int currentOrientation() const;
    static platform::Rect applicationFrame();

    const Text serverURL_;
    const platform::Value authParams_;
    const std::vector<platform::HttpCookie> cookies_;
    const Text appRedirectURI_;
    const std::weak_ptr<RYAuthorizeDialogDelegate> delegate_;

    mutable std::mutex mutex_;
    std::shared_ptr<platform::WebPageView> view_;
    std::shared_ptr<RYAuthorizeDialog> selfWhileShown_;
    bool shown_ = false;
    bool indicatorAnimating_ = false;
    bool observing_ = false;
    int previousOrientation_ = kOrientationPortrait;
    int lastPostedOrientation_ = kOrientationPortrait;
    Layout layout_;
    platform::Rect modalBackgroundFrame_;
    SubviewFrames subviews_;
    std::vector<AnimationStep> lastAnimation_;
};
