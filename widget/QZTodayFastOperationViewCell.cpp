/*
 * Lays out one row for the screen's width, fills it from a record and the matching listed device,
 * and sends the tapped command to the cloud. Filling the row stores the record and a command on
 * each button, and a tap reads them back from there. A tap then starts a short status period,
 * ended by a timer or by the next accepted tap, while the answer arrives on its own and may come
 * later. Two serial numbers tie each answer to its tap, so that a late one can't change the text
 * of a newer tap.
 */
#include "widget/QZTodayFastOperationViewCell.h"

#include "devices/QZDevice.h"
#include "platform/Bundle.h"
#include "platform/Image.h"
#include "platform/Screen.h"
#include "widget/TodayCore.h"

using platform::Button;
using platform::ImageView;
using platform::Label;
using platform::LayoutAttribute;
using platform::Value;

namespace {

std::string localized(const char* key) {
    auto bundle = platform::Bundle::mainBundle();
    return bundle ? bundle->localizedString(key, "") : std::string();
}

double screenWidth() { return platform::Screen::mainScreen()->bounds().width; }

// The record's picture or icon: the file in the shared container when there
// is one, else the bundle's image of that name.
std::shared_ptr<const platform::Image> pictureNamed(const QZDataFastOperation& operation,
                                                    const std::string& name) {
    if (auto image = operation.imageInSharedFolder(name)) return image;
    auto bundle = platform::Bundle::mainBundle();
    return bundle ? platform::Image::named(name, *bundle) : nullptr;
}

std::shared_ptr<Label> makeLabel(platform::Color color) {
    auto label = std::make_shared<Label>();
    label->setFontSize(QZTodayFastOperationViewCell::kFontSize);
    label->setTextColor(color);
    return label;
}

}  // namespace

QZTodayFastOperationViewCell::QZTodayFastOperationViewCell(platform::TableViewCellStyle,
                                                           std::string reuseIdentifier)
    : TableViewCell(platform::TableViewCellStyle::Subtitle, std::move(reuseIdentifier)) {
    setSelectionStyle(platform::TableViewCellSelectionStyle::None);
    buildSubViews();
}

QZTodayFastOperationViewCell::~QZTodayFastOperationViewCell() {
    if (timer_) timer_->invalidate();
}

std::shared_ptr<QZTodayFastOperationViewCell> QZTodayFastOperationViewCell::self() {
    // Works only while a shared pointer owns the row, so it can't be used in the constructor or in
    // buildSubViews, which runs from it.
    return std::static_pointer_cast<QZTodayFastOperationViewCell>(shared_from_this());
}

// The order matters: the labels and icons are placed against the picture, and the buttons against
// the icons. The sizes follow the screen width at this moment and are not worked out again when
// the row is filled.
void QZTodayFastOperationViewCell::buildSubViews() {
    const double width = screenWidth();
    const double rowHeight = QZTodayFastOperationViewCell::rowHeight(width);
    const double left = pictureLeft(width);
    const double g = gap(width);
    platform::View& content = *contentView();

    if (!deviceImage_) {
        deviceImage_ = std::make_shared<ImageView>();
        deviceImage_->setContentMode(platform::ContentMode::AspectFit);
        deviceImage_->setUserInteractionEnabled(true);
        // The recogniser lives as long as the row; it must not keep the row.
        deviceImage_->addGestureRecognizer(std::make_shared<platform::TapGestureRecognizer>(
            [this](platform::TapGestureRecognizer& recognizer) { onOpenDeviceView(recognizer); }));
        content.addSubview(deviceImage_);
        deviceImage_->constrain(LayoutAttribute::Width, kPictureSide);
        deviceImage_->constrain(LayoutAttribute::Height, kPictureSide);
        deviceImage_->constrain(LayoutAttribute::CenterY, content, LayoutAttribute::CenterY);
        deviceImage_->constrain(LayoutAttribute::Left, content, LayoutAttribute::Left, left);
    }
    if (!deviceName_) {
        deviceName_ = makeLabel(platform::Color::white(1.0));
        content.addSubview(deviceName_);
        deviceName_->constrain(LayoutAttribute::Left, *deviceImage_, LayoutAttribute::Right, g);
        deviceName_->constrain(LayoutAttribute::Top, *deviceImage_, LayoutAttribute::Top);
    }
    if (!deviceStatus_) {
        deviceStatus_ = makeLabel(platform::Color::white(kStatusAlpha));
        content.addSubview(deviceStatus_);
        deviceStatus_->constrain(LayoutAttribute::Top, *deviceImage_, LayoutAttribute::Top);
        deviceStatus_->constrain(LayoutAttribute::Right, content, LayoutAttribute::Right, -kRightMargin);
    }
    // Shares its place with the device status, so only one of the two may be visible; code that
    // shows one hides the other.
    if (!operationClickStatus_) {
        operationClickStatus_ = makeLabel(platform::Color::white());
        operationClickStatus_->setHidden(true);
        content.addSubview(operationClickStatus_);
        operationClickStatus_->constrain(LayoutAttribute::Top, *deviceImage_, LayoutAttribute::Top);
        operationClickStatus_->constrain(LayoutAttribute::Right, content, LayoutAttribute::Right,
                                         -kRightMargin);
    }

    operationImageArray_.clear();
    operationButtonArray_.clear();
    for (int i = 0; i < kMaxOperations; ++i) {
        auto icon = std::make_shared<ImageView>();
        icon->setContentMode(platform::ContentMode::AspectFit);
        content.addSubview(icon);
        icon->constrain(LayoutAttribute::Width, kIconSide);
        icon->constrain(LayoutAttribute::Height, kIconSide);
        icon->constrain(LayoutAttribute::Bottom, *deviceImage_, LayoutAttribute::Bottom);
        // For a width of 375 the gap is (375 - 30 - 20 - 54 - 115) / 5 = 31.2, so icons start 54.2
        // apart: the first 31.2 and the fifth 248 right of the picture. The fifth then ends at 30
        // + 54 + 248 + 23 = 355, exactly at the right margin.
        icon->constrain(LayoutAttribute::Left, *deviceImage_, LayoutAttribute::Right, g + i * (g + kIconSide));
        operationImageArray_.push_back(icon);
    }
    for (int i = 0; i < kMaxOperations; ++i) {
        auto button = std::make_shared<Button>();
        content.addSubview(button);
        button->constrain(LayoutAttribute::Width, kButtonWidth);
        button->constrain(LayoutAttribute::Height, rowHeight - 2 * kButtonInset);
        button->constrain(LayoutAttribute::CenterX, *operationImageArray_[i], LayoutAttribute::CenterX);
        button->constrain(LayoutAttribute::Top, *this, LayoutAttribute::Top, kButtonInset);
        button->addTouchUpInsideAction([this](Button& tapped) { onClickOperation(tapped); });
        operationButtonArray_.push_back(button);
    }
}

// Rewrites the picture, name, status and all command slots, blanks included, so a reused row keeps
// none of them from its former record. A null record leaves no picture, name or commands and the
// offline text.
void QZTodayFastOperationViewCell::configureWithDataObject(
    const std::shared_ptr<QZDataFastOperation>& operation) {
    // 1. The picture.
    std::shared_ptr<const platform::Image> picture;
    if (operation && operation->deviceImage()) picture = pictureNamed(*operation, *operation->deviceImage());
    deviceImage_->setImage(picture);

    // 2.-5. The device of the list, its name and status.
    device_ = operation ? TodayCore::deviceWithId(operation->did()) : nullptr;
    deviceName_->setText(device_ && device_->name() ? *device_->name() : std::string());
    std::string status = device_ && device_->desc() ? *device_->desc() : std::string();
    const std::string marker = localized(kShareFromKey);
    // An empty marker would be found at position 0 and wipe out the whole status. With the marker
    // "from", "Running from home" is cut at 8 to "Running ", the blank included.
    if (!marker.empty()) {
        if (auto at = status.find(marker); at != std::string::npos) status.resize(at);
    }
    // A device missing from the list counts as offline, so its row offers no commands.
    const bool online = device_ && device_->isOnline();
    if (!online) status = localized(kOfflineKey);
    deviceStatus_->setText(status);

    // 6. The commands: icons and the values their buttons carry.
    const auto* contents = operation && operation->contents() ? &*operation->contents() : nullptr;
    for (int i = 0; i < kMaxOperations; ++i) {
        auto& icon = operationImageArray_[i];
        auto& button = operationButtonArray_[i];
        if (online && contents && static_cast<std::size_t>(i) < contents->size()) {
            const auto& content = (*contents)[i];
            std::shared_ptr<const platform::Image> image;
            // The icon name "fan" looks for "fan_open". Without a text the slot shows no icon, yet
            // its button still carries the command and a tap can send it.
            if (auto iconurl = content->text(QZDataOperationContent::Field::IconUrl))
                image = pictureNamed(*operation, std::string(*iconurl) + kIconSuffix);
            icon->setImage(image);
            button->setAssociatedObject(kOperationKey, operation);
            button->setAssociatedObject(kContentKey, content);
        } else {
            icon->setImage(nullptr);
            // The button stays in place and still takes taps; with its values cleared, a tap finds
            // no command to send.
            button->setAssociatedObject(kOperationKey, {});
            button->setAssociatedObject(kContentKey, {});
        }
    }
}

void QZTodayFastOperationViewCell::onClickOperation(Button& button) {
    auto operation = button.associatedObject<QZDataFastOperation>(kOperationKey);
    auto content = button.associatedObject<QZDataOperationContent>(kContentKey);
    // An empty slot carries no record, so the listed device's did stands in. Otherwise a tap there
    // during a running command would go on to stopOneSecond and end the status early.
    const auto rowDid = operation ? operation->did() : device_ ? device_->did() : std::nullopt;
    if (runningSerial_ != 0 && TodayCore::isSameDid(runningDid_, rowDid)) {
        // A command of this device is still on its way: taps don't pile up
        // behind it (each would be a cloud request and a list refresh). A
        // tap on a command shows it still running, and its answer when it
        // comes; a tap where there is no command does nothing.
        if (!operation || !operation->isOnline() || !content) return;
        operationClickStatus_->setText(localized(kExecutingKey));
        operationClickStatus_->setHidden(false);
        deviceStatus_->setHidden(true);
        // A period under way is not lengthened; a new one starts only when the last has ended.
        if (!timer_) {
            auto cell = self();
            timer_ = platform::RunLoop::main()->addTimer(kClickStatusSeconds, false,
                                                         [cell](platform::Timer&) { cell->stopOneSecond(); });
        }
        return;
    }

    // The old timer must go before a new one replaces it, or it would fire later and cut the new
    // period short.
    stopOneSecond();

    // This is the record's own flag, while the slots were filled by the listed device's flag; a
    // command is sent only when both said online.
    if (!operation || !operation->isOnline()) return;
    if (!content) return;
    // From the first command on this stays set, so each later stopOneSecond refreshes the list and
    // restores the labels.
    clickContent_ = content;

    Value extra = Value::dictionary();
    if (operation->did()) extra.set("did", *operation->did());
    if (Value name = content->name(); !name.isNull()) extra.set("operation", std::move(name));
    // Recorded before the payload is built, so a command that turns out unusable is counted too.
    TodayCore::statPage(kClickOperationPage, extra);

    // The payload needs the method as a text and the parameters as a text;
    // a command with anything else sends nothing and reports a failure.
    const Value methodValue = content->method();
    const Value paramsValue = content->params();
    const std::string* method = methodValue.asString();
    const std::string* params = paramsValue.asString();
    // Stays null unless method and parameters are both texts; the sending step tests for that.
    Value payload;
    if (method && params) {
        platform::List items;
        std::size_t start = 0;
        // "on,50" gives "on" and then, from position 3, "50". Items stay texts and are not
        // trimmed; an empty text gives one empty item, and "a," gives "a" and an empty one.
        while (true) {
            std::size_t comma = params->find(',', start);
            items.emplace_back(params->substr(start, comma == std::string::npos ? std::string::npos
                                                                                  : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        payload = Value::dictionary();
        payload.set("id", platform::Value(1));
        payload.set("method", *method);
        payload.set("params", Value(std::move(items)));
    }

    // An answer may come after the row is gone, so its handlers hold the row weakly and then do
    // nothing. The timer holds it strongly, and the row holds the timer, until stopOneSecond
    // breaks the circle.
    std::weak_ptr<platform::View> weak = weak_from_this();
    auto cell = self();
    timer_ = platform::RunLoop::main()->addTimer(kClickStatusSeconds, false,
                                                 [cell](platform::Timer&) { cell->stopOneSecond(); });
    // Has to come before show can run: with no payload show is called directly below, and its
    // failure text must be the last one written.
    operationClickStatus_->setText(localized(kExecutingKey));

    // The first serial is 1, which leaves 0 free to mean that no command is running.
    const std::uint64_t serial = ++tapSerial_;
    auto show = [weak, serial, did = device_ ? device_->did() : std::nullopt](const char* key) {
        auto view = weak.lock();
        if (!view) return;
        auto* row = static_cast<QZTodayFastOperationViewCell*>(view.get());
        // Checked apart from the text below. If tap 3 went to one device and the reused row then
        // sent tap 4 to another, answer 3 leaves tap 4 marked as running.
        if (row->runningSerial_ == serial) {
            row->runningSerial_ = 0;
            row->runningDid_.reset();
        }
        // The row may have been filled with another device since the tap, even without a newer
        // tap. An answer that comes after the period has ended only changes a hidden label.
        const auto shownDid = row->device_ ? row->device_->did() : std::nullopt;
        if (row->tapSerial_ != serial || shownDid != did) return;
        row->operationClickStatus_->setText(localized(key));
    };
    if (payload.isNull()) {
        show(kFailedKey);
    } else {
        // Marked before sending, so that an answer arriving within the call can clear it; marked
        // afterwards, it would stay set and block further commands for this device.
        runningSerial_ = serial;
        runningDid_ = operation->did();
        TodayCore::sendCloudPayload(
            operation->model(), operation->did(), payload,
            [show](const QZSafeDictionary&) { show(kSuccessKey); },
            [show](const platform::Error&) { show(kFailedKey); });
    }

    // Reached with or without a payload, so an immediate failure is also shown for the full
    // period.
    operationClickStatus_->setHidden(false);
    deviceStatus_->setHidden(true);
}

void QZTodayFastOperationViewCell::stopOneSecond() {
    if (clickContent_) {
        TodayCore::refreshDeviceList();
        operationClickStatus_->setHidden(true);
        deviceStatus_->setHidden(false);
    }
    // Clearing the pointer also tells onClickOperation that no period is under way.
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
}

void QZTodayFastOperationViewCell::onOpenDeviceView(platform::TapGestureRecognizer&) {
    // Everything is checked before the event is recorded, so a tap that can't open the device
    // isn't counted.
    if (!device_ || !device_->did() || !device_->isOnline() || !openDeviceVC_) return;
    Value extra = Value::dictionary();
    extra.set("did", *device_->did());
    if (device_->name()) extra.set("deviceName", *device_->name());
    TodayCore::statPage(kClickDeviceImagePage, extra);
    openDeviceVC_(*device_->did());
}
