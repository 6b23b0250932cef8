/*
 * Packages recorded points and captured request records into forms and posts them through the
 * transport. A send call only stores the delegate and reads the device identifier on the caller's
 * thread; a task on the serial queue then parses, builds the form, posts it and reports the state,
 * the reply and the original input to the delegate. Points pass through parse, which cuts the list
 * by day, parseToOneStat, which groups one day by kind, and statForm; request records pass through
 * parseNetRequest and netRequestForm. Parsing and form building are static and keep no state
 * between calls, while the delegate is shared by both kinds of upload and guarded by the mutex.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoAPointUpload.h"
#include "platform/Context.h"

#include <cmath>
#include <map>
#include <tuple>
#include <utility>

#include "diagnostics/ZoAnalyticsSDK/ZoANetworkUtils.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatJSONUtil.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSettings.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatUrlCoder.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"

using platform::Value;

namespace {

// A table that keeps its keys in first-seen order.
template <typename Key, typename Entry>
class OrderedTable {
  public:
    // A new key gets a value-initialised entry (null for pointers, empty for vectors) at the end.
    // Assigning to a known key replaces the entry but leaves its place, so a table can hold the
    // last value at the first-seen position. The reference is good only until the next insertion,
    // which may move the entries.
    Entry& operator[](const Key& key) {
        auto [it, inserted] = index_.try_emplace(key, entries_.size());
        if (inserted) entries_.emplace_back(key, Entry{});
        return entries_[it->second].second;
    }
    const Entry* find(const Key& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

  private:
    // Maps a key to its position in entries_. Entries are never removed or reordered, so a stored
    // position stays right.
    std::map<Key, std::size_t> index_;
    std::vector<std::pair<Key, Entry>> entries_;
};

// Category and key of a point, kept apart so that different pairs never meet
// (a missing category is a category of its own).
using CategoryKey = std::pair<std::optional<std::string>, std::string>;
// Category, key and the parameter set, written canonically (ascending keys),
// so that two points share a group exactly when all three are equal.
using GroupKey = std::tuple<std::optional<std::string>, std::string, std::optional<std::string>>;

CategoryKey categoryKeyOf(const ZoAPointLocalModel& point) {
    return {point.strCategory(), point.strKey()};
}

// Missing and empty parameters both give no text, so such points fall into the same group. The
// debug description stands in when the parameters cannot be written as JSON, which keeps those
// points in the grouping too.
std::optional<std::string> canonicalParameters(const Value& params) {
    if (!ZoASendMessageJsonBase::isNonEmptyDictionary(params)) return std::nullopt;
    if (auto json = params.toJson(); json.ok()) return json.value();
    return params.debugDescription();
}

GroupKey groupKeyOf(const ZoAPointLocalModel& point) {
    return {point.strCategory(), point.strKey(), canonicalParameters(point.dicParam())};
}

// The text that ties a session to its page views: it is made from the session's start, and
// parseToOneStat looks it up among the keys of the page view points. A session without a span is
// treated as starting at 0.
std::string sessionTextOf(const ZoAPointLocalModel& session) {
    const ZoATimeModel* span = session.timeValue();
    return ZoAPointLocalModel::sessionText(span ? span->nStart() : 0.0);
}

// The text of a parameter value inside the parameter hash.
std::string hashTextOf(const Value& value) {
    if (value.isList() || value.isDictionary()) {
        if (auto json = value.toJson(); json.ok()) return json.value();
        return value.debugDescription();
    }
    return ZoAPointLocalModel::textOfValue(value);
}

}  // namespace

std::shared_ptr<ZoAPointUpload> ZoAPointUpload::shareSingletion() {
    return platform::Context::current()->instance<ZoAPointUpload>();
}

// The serial queue runs on top of the transport's queue for blocking work, because each task stays
// in doPerformRequest until it has a state to report.
ZoAPointUpload::ZoAPointUpload(std::shared_ptr<ZoANetworkUtils> transport, std::string queueLabel)
    : transport_(transport ? std::move(transport) : ZoANetworkUtils::sharedNetworkSingleton()),
      taskQueue_(platform::DispatchQueue::serial(
          queueLabel.empty() ? ZoStatSettings::makePoolQueueLabel() : std::move(queueLabel),
          ZoANetworkUtils::blockingWorkQueue())) {}

// Answers a strong reference taken under the lock, so the delegate stays alive during its callback
// while the lock is already released. A delegate can therefore start another send from the
// callback without deadlocking on mutex_.
std::shared_ptr<ZoAMakePackagePoolDelegate> ZoAPointUpload::delegate() const {
    std::lock_guard lock(mutex_);
    return iDelegate_.lock();
}

void ZoAPointUpload::setDelegate(std::weak_ptr<ZoAMakePackagePoolDelegate> delegate) {
    std::lock_guard lock(mutex_);
    iDelegate_ = std::move(delegate);
}

void ZoAPointUpload::sendPoint(std::vector<ZoAPointLocalModel> points,
                               std::weak_ptr<ZoAMakePackagePoolDelegate> delegate) {
    if (points.empty()) return;
    // There is one delegate slot for both kinds of upload, and it is read when an upload finishes.
    // A later send with another delegate thus also redirects the reports of uploads still queued.
    setDelegate(std::move(delegate));
    std::string deviceID = ZoStatCoreParam::getDeviceID();
    // The task holds the uploader weakly, so a queued upload does not keep it alive. If the
    // uploader is gone when the task starts, nothing is posted and no report is made.
    std::weak_ptr<ZoAPointUpload> weakSelf = weak_from_this();
    taskQueue_->async([weakSelf, points = std::move(points), deviceID = std::move(deviceID)] {
        auto self = weakSelf.lock();
        if (!self) return;
        auto root = parse(points);
        Value form = statForm(*root, deviceID);
        Value reply = Value::dictionary();
        const std::int32_t code =
            self->transport_->doPerformRequest(&ZoANetworkUtils::sendStatMessage, form, reply);
        // The report is made for success and failure alike, with the whole list given to sendPoint
        // rather than the packaged form. It runs inside the task, so the next upload starts only
        // after the delegate returns.
        if (auto target = self->delegate()) {
            target->sendPointDidFinish(*self, code, reply, points);
        }
    });
}

void ZoAPointUpload::sendNetRequest(std::vector<ZoANetRequestModel> records,
                                    std::weak_ptr<ZoAMakePackagePoolDelegate> delegate) {
    setDelegate(std::move(delegate));
    std::string deviceID = ZoStatCoreParam::getDeviceID();
    std::weak_ptr<ZoAPointUpload> weakSelf = weak_from_this();
    taskQueue_->async([weakSelf, records = std::move(records), deviceID = std::move(deviceID)] {
        auto self = weakSelf.lock();
        if (!self) return;
        auto package = parseNetRequest(records);
        // An empty list parses to null; an empty package takes its place so that the form still
        // carries the application's identity and is posted.
        if (!package) package = std::make_shared<ZoASMJNetPackage>();
        Value form = netRequestForm(*package, deviceID);
        Value reply = Value::dictionary();
        const std::int32_t code = self->transport_->doPerformRequest(
            &ZoANetworkUtils::sendNetRequestMessage, form, reply);
        if (auto target = self->delegate()) {
            target->sendNetRequestDidFinish(*self, code, reply, records);
        }
    });
}

// Answers an empty form, without even the identity, when the root renders to nothing. Otherwise
// the identity is set after the root's entries and so wins over an entry of the same name.
Value ZoAPointUpload::statForm(const ZoASMJRoot& root, const std::string& deviceID) {
    Value form = Value::dictionary();
    Value source = root.getSource();
    if (!ZoASendMessageJsonBase::isNonEmptyDictionary(source)) return form;
    for (const auto& [key, value] : *source.asDictionary()) form.set(key, value);
    form.set("app_id", ZoStatCoreParam::getAppID());
    form.set("app_key", ZoStatCoreParam::getAppToken());
    form.set("device_id", deviceID);
    form.set("version", ZoStatCoreParam::getAppVersion());
    if (auto channel = ZoStatCoreParam::getChannel()) form.set("channel", *channel);
    return form;
}

Value ZoAPointUpload::netRequestForm(const ZoASMJNetPackage& package, const std::string& deviceID) {
    Value form = Value::dictionary();
    form.set("app_id", ZoStatCoreParam::getAppID());
    form.set("app_key", ZoStatCoreParam::getAppToken());
    form.set("app_package", ZoStatCoreParam::getAppPackageName());
    form.set("device_uuid", deviceID);
    form.set("app_version", ZoStatCoreParam::getAppVersion());
    if (auto channel = ZoStatCoreParam::getChannel()) form.set("app_channel", *channel);
    form.set("device_model", ZoStatCoreParam::getDeviceModel());
    form.set("device_os", ZoStatCoreParam::getDevicePlatform());
    // Kept in a local because the entries are reached through a pointer into it. They are set
    // last, so here the package wins over an identity field of the same name, the reverse of
    // statForm.
    Value source = package.getSource();
    if (auto* entries = source.asDictionary()) {
        for (const auto& [key, value] : *entries) form.set(key, value);
    }
    return form;
}

// Expects points in ascending time order: each bucket is one contiguous run that ends at the first
// point not before its limit, so an older point further on would land in a later bucket.
std::shared_ptr<ZoASMJRoot> ZoAPointUpload::parse(const std::vector<ZoAPointLocalModel>& points) {
    auto root = std::make_shared<ZoASMJRoot>();
    const double now = platform::now();
    // Start of the current day, as a multiple of 86400 on the clock's own scale and not by local
    // midnight. With now at 1000000, the quotient is 11.57 and day0 is 11 * 86400 = 950400.
    const double day0 = std::floor(now / kSecondsPerDay) * kSecondsPerDay;
    const std::size_t n = points.size();
    std::size_t p = 0;
    for (int i = 0; i < 5 && p < n; ++i) {
        // The limits run from three days before day0 to one day after it. With day0 at 950400 they
        // are 691200, 777600, 864000, 950400 and 1036800: the first bucket gathers everything
        // older than 691200, and the last holds the current day. A point exactly on a limit
        // belongs to the following bucket.
        const double limit = day0 - 3 * kSecondsPerDay + i * kSecondsPerDay;
        std::size_t j = p;
        while (j < n && points[j].nTime() < limit) ++j;
        std::vector<ZoAPointLocalModel> bucket(points.begin() + p, points.begin() + j);
        p = j;
        // A day without points gives an empty bucket, for which parseToOneStat answers null, so
        // addPackage is called with null for it.
        root->addPackage(parseToOneStat(bucket));
    }
    return root;
}

std::shared_ptr<ZoASMJPackage> ZoAPointUpload::parseToOneStat(
    const std::vector<ZoAPointLocalModel>& points) {
    if (points.empty()) return nullptr;

    // The tables point into the caller's list, which must stay unchanged during the call.
    // Properties and basic facts keep one point per key, the last one recorded; events, calculated
    // values and sessions keep all their points.
    OrderedTable<CategoryKey, const ZoAPointLocalModel*> textProperties;
    OrderedTable<CategoryKey, const ZoAPointLocalModel*> numericProperties;
    OrderedTable<GroupKey, std::vector<const ZoAPointLocalModel*>> countedEvents;
    OrderedTable<GroupKey, std::vector<const ZoAPointLocalModel*>> calculatedValues;
    std::vector<std::string> pageNames;
    std::map<std::string, std::int64_t> pagePositions;
    OrderedTable<std::string, std::vector<std::int64_t>> pageViewsBySession;
    OrderedTable<std::string, std::vector<const ZoAPointLocalModel*>> sessions;
    OrderedTable<std::string, const ZoAPointLocalModel*> basicFacts;

    for (const auto& point : points) {
        switch (point.nPointType()) {
            case ZoAPointLocalModel::kTextProperty:
                textProperties[categoryKeyOf(point)] = &point;
                break;
            case ZoAPointLocalModel::kNumericProperty:
                numericProperties[categoryKeyOf(point)] = &point;
                break;
            case ZoAPointLocalModel::kCountedEvent:
                countedEvents[groupKeyOf(point)].push_back(&point);
                break;
            case ZoAPointLocalModel::kCalculatedValue:
                calculatedValues[groupKeyOf(point)].push_back(&point);
                break;
            case ZoAPointLocalModel::kPageView: {
                // A page view without a name has no place in the page list.
                std::string name = point.valueText();
                if (name.empty()) break;
                // A page's number is its place in pageNames, given on first sight. Views of A, B,
                // A in one session produce the names A, B and the positions 0, 1, 0.
                auto [it, inserted] =
                    pagePositions.try_emplace(name, static_cast<std::int64_t>(pageNames.size()));
                if (inserted) pageNames.push_back(name);
                pageViewsBySession[point.strKey()].push_back(it->second);
                break;
            }
            case ZoAPointLocalModel::kSession:
                sessions[point.strKey()].push_back(&point);
                break;
            case ZoAPointLocalModel::kBasicFact:
                basicFacts[point.strKey()] = &point;
                break;
            default:
                break;  // unknown kinds are skipped
        }
    }

    // The early return guarantees a first and a last point. They mark the package's time range
    // only because the points are in time order.
    auto package = std::make_shared<ZoASMJPackage>();
    package->setTsWithStart(points.front().nTime(), points.back().nTime());

    auto addCustomItem = [&](const ZoAPointLocalModel& point, const char* type, std::string value) {
        ZoASMJCustomStatItem item(point.strKey(), std::string(type), std::move(value),
                                  point.dicParam());
        package->getCustomCategory(point.strCategory())->addItem(item);
    };
    for (const auto& [key, point] : textProperties) {
        addCustomItem(*point, "property", point->valueText());
    }
    for (const auto& [key, point] : numericProperties) {
        addCustomItem(*point, "numeric", point->valueText());
    }
    // All points of a group agree in category, key and parameters, so the first one can describe
    // the item and the group size is its value: three equal events become one item with value "3".
    for (const auto& [key, group] : countedEvents) {
        addCustomItem(*group.front(), "event", std::to_string(group.size()));
    }
    // Values are not summed. Two points of one group with values 5 and 7 become two items, and
    // grouping only places them next to each other.
    for (const auto& [key, group] : calculatedValues) {
        for (const auto* point : group) addCustomItem(*point, "count", point->valueText());
    }

    if (!basicFacts.empty()) {
        auto basic = std::make_shared<ZoASMJBasicCategory>();
        for (const auto& [key, point] : basicFacts) {
            // These two keys are sent as events, every other basic fact as a property.
            const bool isEvent = key == "new" || key == "upgrade";
            basic->addItem(ZoASMJCustomStatItem(key, std::string(isEvent ? "event" : "property"),
                                                point->valueText(), point->dicParam()));
        }
        package->addCategory(basic);
    }

    auto timeCategory = std::make_shared<ZoASMJTimeCategory>();
    auto pvCategory = std::make_shared<ZoASMJPVCategory>();
    for (const auto& name : pageNames) pvCategory->addIndex(name);
    // Starts with every session that has page views; those with a session point in this bucket are
    // taken out below, leaving the ones whose session point is not here.
    std::vector<std::string> openSessions;
    for (const auto& [key, positions] : pageViewsBySession) openSessions.push_back(key);

    for (const auto& [key, group] : sessions) {
        for (const auto* session : group) {
            const ZoATimeModel* span = session->timeValue();
            ZoASMJTimeStatItem item(span ? std::optional(span->nStart()) : std::nullopt,
                                    span ? std::optional(span->nEnd()) : std::nullopt);
            if (ZoASendMessageJsonBase::isNonEmptyDictionary(session->dicParam())) {
                item.addParam(session->dicParam());
            }
            timeCategory->addItem(item);
            // When the bucket has page views, each session adds one time item and one page view
            // value, so the two lists correspond by position. Without any page views no values are
            // added at all.
            if (pageViewsBySession.empty()) continue;
            const std::string text = sessionTextOf(*session);
            std::erase(openSessions, text);
            const auto* positions = pageViewsBySession.find(text);
            if (positions && !positions->empty()) {
                pvCategory->addValue(*positions);
            } else {
                // Holds the place of a session without page views. Page positions start at 0, so
                // -1 cannot be mistaken for a page.
                pvCategory->addValue({-1});
            }
        }
    }
    // Views of the remaining sessions go last, since they have no time item and would otherwise
    // shift the values that match one.
    for (const auto& key : openSessions) {
        if (const auto* positions = pageViewsBySession.find(key)) pvCategory->addValue(*positions);
    }

    package->addCategory(timeCategory);
    package->addCategory(pvCategory);
    return package;
}

// Keys and value texts are joined without separators, nested lists and dictionaries as JSON where
// possible. Grouping in parseToOneStat does not depend on this hash; it compares the full
// canonical text.
std::optional<std::string> ZoAPointUpload::hashWithDictionary(const Value& dictionary) {
    if (!ZoASendMessageJsonBase::isNonEmptyDictionary(dictionary)) return std::nullopt;
    std::string text;
    // The dictionary keeps its keys in ascending order.
    for (const auto& [key, value] : *dictionary.asDictionary()) {
        text += key;
        text += hashTextOf(value);
    }
    return ZoStatUrlCoder::md5String(text);
}

// Each record is filed under its URL, in list order. Null for an empty list is turned into an
// empty package by sendNetRequest.
std::shared_ptr<ZoASMJNetPackage> ZoAPointUpload::parseNetRequest(
    const std::vector<ZoANetRequestModel>& records) {
    if (records.empty()) return nullptr;
    auto package = std::make_shared<ZoASMJNetPackage>();
    for (const auto& record : records) {
        ZoASMJNetRequest request(record.nCost(), record.nStart(), record.nStateCode(),
                                 record.strNetType(), record.strDNS(), record.strDesc());
        package->addItemWithKey(record.strURL(), request);
    }
    return package;
}
