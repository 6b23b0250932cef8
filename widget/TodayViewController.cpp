/*
 * Runs the widget's single screen, which shows one of three states: the notice, the empty tip or
 * the table of rows. Each appearance loads the account, fetches the rows and asks for a device
 * list refresh. The fetch's outcome, the device list's notification and the acknowledge button all
 * end in updateDeviceOperationStatus, which picks the state from the shared defaults and the
 * current list. The views must be built before that, and the fetch serial decides whether a reply
 * still counts.
 */
#include "widget/TodayViewController.h"

#include <utility>

#include "account/KNPassport.h"
#include "cloud/QZAccount.h"
#include "cloud/QZPassportManager.h"
#include "devices/QZDevice.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Image.h"
#include "platform/Log.h"
#include "platform/Screen.h"
#include "platform/UserDefaults.h"
#include "widget/QZGetUserConfigFastOperationRequest.h"
#include "widget/QZTodayFastOperationViewCell.h"
#include "widget/QZUserConfigFastOperationResonse.h"
#include "widget/TodayCore.h"
#include "platform/Url.h"

using platform::LayoutAttribute;
using platform::Value;

namespace {

constexpr const char* kLogTag = "widget";

// Null when the group's defaults can't be opened, so callers check the result. The defaults are
// looked up on each call, not kept.
std::shared_ptr<platform::UserDefaults> sharedDefaults() {
    std::string group = KNPassport::widgetGroupIdentifier();
    auto defaults = platform::UserDefaults::withSuiteName(group);
    if (!defaults) platform::log::error(kLogTag, "the shared defaults of group " + group + " are not available");
    return defaults;
}

std::string localized(const char* key) {
    auto bundle = platform::Bundle::mainBundle();
    return bundle ? bundle->localizedString(key, "") : std::string();
}

std::shared_ptr<const platform::Image> bundleImage(const char* name) {
    auto bundle = platform::Bundle::mainBundle();
    return bundle ? platform::Image::named(name, *bundle) : nullptr;
}

double screenWidth() { return platform::Screen::mainScreen()->bounds().width; }

// State labels start hidden; updateDeviceOperationStatus shows them once it knows which state
// applies.
std::shared_ptr<platform::Label> makeStateLabel(platform::Rect frame, const char* key) {
    auto label = std::make_shared<platform::Label>(frame);
    label->setFontSize(TodayViewController::kStateFontSize);
    label->setTextColor(platform::Color::white(TodayViewController::kStateTextAlpha));
    label->setNumberOfLines(0);
    label->setLineBreakMode(platform::LineBreakMode::WordWrap);
    label->setText(localized(key));
    label->setHidden(true);
    return label;
}

}  // namespace

TodayViewController::TodayViewController() = default;

// The notification center is shared and outlives the controller, so the observation is taken back
// here.
TodayViewController::~TodayViewController() {
    if (observer_) platform::NotificationCenter::defaultCenter().removeObserver(observer_);
}

// Works only while a shared_ptr owns the controller, so it can't be used in the constructor; the
// views are built in viewDidLoad instead.
std::shared_ptr<TodayViewController> TodayViewController::self() {
    return std::static_pointer_cast<TodayViewController>(shared_from_this());
}

// For a 320 wide screen 320 x 84 / 375 = 71.68, rounded up to 72. The table and the preferred
// heights both use this value, so they agree.
double TodayViewController::rowHeight() { return QZTodayFastOperationViewCell::rowHeight(screenWidth()); }

std::string TodayViewController::openDeviceUrl(const std::string& did) {
    return kOpenDeviceUrlPrefix + platform::url::percentEncode(did, platform::url::unreservedCharacters());
}

// --- View and widget callbacks --------------------------------------------

void TodayViewController::viewDidLoad() {
    OMBRIK_DCHECK_SEQUENCE(mainSequence_, "the widget controller");
    ViewController::viewDidLoad();
    // The list starts empty rather than null, so the table has a list to count before the first
    // reply.
    selectedOpertaions_ = std::make_shared<OperationList>();
    view()->setBackgroundColor(platform::Color::clear());
    buildSubviews();
    buildEmptyImageAndTips();
    buildLockedUseDeclare();
    isStartWidget();
    auto defaults = sharedDefaults();
    // The stored count gives a first height before the rows arrive: 3 rows of 72 make 3 x 72 - 1 =
    // 215. The first updateDeviceOperationStatus replaces it with the height of the real state.
    selectedOperationsCount_ = defaults ? defaults->integerForKey(kSelectedOperationsCountKey) : 0;
    setPreferredContentSize(
        {view()->frame().width, static_cast<double>(selectedOperationsCount_) * rowHeight() - 1});
}

void TodayViewController::viewWillAppear(bool animated) {
    OMBRIK_DCHECK_SEQUENCE(mainSequence_, "the widget controller");
    ViewController::viewWillAppear(animated);
    // The account must be loaded before getWidgetData, which asks for the current account and
    // empties the list when there is none.
    QZPassportManager::sharedSingleton()->loadWidgetAccount();
    getWidgetData();
    // With a valid account the device list is asked for before the page
    // event is recorded (with the time it happened at): the statistics'
    // set-up on the first appearance then doesn't hold up the launch's second
    // request, and the refresh ends only later, on the main queue. Without
    // one the refresh ends at once, so the event goes first, as it happened.
    const double opened = platform::now();
    const auto account = QZPassportManager::sharedSingleton()->currentAccount();
    const bool asksCloud = account && account->state() == QZAccount::StateValid;
    if (!asksCloud) TodayCore::statPage(kOpenPage, Value(), opened);
    TodayCore::refreshDeviceList();
    if (asksCloud) TodayCore::statPage(kOpenPage, Value(), opened);
    setDeviceListManagerNotification();
}

void TodayViewController::widgetPerformUpdateWithCompletionHandler(
    std::function<void(platform::NCUpdateResult)> completionHandler) {
    OMBRIK_DCHECK_SEQUENCE(mainSequence_, "the widget controller");
    // Answers at once and starts no fetch; the rows are fetched in viewWillAppear.
    if (completionHandler) completionHandler(platform::NCUpdateResult::NewData);
}

platform::EdgeInsets TodayViewController::widgetMarginInsetsForProposedMarginInsets(platform::EdgeInsets) {
    return {0, 0, 0, 0};
}

// --- Table ------------------------------------------------------------------

std::int64_t TodayViewController::numberOfRowsInSection(platform::TableView&, std::int64_t) {
    // No rows until the notice is acknowledged, even when a list is already loaded. The check also
    // hides the empty state, so counting rows can change views.
    if (!isKnowLockedUseDeclare()) return 0;
    return selectedOpertaions_ ? static_cast<std::int64_t>(selectedOpertaions_->size()) : 0;
}

std::shared_ptr<platform::TableViewCell> TodayViewController::cellForRowAtIndexPath(
    platform::TableView& tableView, const platform::IndexPath& indexPath) {
    // The cast gives null both when no cell waits for reuse and when the cell is of another class;
    // either way a new one is made.
    auto cell = std::dynamic_pointer_cast<QZTodayFastOperationViewCell>(
        tableView.dequeueReusableCell(kCellIdentifier));
    if (!cell) {
        cell = std::make_shared<QZTodayFastOperationViewCell>(platform::TableViewCellStyle::Default,
                                                              kCellIdentifier);
    }
    std::shared_ptr<QZDataFastOperation> operation;
    // A row outside the list hands the cell a null operation instead of reading past the end.
    if (selectedOpertaions_ && indexPath.row >= 0 &&
        static_cast<std::size_t>(indexPath.row) < selectedOpertaions_->size())
        operation = (*selectedOpertaions_)[indexPath.row];
    cell->configureWithDataObject(operation);
    // The row keeps the block; holding the controller weakly keeps the
    // controller and its rows from holding each other for ever.
    std::weak_ptr<platform::ViewController> weak = weak_from_this();
    // Set again on each use of the cell, reused or new. The tap does nothing once the controller
    // is gone or has no extension context.
    cell->setOpenDeviceVC([weak](const std::string& did) {
        auto controller = weak.lock();
        if (!controller || !controller->extensionContext()) return;
        controller->extensionContext()->openURL(openDeviceUrl(did), [](bool) {});
    });
    return cell;
}

// --- Views ------------------------------------------------------------------

void TodayViewController::buildSubviews() {
    auto& root = *view();
    const platform::Rect bounds = root.bounds();
    operationTable_ = std::make_shared<platform::TableView>(platform::Rect{}, platform::TableViewStyle::Plain);
    operationTable_->registerClass<QZTodayFastOperationViewCell>(kCellIdentifier);
    operationTable_->setRowHeight(rowHeight());
    operationTable_->setDelegate(std::static_pointer_cast<platform::TableViewDelegate>(self()));
    operationTable_->setDataSource(std::static_pointer_cast<platform::TableViewDataSource>(self()));
    operationTable_->setScrollEnabled(true);
    operationTable_->setTableFooterView(std::make_shared<platform::View>());
    operationTable_->setSeparatorStyle(platform::TableViewCellSeparatorStyle::SingleLine);
    root.addSubview(operationTable_);
    operationTable_->constrain(LayoutAttribute::Left, root, LayoutAttribute::Left);
    operationTable_->constrain(LayoutAttribute::Top, root, LayoutAttribute::Top);
    // Width and height are constants taken from the root's bounds at load; only the left and top
    // edges are tied to the root.
    operationTable_->constrain(LayoutAttribute::Width, bounds.width);
    operationTable_->constrain(LayoutAttribute::Height, bounds.height);
}

void TodayViewController::buildEmptyImageAndTips() {
    const double width = screenWidth();
    emptyImage_ = std::make_shared<platform::ImageView>(bundleImage(kEmptyImageName));
    emptyImage_->setFrame({20, 25, 11, 11});
    emptyImage_->setHidden(true);
    view()->addSubview(emptyImage_);

    // On a 375 wide screen the text runs from 40 to 355, right of the picture, which ends at 31,
    // and leaves a margin of 20.
    emptyTips_ = makeStateLabel({40, 20, width - 60, 60}, kEmptyContentKey);
    view()->addSubview(emptyTips_);
}

void TodayViewController::buildLockedUseDeclare() {
    const double width = screenWidth();
    auto& root = *view();
    lockedLabel_ = makeStateLabel({20, 8, width - 40, 80}, kLockedContentKey);
    root.addSubview(lockedLabel_);

    lockedBtn_ = std::make_shared<platform::Button>();
    lockedBtn_->setBackgroundImage(bundleImage(kLockedButtonImageName));
    lockedBtn_->setTitle(localized(kLockedButtonKey));
    lockedBtn_->setTitleColor(platform::Color::white(kStateTextAlpha));
    lockedBtn_->setTitleFontSize(kStateFontSize);
    lockedBtn_->setHidden(true);
    std::weak_ptr<platform::ViewController> weak = weak_from_this();
    // The button belongs to the controller, so a strong capture would keep both alive. Casting an
    // expired pointer gives null, and the touch is then ignored.
    lockedBtn_->addTouchUpInsideAction([weak](platform::Button& button) {
        if (auto controller = std::static_pointer_cast<TodayViewController>(weak.lock()))
            controller->onLockedUseDeclare(button);
    });
    root.addSubview(lockedBtn_);
    lockedBtn_->constrain(LayoutAttribute::Width, kLockedButtonWidth);
    lockedBtn_->constrain(LayoutAttribute::Height, kLockedButtonHeight);
    lockedBtn_->constrain(LayoutAttribute::CenterX, root, LayoutAttribute::CenterX);
    // The offset is negative to lift the button off the bottom edge: in a state 110 high it spans
    // 71 to 100.
    lockedBtn_->constrain(LayoutAttribute::Bottom, root, LayoutAttribute::Bottom, -kLockedButtonBottomMargin);
}

// --- State ------------------------------------------------------------------

void TodayViewController::isStartWidget() {
    auto bundle = platform::Bundle::mainBundle();
    auto defaults = sharedDefaults();
    // Without a bundle or shared defaults nothing is stored, and a failed store is only logged;
    // the widget goes on in both cases.
    if (!bundle || !defaults) return;
    Value version = bundle->objectForInfoDictionaryKey(platform::Bundle::kVersionKey);
    if (auto status = defaults->setObject(version, kWidgetNewVersionKey); !status)
        platform::log::warning(kLogTag, "the widget's version could not be stored: " +
                                            status.error().localizedDescription());
    defaults->synchronize();
}

bool TodayViewController::isKnowLockedUseDeclare() {
    auto defaults = sharedDefaults();
    Value stored = defaults ? defaults->objectForKey(kKnowLockedUseDeclareKey) : Value();
    // Only the exact text "YES" counts. A stored boolean, another spelling or a missing value
    // reads as not acknowledged, and so do unavailable defaults.
    const std::string* text = stored.asString();
    bool known = text && *text == kAcknowledged;
    if (!known) {
        // The pointers are null until buildEmptyImageAndTips has run, and the table gets its data
        // source before that, so a row count may come earlier.
        if (emptyImage_) emptyImage_->setHidden(true);
        if (emptyTips_) emptyTips_->setHidden(true);
    }
    return known;
}

void TodayViewController::onLockedUseDeclare(platform::Button&) {
    if (auto defaults = sharedDefaults()) {
        if (auto status = defaults->setObject(Value(kAcknowledged), kKnowLockedUseDeclareKey); !status)
            platform::log::warning(kLogTag, "the acknowledgement could not be stored: " +
                                                status.error().localizedDescription());
        defaults->synchronize();
    }
    // The update reads the acknowledgement back from the defaults rather than assuming it; without
    // shared defaults the notice stays up.
    updateDeviceOperationStatus();
}

void TodayViewController::getWidgetData() {
    OMBRIK_DCHECK_SEQUENCE(mainSequence_, "the widget controller");
    auto request = std::make_shared<QZGetUserConfigFastOperationRequest>();
    request->setComponentId(std::string(kComponentId));
    request->setKeys(std::vector<std::string>{kOperationsKey});
    // Lets the request make the rows while the reply's text is read; the success block then takes
    // them from the request.
    request->setReadsRowsAside(true);

    // A reply to an earlier fetch (another account's, say) changes nothing.
    const std::uint64_t serial = ++fetchSerial_;
    // The serial was raised before this check, so a reply still on its way for an earlier account
    // can't refill the list emptied here.
    if (!QZPassportManager::sharedSingleton()->currentAccount()) {
        selectedOpertaions_ = std::make_shared<OperationList>();
        updateDeviceOperationStatus();
        return;
    }

    std::weak_ptr<platform::ViewController> weak = weak_from_this();
    // With fetch 1 under way, a second appearance raises fetchSerial_ to 2; reply 1 then compares
    // 2 with 1 and gets null. A match returns a strong pointer, which keeps the controller alive
    // while the reply is handled.
    auto latest = [weak, serial]() -> std::shared_ptr<TodayViewController> {
        auto controller = std::static_pointer_cast<TodayViewController>(weak.lock());
        return controller && controller->fetchSerial_ == serial ? controller : nullptr;
    };
    TodayCore::sendRequest(
        request,
        [latest, request](QZSafeDictionary reply) {
            if (auto controller = latest()) {
                // The block holds the request so that its rows can still be taken here. They must
                // be stored before the next call, which moves them out of rowsReadAside_.
                controller->rowsReadAside_ = request->takeRowsReadAside();
                controller->getWidgetDataSucceeded(std::move(reply));
            }
        },
        [latest](const platform::Error& error) {
            if (auto controller = latest()) controller->getWidgetDataFailed(error);
        });
}

void TodayViewController::getWidgetDataSucceeded(QZSafeDictionary reply) {
    OMBRIK_DCHECK_SEQUENCE(mainSequence_, "the widget controller");
    // The rows the request made while the reply was read, if it was read so
    // (its list is then empty in the reply).
    auto readAside = std::exchange(rowsReadAside_, std::nullopt);
    auto response = QZUserConfigFastOperationResonse::responseWithJSONObject(reply);
    // The rows are read: the reply's tree goes before the table is laid out
    // (with a long list it is as large as the rows themselves, and the device
    // list's reply is often being read at the same time).
    reply = QZSafeDictionary();
    // With another code the shown list and the views stay as they were, and rows read aside are
    // dropped with the local. A missing code reads as 0 and goes on.
    if (response->code() != 0) return;
    // The response decides whether there is a list at all, even when rows were read aside; those
    // come next, because the response's own list is then empty. The last case copies the pointers,
    // not the rows.
    if (!response->operationList()) selectedOpertaions_ = std::make_shared<OperationList>();
    else if (readAside) selectedOpertaions_ = std::make_shared<OperationList>(std::move(*readAside));
    else selectedOpertaions_ = std::make_shared<OperationList>(*response->operationList());
    updateDeviceOperationStatus();
}

void TodayViewController::getWidgetDataFailed(const platform::Error&) {
    OMBRIK_DCHECK_SEQUENCE(mainSequence_, "the widget controller");
    // A new list rather than a cleared one, so a holder of the old pointer keeps its rows.
    selectedOpertaions_ = std::make_shared<OperationList>();
    updateDeviceOperationStatus();
}

void TodayViewController::updateDeviceOperationStatus() {
    OMBRIK_DCHECK_SEQUENCE(mainSequence_, "the widget controller");
    // Before the view is loaded the labels, button and table are null, and the code below uses
    // them without a check.
    if (!isViewLoaded()) return;
    const double width = view()->frame().width;
    if (isKnowLockedUseDeclare()) {
        lockedLabel_->setHidden(true);
        lockedBtn_->setHidden(true);
        emptyImage_->setHidden(true);
        emptyTips_->setHidden(true);
        // The conditional yields a temporary, so list is a copy of the pointers, kept alive by the
        // reference. The rows themselves are shared, so setIsOnline below reaches the ones the
        // table shows.
        const auto& list = selectedOpertaions_ ? *selectedOpertaions_ : OperationList{};
        std::vector<std::optional<std::string>> dids;
        dids.reserve(list.size());
        // One entry per row, absent dids included, so that devices[i] belongs to list[i].
        for (const auto& operation : list) dids.push_back(operation->did());
        const auto devices = TodayCore::devicesWithIds(dids);
        for (std::size_t i = 0; i < list.size(); ++i) {
            // A row whose device isn't in the shared list counts as offline.
            list[i]->setIsOnline(devices[i] && devices[i]->isOnline());
        }
        if (!list.empty()) {
            setPreferredContentSize({width, static_cast<double>(list.size()) * rowHeight() - 1});
        } else {
            setPreferredContentSize({width, kStateHeight});
            emptyImage_->setHidden(false);
            emptyTips_->setHidden(false);
        }
    } else {
        // The notice takes precedence over the list: its height is the fixed 110 however many rows
        // are loaded.
        setPreferredContentSize({width, kStateHeight});
        lockedLabel_->setHidden(false);
        lockedBtn_->setHidden(false);
        emptyImage_->setHidden(true);
        emptyTips_->setHidden(true);
    }
    // Comes last, because the cells are configured from the online states set above. In the locked
    // state the reload empties the table, as the row count is then 0.
    operationTable_->reloadData();
}

void TodayViewController::setDeviceListManagerNotification() {
    auto name = TodayCore::deviceListUpdateNotificationName();
    auto& center = platform::NotificationCenter::defaultCenter();
    // The old observation goes before the name is checked, so a list without a name leaves none
    // behind. Without this each appearance would add another.
    if (observer_) {
        center.removeObserver(observer_);
        observer_.reset();
    }
    if (!name || name->empty()) return;
    std::weak_ptr<platform::ViewController> weak = weak_from_this();
    // Delivered on the main queue because updateDeviceOperationStatus must run on the main
    // sequence. The weak capture keeps the center from holding the controller, whose destructor
    // ends the observation.
    observer_ = center.addObserver(this, *name, nullptr, platform::DispatchQueue::main(),
                                   [weak](const platform::Notification&) {
                                       if (auto controller = std::static_pointer_cast<TodayViewController>(weak.lock()))
                                           controller->updateDeviceOperationStatus();
                                   });
}
