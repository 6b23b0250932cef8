#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

class QZPushHandlerBase;

// The alert a push handler shows: a headless record of what is on screen
// (the host draws it); its delegate hears of the clicked button.
class QZPushAlertView {
  public:
    QZPushAlertView(std::optional<std::string> title, std::optional<std::string> message,
                    std::optional<std::string> cancelButtonTitle, std::optional<std::string> otherButtonTitle,
                    std::weak_ptr<QZPushHandlerBase> delegate);

    const std::optional<std::string>& title() const { return title_; }
    const std::optional<std::string>& message() const { return message_; }
    // The cancel button first, then the other one, each when given.
    const std::vector<std::string>& buttonTitles() const { return buttons_; }
    bool isVisible() const { return visible_; }
    void setDelegate(std::weak_ptr<QZPushHandlerBase> delegate) { delegate_ = std::move(delegate); }

    void show() { visible_ = true; }
    // A tap on a button: the alert goes and its delegate hears of the index.
    void clickButtonAtIndex(std::int64_t index);
    // Goes as if the button were tapped, without a click reaching the delegate.
    void dismissWithClickedButtonIndex(std::int64_t index, bool animated);

  private:
    std::optional<std::string> title_;
    std::optional<std::string> message_;
    std::vector<std::string> buttons_;
    std::weak_ptr<QZPushHandlerBase> delegate_;
    bool visible_ = false;
};

// Base of the host application's push handlers: each serves one push type.
// One alert is shared by every handler of the process. Main thread only.
class QZPushHandlerBase : public std::enable_shared_from_this<QZPushHandlerBase> {
  public:
    using ClickCallback = std::function<void(const std::shared_ptr<QZPushAlertView>&, std::int64_t)>;

    explicit QZPushHandlerBase(std::string pushType);
    virtual ~QZPushHandlerBase() = default;

    const std::string& pushType() const { return pushType_; }
    const ClickCallback& alertClickCallback() const { return alertClickCallback_; }
    void setAlertClickCallback(ClickCallback callback) { alertClickCallback_ = std::move(callback); }

    // Whether the handler took the push; the base takes none.
    virtual bool handlePushWithParams(const platform::List& params) { return false; }
    virtual bool handlePushWithParamsDict(const platform::Value& params) { return false; }

    // Replaces the process-wide alert with a new one (only the first of
    // `otherButtonTitles` is used).
    void showAlertWithclickButtonIndex(ClickCallback callback, std::optional<std::string> title,
                                       std::optional<std::string> message,
                                       std::optional<std::string> cancelButtonTitle,
                                       const std::vector<std::string>& otherButtonTitles);
    // Dismisses the process-wide alert, then, unless `dismiss`, shows a new
    // one with this handler as its delegate.
    void updateAlertWithclickButtonIndex(ClickCallback callback, bool dismiss, std::optional<std::string> title,
                                         std::optional<std::string> message,
                                         std::optional<std::string> cancelButtonTitle,
                                         const std::vector<std::string>& otherButtonTitles);
    void alertView(const std::shared_ptr<QZPushAlertView>& alert, std::int64_t buttonIndex);

    // The alert a handler showed last; none before the first.
    static std::shared_ptr<QZPushAlertView> currentAlert();

  private:
    std::string pushType_;
    ClickCallback alertClickCallback_;
};
