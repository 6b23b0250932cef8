#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Button.h"
#include "platform/ImageView.h"
#include "platform/Label.h"
#include "platform/RunLoop.h"
#include "platform/TableView.h"
#include "platform/View.h"
#include "widget/QZDataFastOperation.h"

class QZDevice;

// One row of the widget: the device's picture, name and status on the left and
// up to five command icons, each under an invisible button. A tap on a
// command sends it to the device through the cloud and shows its progress in
// place of the status for 1.3 s; while that command has no answer yet, the
// row's other taps send nothing. A tap on the picture of an online device
// opens the main application on it.
class QZTodayFastOperationViewCell : public platform::TableViewCell {
public:
    using OpenDeviceBlock = std::function<void(const std::string& did)>;

    static constexpr int kMaxOperations = 5;
    static constexpr double kPictureSide = 54;
    static constexpr double kIconSide = 23;
    static constexpr double kButtonWidth = 40;
    static constexpr double kButtonInset = 5;
    static constexpr double kRightMargin = 20;
    static constexpr double kFontSize = 14;
    static constexpr double kStatusAlpha = 0.4;
    // How long the click status stands in for the device status.
    static constexpr double kClickStatusSeconds = 1.3;

    // Keys of the values each button carries.
    static constexpr const char* kOperationKey = "operation";
    static constexpr const char* kContentKey = "content";

    // Texts of the widget bundle.
    static constexpr const char* kShareFromKey = "widget.device.share.from";
    static constexpr const char* kOfflineKey = "widget.operation.device.offline";
    static constexpr const char* kExecutingKey = "widget.operation.click.executing";
    static constexpr const char* kSuccessKey = "widget.operation.click.success";
    static constexpr const char* kFailedKey = "widget.operation.click.failed";

    // Page events.
    static constexpr const char* kClickOperationPage = "widget_click_operation_button";
    static constexpr const char* kClickDeviceImagePage = "widget_click_device_image";

    // The image name of a command's icon: "<iconurl>_open".
    static constexpr const char* kIconSuffix = "_open";

    // Row height R = ceil(W x 84 / 375) for a screen width W, shared with the
    // view controller.
    static double rowHeight(double screenWidth) { return std::ceil(screenWidth * 84 / 375); }
    // Left margin of the picture: 30 x W / 375.
    static double pictureLeft(double screenWidth) { return 30 * screenWidth / 375; }
    // The gap: (W - left margin - 20 - 54 - 115) / 5.
    static double gap(double screenWidth) {
        return (screenWidth - pictureLeft(screenWidth) - kRightMargin - kPictureSide - 115) / 5;
    }

    // A subtitle-style row whatever style is asked for, without selection
    // highlight, its views built.
    QZTodayFastOperationViewCell(platform::TableViewCellStyle style, std::string reuseIdentifier);
    ~QZTodayFastOperationViewCell() override;

    // Fills the row from a record and the device list's device of its did.
    // The click status and the latest command are left as they are.
    void configureWithDataObject(const std::shared_ptr<QZDataFastOperation>& operation);

    // Runs the command of the tapped button; while a command of this row's
    // device has no answer yet, shows it still running instead.
    void onClickOperation(platform::Button& button);
    // Whether a command of this row waits for its answer.
    bool isCommandRunning() const { return runningSerial_ != 0; }
    // Ends the status period of a tap (also the timer's action).
    void stopOneSecond();
    // Opens the main application on the row's device when it is online.
    void onOpenDeviceView(platform::TapGestureRecognizer& recognizer);

    const OpenDeviceBlock& openDeviceVC() const { return openDeviceVC_; }
    void setOpenDeviceVC(OpenDeviceBlock block) { openDeviceVC_ = std::move(block); }

    const std::shared_ptr<platform::ImageView>& deviceImage() const { return deviceImage_; }
    const std::shared_ptr<platform::Label>& deviceName() const { return deviceName_; }
    const std::shared_ptr<platform::Label>& deviceStatus() const { return deviceStatus_; }
    const std::shared_ptr<platform::Label>& operationClickStatus() const { return operationClickStatus_; }
    const std::vector<std::shared_ptr<platform::ImageView>>& operationImageArray() const {
        return operationImageArray_;
    }
    const std::vector<std::shared_ptr<platform::Button>>& operationButtonArray() const {
        return operationButtonArray_;
    }
    const std::shared_ptr<QZDataOperationContent>& clickContent() const { return clickContent_; }
    const std::shared_ptr<platform::Timer>& timer() const { return timer_; }
    const std::shared_ptr<QZDevice>& device() const { return device_; }

private:
    void buildSubViews();
    std::shared_ptr<QZTodayFastOperationViewCell> self();

    std::shared_ptr<platform::ImageView> deviceImage_;
    std::shared_ptr<platform::Label> deviceName_;
    std::shared_ptr<platform::Label> deviceStatus_;
    std::shared_ptr<platform::Label> operationClickStatus_;
    std::vector<std::shared_ptr<platform::ImageView>> operationImageArray_;
    std::vector<std::shared_ptr<platform::Button>> operationButtonArray_;
    std::shared_ptr<QZDataOperationContent> clickContent_;
    std::shared_ptr<platform::Timer> timer_;
    // Counts the command taps; a reply shows its outcome only while its tap
    // is the latest and the row still shows the device it was sent to.
    std::uint64_t tapSerial_ = 0;
    // The tap whose command waits for its answer (0: none) and its device.
    std::uint64_t runningSerial_ = 0;
    std::optional<std::string> runningDid_;
    std::shared_ptr<QZDevice> device_;
    OpenDeviceBlock openDeviceVC_;
};
