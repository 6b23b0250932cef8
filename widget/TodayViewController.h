#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/QZSafeDictionary.h"
#include "platform/Button.h"
#include "platform/Error.h"
#include "platform/Geometry.h"
#include "platform/ImageView.h"
#include "platform/Label.h"
#include "platform/NotificationCenter.h"
#include "platform/SequenceChecker.h"
#include "platform/TableView.h"
#include "platform/ViewController.h"
#include "widget/QZDataFastOperation.h"

// The widget's principal view controller: a table of the user's fast
// operations, one row per device, behind a one-time notice that the user
// acknowledges first. It fetches the rows on every appearance, takes the
// devices' online states from the shared device list, keeps its preferred
// height in step with the rows, and lets a row open the main application on
// its device. Everything runs on the main thread.
class TodayViewController : public platform::ViewController,
                            public platform::NCWidgetProviding,
                            public platform::TableViewDataSource,
                            public platform::TableViewDelegate {
public:
    using OperationList = std::vector<std::shared_ptr<QZDataFastOperation>>;

    static constexpr const char* kCellIdentifier = "kWidgetEditFastOperationCell";

    // Keys of the group's shared defaults.
    static constexpr const char* kSelectedOperationsCountKey = "selectedOperationsCount";
    static constexpr const char* kKnowLockedUseDeclareKey = "knowLockedUseDeclare";
    static constexpr const char* kWidgetNewVersionKey = "widgetNewVersion";
    static constexpr const char* kAcknowledged = "YES";

    // Texts and images of the widget bundle.
    static constexpr const char* kEmptyContentKey = "widget.operation.empty.content";
    static constexpr const char* kLockedContentKey = "widget.locked.know.content";
    static constexpr const char* kLockedButtonKey = "widget.device.connect.know";
    static constexpr const char* kEmptyImageName = "widget_icon_empty_tip";
    static constexpr const char* kLockedButtonImageName = "widget_icon_locked_know";

    // The configuration the widget asks the cloud for.
    static constexpr const char* kComponentId = "korvanIos";
    static constexpr const char* kOperationsKey = "0";

    static constexpr const char* kOpenPage = "widget_open_today_view_controller";
    // The main application's URL for a device.
    static constexpr const char* kOpenDeviceUrlPrefix = "ombrik://did=";

    // Height of the empty and locked states.
    static constexpr double kStateHeight = 110;
    static constexpr double kStateFontSize = 16;
    static constexpr double kStateTextAlpha = 0.8;
    static constexpr double kLockedButtonWidth = 105;
    static constexpr double kLockedButtonHeight = 29;
    static constexpr double kLockedButtonBottomMargin = 10;

    TodayViewController();
    ~TodayViewController() override;

    // View and widget callbacks.
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void widgetPerformUpdateWithCompletionHandler(
        std::function<void(platform::NCUpdateResult)> completionHandler) override;
    platform::EdgeInsets widgetMarginInsetsForProposedMarginInsets(platform::EdgeInsets proposed) override;

    // The table's data source.
    std::int64_t numberOfRowsInSection(platform::TableView& tableView, std::int64_t section) override;
    std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(
        platform::TableView& tableView, const platform::IndexPath& indexPath) override;

    // Fetches the operation list for the current account.
    void getWidgetData();
    // The outcomes of that fetch: a reply with code 0 replaces the list and
    // updates the view, any other code changes nothing; a failure empties the
    // list and updates the view.
    virtual void getWidgetDataSucceeded(QZSafeDictionary reply);
    virtual void getWidgetDataFailed(const platform::Error& error);
    // Brings the views, the height and the online states in line with the
    // acknowledgement, the list and the device list, and reloads the table.
    void updateDeviceOperationStatus();
    // Whether the notice was acknowledged ("YES" in the shared defaults);
    // when not, hides the empty state too.
    bool isKnowLockedUseDeclare();
    // The acknowledge button's action: stores the acknowledgement and updates.
    void onLockedUseDeclare(platform::Button& button);
    // Writes the bundle's version to the shared defaults.
    void isStartWidget();
    // Observes the device list's updates; one observation at a time.
    void setDeviceListManagerNotification();

    // The main application's URL for a device: the did percent-encoded where
    // it holds characters outside the unreserved set of URLs.
    static std::string openDeviceUrl(const std::string& did);
    // Row height R = ceil(W x 84 / 375) for the main screen's width W.
    static double rowHeight();

    const std::shared_ptr<platform::TableView>& operationTable() const { return operationTable_; }
    const std::shared_ptr<platform::ImageView>& emptyImage() const { return emptyImage_; }
    const std::shared_ptr<platform::Label>& emptyTips() const { return emptyTips_; }
    const std::shared_ptr<platform::Label>& lockedLabel() const { return lockedLabel_; }
    const std::shared_ptr<platform::Button>& lockedBtn() const { return lockedBtn_; }
    const std::shared_ptr<platform::ObservationToken>& observer() const { return observer_; }
    std::int64_t selectedOperationsCount() const { return selectedOperationsCount_; }
    const std::shared_ptr<OperationList>& selectedOpertaions() const { return selectedOpertaions_; }
    void setSelectedOpertaions(std::shared_ptr<OperationList> list) { selectedOpertaions_ = std::move(list); }

private:
    void buildSubviews();
    void buildEmptyImageAndTips();
    void buildLockedUseDeclare();
    std::shared_ptr<TodayViewController> self();

    std::shared_ptr<platform::TableView> operationTable_;
    std::shared_ptr<platform::ImageView> emptyImage_;
    std::shared_ptr<platform::Label> emptyTips_;
    std::shared_ptr<platform::Label> lockedLabel_;
    std::shared_ptr<platform::Button> lockedBtn_;
    std::shared_ptr<platform::ObservationToken> observer_;
    std::int64_t selectedOperationsCount_ = 0;
    std::shared_ptr<OperationList> selectedOpertaions_;
    // Counts the fetches of the list; only the latest one's reply is applied.
    std::uint64_t fetchSerial_ = 0;
    // The rows the latest fetch's request made while its reply was read,
    // until getWidgetDataSucceeded takes them.
    std::optional<OperationList> rowsReadAside_;
    // Debug builds: every entry runs on the main thread.
    platform::SequenceChecker mainSequence_;
};
