/*
 * Keeps one alert per platform context and routes its button click back to the handler that showed
 * it. Showing puts a new alert in the shared slot and the callback in the handler; a click then
 * goes from the alert through its weak delegate to alertView, which runs that callback. A
 * dismissed alert stays in the slot until the next one replaces it, so isVisible(), not the slot,
 * tells whether an alert is up.
 */
#include "push/QZPushHandlerBase.h"

#include "platform/Context.h"

namespace {

// The alert every handler shares, one per context.
struct SharedPushAlert {
    std::shared_ptr<QZPushAlertView> alert;
};

std::shared_ptr<SharedPushAlert> sharedAlert() { return platform::Context::current()->instance<SharedPushAlert>(); }

}  // namespace

QZPushAlertView::QZPushAlertView(std::optional<std::string> title, std::optional<std::string> message,
                                 std::optional<std::string> cancelButtonTitle,
                                 std::optional<std::string> otherButtonTitle, std::weak_ptr<QZPushHandlerBase> delegate)
    : title_(std::move(title)), message_(std::move(message)), delegate_(std::move(delegate)) {
    // Positions depend on what was given: with both titles cancel is 0 and the other 1, but
    // without a cancel title the other button is 0.
    if (cancelButtonTitle) buttons_.push_back(*cancelButtonTitle);
    if (otherButtonTitle) buttons_.push_back(*otherButtonTitle);
}

void QZPushAlertView::clickButtonAtIndex(std::int64_t index) {
    // Hiding comes before the delegate call, so a second click, or one made from inside the
    // callback, stops here.
    if (!visible_) return;
    visible_ = false;
    if (auto delegate = delegate_.lock()) {
        // Held here: the delegate may replace the process-wide alert.
        const auto shared = sharedAlert();
        // The copy keeps this alert alive while the callback shows another. An alert that is no
        // longer in the slot reaches the callback as null.
        std::shared_ptr<QZPushAlertView> self = shared->alert.get() == this ? shared->alert : nullptr;
        delegate->alertView(self, index);
    }
}

void QZPushAlertView::dismissWithClickedButtonIndex(std::int64_t, bool) { visible_ = false; }

QZPushHandlerBase::QZPushHandlerBase(std::string pushType) : pushType_(std::move(pushType)) {}

std::shared_ptr<QZPushAlertView> QZPushHandlerBase::currentAlert() { return sharedAlert()->alert; }

void QZPushHandlerBase::showAlertWithclickButtonIndex(ClickCallback callback, std::optional<std::string> title,
                                                      std::optional<std::string> message,
                                                      std::optional<std::string> cancelButtonTitle,
                                                      const std::vector<std::string>& otherButtonTitles) {
    updateAlertWithclickButtonIndex(std::move(callback), false, std::move(title), std::move(message),
                                    std::move(cancelButtonTitle), otherButtonTitles);
}

void QZPushHandlerBase::updateAlertWithclickButtonIndex(ClickCallback callback, bool dismiss,
                                                        std::optional<std::string> title,
                                                        std::optional<std::string> message,
                                                        std::optional<std::string> cancelButtonTitle,
                                                        const std::vector<std::string>& otherButtonTitles) {
    const auto shared = sharedAlert();
    if (auto shown = shared->alert) shown->dismissWithClickedButtonIndex(0, false);
    // A plain dismissal leaves the slot and the handler's earlier callback in place and drops the
    // arguments.
    if (dismiss) return;
    std::optional<std::string> other;
    if (!otherButtonTitles.empty()) other = otherButtonTitles.front();
    // weak_from_this() is empty unless a shared_ptr owns the handler; the alert would then show,
    // but its click would reach nobody.
    auto alert = std::make_shared<QZPushAlertView>(std::move(title), std::move(message), std::move(cancelButtonTitle),
                                                   std::move(other), weak_from_this());
    shared->alert = alert;
    alert->setDelegate(weak_from_this());
    alertClickCallback_ = std::move(callback);
    alert->show();
}

void QZPushHandlerBase::alertView(const std::shared_ptr<QZPushAlertView>& alert, std::int64_t buttonIndex) {
    if (alertClickCallback_) alertClickCallback_(alert, buttonIndex);
}
