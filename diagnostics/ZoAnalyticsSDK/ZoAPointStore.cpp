/*
 * Keeps two bounded lists in memory, statistics points and captured requests, and mirrors each in
 * an archive file. A record is added, copied out for an upload by a get call, and then either
 * removed once delivered or put back to waiting. After construction the store does its list work
 * on one serial queue, so the lists have no locks; the running time measurements have a mutex of
 * their own. The list logic is one template that reaches a record type only through RecordTraits,
 * and the file access sits in the base class below it.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoAPointStore.h"
#include "platform/Context.h"

#include <algorithm>
#include <cstring>

#include "diagnostics/ZoAnalyticsSDK/ZoStatSettings.h"
#include "platform/Crypto.h"
#include "platform/DispatchQueue.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/KeyedArchiver.h"
#include "platform/Log.h"

using platform::Value;

namespace {

constexpr const char* kLogTag = "ZoAPointStore";
// These names are written into the files and compared on loading, so changing one makes load()
// skip the records already stored under it.
constexpr const char* kTimeModelClass = "ZoATimeModel";
constexpr const char* kPointClass = "ZoAPointLocalModel";
constexpr const char* kNetRequestClass = "ZoANetRequestModel";

// A non-zero identity that no other record of this device is likely to hold.
std::uint64_t makeIdentity() {
    std::uint64_t id = 0;
    // Zero stands for "no identity yet" in add() and resetArray(), so a draw of zero is repeated.
    while (id == 0) {
        const platform::Bytes bytes = platform::randomBytes(sizeof id);
        std::memcpy(&id, bytes.data(), sizeof id);
    }
    return id;
}

// Reads of archived fields: a missing or mistyped number is 0, a missing or
// mistyped text none.
std::int64_t intField(const Value& fields, const char* key) {
    return fields.getInt(key).value_or(0);
}
double doubleField(const Value& fields, const char* key) {
    return fields.getDouble(key).value_or(0.0);
}
std::uint64_t identityField(const Value& fields, const char* key) {
    const Value* v = fields.find(key);
    // An identity may use all 64 bits. It is read as unsigned because a value above 2 to the 63rd
    // minus 1 does not fit the signed result of intField().
    return v ? v->asUInt().value_or(0) : 0;
}
std::string textField(const Value& fields, const char* key) {
    return fields.getString(key).value_or(std::string());
}

// The archive's record wrapper of one model.
template <typename Model>
class Coded : public platform::KeyedCoding {
  public:
    Coded(std::string className, Model model, Value fields)
        : className_(std::move(className)), model_(std::move(model)), fields_(std::move(fields)) {}
    std::string archiveClassName() const override { return className_; }
    // Gives back the fields received at construction, not a new encoding of the model.
    Value encodeWithCoder() const override { return fields_; }
    const Model& model() const { return model_; }

  private:
    std::string className_;
    Model model_;
    Value fields_;
};

Value encodeTimeModel(const ZoATimeModel& span) {
    Value fields = Value::dictionary();
    fields.set(ZoATimeModel::kStartKey, platform::Value(span.nStart()));
    fields.set(ZoATimeModel::kEndKey, platform::Value(span.nEnd()));
    // The span is wrapped as a record with its own class name, by which decodePointFields() tells
    // it from a plain value.
    return platform::KeyedArchiver::encodeRecord(kTimeModelClass, std::move(fields));
}

ZoATimeModel decodeTimeModelFields(const Value& fields) {
    return ZoATimeModel(doubleField(fields, ZoATimeModel::kStartKey),
                        doubleField(fields, ZoATimeModel::kEndKey));
}

Value encodePoint(const ZoAPointLocalModel& p) {
    Value fields = Value::dictionary();
    fields.set(ZoAPointLocalModel::kPointTypeKey, platform::Value(p.nPointType()));
    fields.set(ZoAPointLocalModel::kUploadTypeKey, platform::Value(p.nUploadType()));
    fields.set(ZoAPointLocalModel::kSendFlagKey, platform::Value(p.nSendFlag()));
    fields.set(ZoAPointLocalModel::kKeyKey, p.strKey());
    // No category means no key in the archive, so a missing category comes back as missing and not
    // as an empty text.
    if (p.strCategory()) fields.set(ZoAPointLocalModel::kCategoryKey, *p.strCategory());
    if (const ZoATimeModel* span = p.timeValue()) {
        fields.set(ZoAPointLocalModel::kValueKey, encodeTimeModel(*span));
    } else if (const Value* v = std::get_if<Value>(&p.objValue()); v && !v->isNull()) {
        fields.set(ZoAPointLocalModel::kValueKey, *v);
    }
    // An empty dictionary is left out like a null one, so after a save and a load both read as no
    // parameters.
    if (p.dicParam().isDictionary() && !p.dicParam().empty()) {
        fields.set(ZoAPointLocalModel::kParamKey, p.dicParam());
    }
    fields.set(ZoAPointLocalModel::kTimeKey, platform::Value(p.nTime()));
    fields.set(ZoAPointLocalModel::kPointIDKey, platform::Value(p.nPointID()));
    return fields;
}

// Decoding has no failure result: a field that is missing or of the wrong type leaves a default,
// and the rest of the point is kept. Each key written by encodePoint() needs its counterpart here,
// or the field is lost at the next load.
ZoAPointLocalModel decodePointFields(const Value& fields) {
    ZoAPointLocalModel p;
    p.setNPointType(static_cast<std::int32_t>(intField(fields, ZoAPointLocalModel::kPointTypeKey)));
    p.setNUploadType(
        static_cast<std::int32_t>(intField(fields, ZoAPointLocalModel::kUploadTypeKey)));
    p.setNSendFlag(static_cast<std::int32_t>(intField(fields, ZoAPointLocalModel::kSendFlagKey)));
    p.setStrKey(textField(fields, ZoAPointLocalModel::kKeyKey));
    if (auto category = fields.getString(ZoAPointLocalModel::kCategoryKey))
        p.setStrCategory(*category);
    if (const Value* v = fields.find(ZoAPointLocalModel::kValueKey)) {
        if (platform::KeyedArchiver::recordClassName(*v) == kTimeModelClass) {
            const Value* spanFields = platform::KeyedArchiver::recordFields(*v);
            p.setObjValue(decodeTimeModelFields(spanFields ? *spanFields : Value()));
        } else if (v->isString() || v->isNumber() || v->isBool()) {
            p.setObjValue(*v);
        }
    }
    if (const Value* params = fields.find(ZoAPointLocalModel::kParamKey);
        params && params->isDictionary() && !params->empty()) {
        p.setDicParam(*params);
    }
    p.setNTime(doubleField(fields, ZoAPointLocalModel::kTimeKey));
    p.setNPointID(identityField(fields, ZoAPointLocalModel::kPointIDKey));
    return p;
}

// Unlike a point's category, the texts are written even when empty. For a text field, empty and
// missing read back alike.
Value encodeNetRequest(const ZoANetRequestModel& r) {
    Value fields = Value::dictionary();
    fields.set(ZoANetRequestModel::kURLKey, r.strURL());
    fields.set(ZoANetRequestModel::kTimeKey, platform::Value(r.nStart()));
    fields.set(ZoANetRequestModel::kCostKey, platform::Value(r.nCost()));
    fields.set(ZoANetRequestModel::kNetTypeKey, r.strNetType());
    fields.set(ZoANetRequestModel::kStateCodeKey, platform::Value(r.nStateCode()));
    fields.set(ZoANetRequestModel::kDescKey, r.strDesc());
    fields.set(ZoANetRequestModel::kDNSKey, r.strDNS());
    fields.set(ZoANetRequestModel::kFlowKey, platform::Value(r.nFlow()));
    fields.set(ZoANetRequestModel::kFlowStatusKey, platform::Value(r.nFlowStatus()));
    fields.set(ZoANetRequestModel::kRIDKey, platform::Value(r.nRID()));
    fields.set(ZoANetRequestModel::kFirstTimeByteKey, r.nFirstTimeByte());
    fields.set(ZoANetRequestModel::kRecordIDKey, platform::Value(r.nRecordID()));
    return fields;
}

ZoANetRequestModel decodeNetRequestFields(const Value& fields) {
    ZoANetRequestModel r;
    r.setStrURL(textField(fields, ZoANetRequestModel::kURLKey));
    r.setNStart(doubleField(fields, ZoANetRequestModel::kTimeKey));
    r.setNCost(doubleField(fields, ZoANetRequestModel::kCostKey));
    r.setStrNetType(textField(fields, ZoANetRequestModel::kNetTypeKey));
    r.setNStateCode(intField(fields, ZoANetRequestModel::kStateCodeKey));
    r.setStrDesc(textField(fields, ZoANetRequestModel::kDescKey));
    r.setStrDNS(textField(fields, ZoANetRequestModel::kDNSKey));
    r.setNFlow(intField(fields, ZoANetRequestModel::kFlowKey));
    r.setNFlowStatus(intField(fields, ZoANetRequestModel::kFlowStatusKey));
    r.setNRID(intField(fields, ZoANetRequestModel::kRIDKey));
    r.setNFirstTimeByte(intField(fields, ZoANetRequestModel::kFirstTimeByteKey));
    r.setNRecordID(identityField(fields, ZoANetRequestModel::kRecordIDKey));
    return r;
}

// What the list template needs to know of each kind of record.
template <typename Record>
struct RecordTraits;

template <>
struct RecordTraits<ZoAPointLocalModel> {
    static constexpr const char* kClassName = kPointClass;
    static std::uint64_t identity(const ZoAPointLocalModel& p) { return p.nPointID(); }
    static void setIdentity(ZoAPointLocalModel& p, std::uint64_t id) { p.setNPointID(id); }
    // The flag only shows the state on the point itself; what get() goes by is the list's
    // handedOver_ set.
    static void setHandedOver(ZoAPointLocalModel& p, bool yes) { p.setNSendFlag(yes ? 1 : 0); }
    static Value encode(const ZoAPointLocalModel& p) { return encodePoint(p); }
    static ZoAPointLocalModel decode(const Value& fields) { return decodePointFields(fields); }
};

template <>
struct RecordTraits<ZoANetRequestModel> {
    static constexpr const char* kClassName = kNetRequestClass;
    static std::uint64_t identity(const ZoANetRequestModel& r) { return r.nRecordID(); }
    static void setIdentity(ZoANetRequestModel& r, std::uint64_t id) { r.setNRecordID(id); }
    // A captured request has no send flag, so its state is held by handedOver_ alone.
    static void setHandedOver(ZoANetRequestModel&, bool) {}
    static Value encode(const ZoANetRequestModel& r) { return encodeNetRequest(r); }
    static ZoANetRequestModel decode(const Value& fields) { return decodeNetRequestFields(fields); }
};

// Makes the archive's record classes known to the loader, once.
void registerClasses() {
    static std::once_flag once;
    // The store's constructor and each unarchiving call come through here. The first one
    // registers, and others arriving at the same time wait until it is done.
    std::call_once(once, [] {
        platform::KeyedUnarchiver::registerClass(kTimeModelClass, [](const Value& fields) {
            return std::make_shared<Coded<ZoATimeModel>>(kTimeModelClass,
                                                         decodeTimeModelFields(fields), fields);
        });
        platform::KeyedUnarchiver::registerClass(kPointClass, [](const Value& fields) {
            return std::make_shared<Coded<ZoAPointLocalModel>>(kPointClass,
                                                               decodePointFields(fields), fields);
        });
        platform::KeyedUnarchiver::registerClass(kNetRequestClass, [](const Value& fields) {
            return std::make_shared<Coded<ZoANetRequestModel>>(
                kNetRequestClass, decodeNetRequestFields(fields), fields);
        });
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// ZoAPSBase

std::optional<std::string> ZoAPSBase::directoryPath(const std::string& fileName) const {
    // A null result covers an empty name, no temporary directory, a failed join and a folder that
    // cannot be made. Callers treat them alike, as having no file.
    if (fileName.empty()) return std::nullopt;
    std::string folder = folderPath_;
    if (folder.empty()) {
        auto temporary = platform::Environment::temporaryDirectory();
        if (!temporary.ok()) return std::nullopt;
        auto joined = platform::files::join(temporary.value(), ZoStatSettings::storeFolderName());
        if (!joined.ok()) return std::nullopt;
        folder = joined.value();
    }
    // The folder is created on the way, for reading as well as for writing, so archiveWithPaht()
    // can rely on it being there.
    if (!platform::files::ensureDirectory(folder).ok()) return std::nullopt;
    auto path = platform::files::join(folder, fileName);
    if (!path.ok()) return std::nullopt;
    return path.value();
}

std::optional<Value> ZoAPSBase::unarchiveWithPath(const std::string& fileName) const {
    registerClasses();
    auto path = directoryPath(fileName);
    // No file yet is the normal state of a first run and passes silently; only a file that exists
    // but cannot be read is logged.
    if (!path || !platform::files::exists(*path)) return std::nullopt;
    auto root = platform::KeyedUnarchiver::unarchiveObjectWithFile(*path);
    if (!root) platform::log::warning(kLogTag, "ignoring the unreadable file " + fileName);
    return root;
}

bool ZoAPSBase::archiveWithPaht(const std::string& fileName, const Value& root) const {
    // A missing path returns false without a log line, while a failed write is logged with its
    // error.
    auto path = directoryPath(fileName);
    if (!path) return false;
    auto status = platform::KeyedArchiver::archiveRootObject(root, *path);
    if (!status.ok()) {
        platform::log::warning(kLogTag,
                               "could not write " + fileName + ": " + status.error().description());
    }
    return status.ok();
}

// ---------------------------------------------------------------------------
// ZoAPSRecords

template <typename Record>
void ZoAPSRecords<Record>::add(Record record) {
    using Traits = RecordTraits<Record>;
    // The identity has to be settled first, because the steps below look the record up by it. A
    // record that already has one keeps it.
    if (Traits::identity(record) == 0) Traits::setIdentity(record, makeIdentity());
    Traits::setHandedOver(record, false);
    // A record added again under an identity that an upload holds becomes available to get() once
    // more.
    handedOver_.erase(Traits::identity(record));
    items_.push_back(std::move(record));
    // Trimming follows the append, so at the bound the new record stays and the oldest goes.
    dropBeyondBound();
}

template <typename Record>
void ZoAPSRecords<Record>::setMaxItems(std::size_t maxItems) {
    maxItems_ = maxItems;
    // Lowering the bound takes effect at once, not at the next add().
    dropBeyondBound();
}

template <typename Record>
void ZoAPSRecords<Record>::dropBeyondBound() {
    using Traits = RecordTraits<Record>;
    // A bound of 0 means no limit.
    if (maxItems_ == 0 || items_.size() <= maxItems_) return;
    const std::size_t excess = items_.size() - maxItems_;
    // With a bound of 3 and 5 records the excess is 2, and the records at index 0 and 1 go. Their
    // hand-over marks must be erased while the records can still be read, or the marks would stay
    // in the set with no record to release them.
    for (std::size_t i = 0; i < excess; ++i) handedOver_.erase(Traits::identity(items_[i]));
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(excess));
    const std::uint64_t before = dropped_;
    dropped_ += excess;
    // The first drop and then every hundredth, so that a flood does not flood the log.
    if (before == 0 || before / 100 != dropped_ / 100) {
        platform::log::warning("analytics", "the " + fileName_ + " store is full (" + std::to_string(maxItems_) +
                                                "): " + std::to_string(dropped_) + " oldest records dropped so far");
    }
}

template <typename Record>
std::vector<Record> ZoAPSRecords<Record>::get() {
    using Traits = RecordTraits<Record>;
    std::vector<Record> out;
    for (auto& record : items_) {
        // The insertion succeeds only for a record not yet handed over, so a second call before
        // any removal or restore returns just the newer ones. The records stay in the list, and a
        // save during an upload still includes them.
        if (handedOver_.insert(Traits::identity(record)).second) {
            // Set before the copy is made, so the stored record and the one handed out show the
            // same state.
            Traits::setHandedOver(record, true);
            out.push_back(record);
        }
    }
    return out;
}

template <typename Record>
void ZoAPSRecords<Record>::removeDelivered(const std::vector<Record>& delivered) {
    using Traits = RecordTraits<Record>;
    std::set<std::uint64_t> ids;
    // Records are matched by identity and not by equality, so a copy whose other fields have
    // changed still finds its original.
    for (const auto& record : delivered) ids.insert(Traits::identity(record));
    std::erase_if(items_, [&](const Record& record) {
        const std::uint64_t id = Traits::identity(record);
        // Only records still in the list are touched; a delivered one that the bound has pushed
        // out meanwhile needs no further work.
        if (!ids.count(id)) return false;
        handedOver_.erase(id);
        // The file still holds this record until the next successful save. Remembering its
        // identity stops a load() in between from bringing it back and sending it twice.
        deliveredSinceSave_.insert(id);
        return true;
    });
}

template <typename Record>
void ZoAPSRecords<Record>::restoreUndelivered(const std::vector<Record>& undelivered) {
    using Traits = RecordTraits<Record>;
    std::set<std::uint64_t> ids;
    for (const auto& record : undelivered) ids.insert(Traits::identity(record));
    for (auto& record : items_) {
        const std::uint64_t id = Traits::identity(record);
        // The erase runs only for listed identities and succeeds only for records that were handed
        // over, so restoring twice changes nothing. The records never left the list and keep their
        // place in it.
        if (ids.count(id) && handedOver_.erase(id)) Traits::setHandedOver(record, false);
    }
}

template <typename Record>
void ZoAPSRecords<Record>::resetArray(std::vector<Record> loaded) {
    using Traits = RecordTraits<Record>;
    // Merges the file's records with those already in memory. With 3 and 4 in memory, 1, 2 and 3
    // in the file, and 1 delivered since the last save, only 2 is taken over and the list becomes
    // 2, 3, 4.
    std::set<std::uint64_t> known;
    for (const auto& record : items_) known.insert(Traits::identity(record));
    std::vector<Record> merged;
    for (auto& record : loaded) {
        std::uint64_t id = Traits::identity(record);
        // Records without an identity cannot be compared, so they pass this test and get a fresh
        // identity next.
        if (id != 0 && (known.count(id) || deliveredSinceSave_.count(id))) continue;
        // Nothing read from the file is being uploaded by this process.
        if (id == 0) Traits::setIdentity(record, id = makeIdentity());
        // Identities accepted from the file join the known ones, so a record that occurs twice in
        // the file is loaded once.
        if (!known.insert(id).second) continue;
        // A point saved while an upload had it carries the flag 1 in the file; here it goes back
        // to waiting.
        Traits::setHandedOver(record, false);
        merged.push_back(std::move(record));
    }
    if (merged.empty()) return;
    // The file's records go in front as the older ones, because dropBeyondBound() removes from the
    // front. If the merged list is too long, the records added in this run are the last to be
    // dropped.
    merged.insert(merged.end(), std::make_move_iterator(items_.begin()),
                  std::make_move_iterator(items_.end()));
    items_ = std::move(merged);
    dropBeyondBound();
}

template <typename Record>
void ZoAPSRecords<Record>::load() {
    using Traits = RecordTraits<Record>;
    auto root = unarchiveWithPath(fileName_);
    // Without a readable file the records in memory stay as they are.
    if (!root) return;
    const platform::List* list = root->asList();
    if (!list || list->empty()) return;
    std::vector<Record> loaded;
    for (const auto& element : *list) {
        // An element of another class, or one without fields, is skipped on its own and does not
        // stop the rest from loading.
        if (platform::KeyedArchiver::recordClassName(element) != Traits::kClassName) continue;
        const Value* fields = platform::KeyedArchiver::recordFields(element);
        if (!fields) continue;
        loaded.push_back(Traits::decode(*fields));
    }
    resetArray(std::move(loaded));
}

template <typename Record>
bool ZoAPSRecords<Record>::save() {
    using Traits = RecordTraits<Record>;
    Value root = Value::list();
    // Records handed to an upload are written as well, so one cut short by the end of the process
    // is offered again after the next load.
    for (const auto& record : items_) {
        root.push_back(
            platform::KeyedArchiver::encodeRecord(Traits::kClassName, Traits::encode(record)));
    }
    // The delivered identities are forgotten only after a successful write. After a failed one the
    // file may still list those records, and resetArray() needs the identities to keep them out.
    if (!archiveWithPaht(fileName_, root)) return false;
    deliveredSinceSave_.clear();
    return true;
}

// The member templates are defined in this file, so they must be instantiated here for other files
// to link. A further kind of record needs a line here and a RecordTraits specialization.
template class ZoAPSRecords<ZoAPointLocalModel>;
template class ZoAPSRecords<ZoANetRequestModel>;

// ---------------------------------------------------------------------------
// ZoAPointStore

std::shared_ptr<ZoAPointStore> ZoAPointStore::shareSingletion() {
    return platform::Context::current()->instance<ZoAPointStore>();
}

// The local pool's queue reads and writes the store's files and nothing else,
// so it shares workers instead of keeping a thread of its own.
ZoAPointStore::ZoAPointStore(std::string folderPath, std::string queueLabel)
    : taskQueue_(platform::DispatchQueue::pooledSerial(
          queueLabel.empty() ? ZoStatSettings::localPoolQueueLabel() : std::move(queueLabel))),
      objStat_(std::make_shared<ZoAPSStat>(folderPath)),
      objNet_(std::make_shared<ZoAPSNet>(folderPath)),
      arrPointList_{objStat_, objNet_} {
    registerClasses();
    // The bounds are set directly, since no task can be on the queue before the constructor has
    // finished.
    objStat_->setMaxItems(ZoStatSettings::maxStoredPoints());
    objNet_->setMaxItems(ZoStatSettings::maxStoredRequests());
}

void ZoAPointStore::setMaxPoints(std::size_t maxPoints) {
    // The task captures the list's shared pointer and not the store, so a queued task stays valid
    // even if the store is gone when it runs. The other asynchronous methods do the same.
    auto stat = objStat_;
    taskQueue_->async([stat, maxPoints] { stat->setMaxItems(maxPoints); });
}

void ZoAPointStore::setMaxNetRequests(std::size_t maxRequests) {
    auto net = objNet_;
    taskQueue_->async([net, maxRequests] { net->setMaxItems(maxRequests); });
}

void ZoAPointStore::load() {
    auto lists = arrPointList_;
    taskQueue_->async([lists] {
        // Loading merges into the lists, so points added before this task runs are not lost.
        for (const auto& list : lists) list->load();
    });
}

void ZoAPointStore::save() {
    auto lists = arrPointList_;
    taskQueue_->async([lists] {
        for (const auto& list : lists) list->save();
    });
}

void ZoAPointStore::addPoint(ZoAPointLocalModel point) {
    auto stat = objStat_;
    // The lambda is mutable because the captured point is moved into the list; a const capture
    // would be copied.
    taskQueue_->async([stat, point = std::move(point)]() mutable { stat->add(std::move(point)); });
}

void ZoAPointStore::addNetPoint(ZoANetRequestModel record) {
    auto net = objNet_;
    taskQueue_->async([net, record = std::move(record)]() mutable { net->add(std::move(record)); });
}

void ZoAPointStore::cleanSendPoint(std::vector<ZoAPointLocalModel> delivered) {
    auto stat = objStat_;
    // Removal and save are one task, so no other list operation comes between them and the file
    // soon stops listing what was delivered.
    taskQueue_->async([stat, delivered = std::move(delivered)] {
        stat->removeDelivered(delivered);
        stat->save();
    });
}

void ZoAPointStore::cleanNetRequest(std::vector<ZoANetRequestModel> delivered) {
    auto net = objNet_;
    // Only the request list is written here; the file of the points is left alone.
    taskQueue_->async([net, delivered = std::move(delivered)] {
        net->removeDelivered(delivered);
        net->save();
    });
}

void ZoAPointStore::restoreSendPoint(std::vector<ZoAPointLocalModel> undelivered) {
    auto stat = objStat_;
    // No save is needed: the records are written whether handed over or not, and resetArray()
    // clears the flag of what it loads.
    taskQueue_->async(
        [stat, undelivered = std::move(undelivered)] { stat->restoreUndelivered(undelivered); });
}

void ZoAPointStore::restoreNetRequest(std::vector<ZoANetRequestModel> undelivered) {
    auto net = objNet_;
    taskQueue_->async(
        [net, undelivered = std::move(undelivered)] { net->restoreUndelivered(undelivered); });
}

std::vector<ZoAPointLocalModel> ZoAPointStore::getSendPoint() {
    std::vector<ZoAPointLocalModel> out;
    // Waits for the queue, which makes the capture by reference valid. Adds queued earlier by the
    // same thread have run by then and are part of the result.
    taskQueue_->sync([&] { out = objStat_->get(); });
    return out;
}

std::vector<ZoANetRequestModel> ZoAPointStore::getNetRequestList() {
    std::vector<ZoANetRequestModel> out;
    taskQueue_->sync([&] { out = objNet_->get(); });
    return out;
}

std::vector<ZoAPointLocalModel> ZoAPointStore::allPoints() {
    std::vector<ZoAPointLocalModel> out;
    // Goes through arrItem() and not get(), so looking at the points marks none as handed over.
    taskQueue_->sync([&] { out = objStat_->arrItem(); });
    return out;
}

std::vector<ZoANetRequestModel> ZoAPointStore::allNetRequests() {
    std::vector<ZoANetRequestModel> out;
    taskQueue_->sync([&] { out = objNet_->arrItem(); });
    return out;
}

double ZoAPointStore::beginTime(const std::string& name) {
    if (name.empty()) return 0;
    std::lock_guard lock(timesMutex_);
    auto it = dicTimes_.find(name);
    // A second begin under a running name keeps the first start: begun at 100 and again at 130, it
    // answers 100 both times.
    if (it != dicTimes_.end()) return it->second.nStart();
    ZoATimeModel span;
    // Started before it is copied into the map, so the stored span carries the start that is
    // returned.
    const double start = span.start();
    dicTimes_.emplace(name, span);
    return start;
}

std::optional<ZoATimeModel> ZoAPointStore::endTime(const std::string& name) {
    if (name.empty()) return std::nullopt;
    std::lock_guard lock(timesMutex_);
    auto it = dicTimes_.find(name);
    // Ending a name that was never begun, or has already ended, gives no span.
    if (it == dicTimes_.end()) return std::nullopt;
    // Copied out first, because the erase below invalidates the iterator. With the entry gone, the
    // next beginTime() under this name starts a new measurement.
    ZoATimeModel span = it->second;
    span.end();
    dicTimes_.erase(it);
    return span;
}
