#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/ZoAnalyticsSDK/ZoANetRequestModel.h"
#include "diagnostics/ZoAnalyticsSDK/ZoAPointLocalModel.h"
#include "diagnostics/ZoAnalyticsSDK/ZoATimeModel.h"
#include "platform/Value.h"

namespace platform {
class DispatchQueue;
}

// Base of the store's two lists: where their files live and how they are
// read and written (keyed archives whose root is the list of records).
class ZoAPSBase {
  public:
    // `folderPath` is the kit's folder; empty means the folder named by the
    // settings inside the bundle's private temporary folder.
    explicit ZoAPSBase(std::string folderPath = {}) : folderPath_(std::move(folderPath)) {}
    virtual ~ZoAPSBase() = default;

    virtual void load() {}
    // Answers whether the file was written.
    virtual bool save() { return false; }

    // The path of `fileName` in the kit's folder, which is made (0700, with
    // its parents) when missing; none for an empty name, or when the folder
    // path is taken by something else or cannot be made.
    std::optional<std::string> directoryPath(const std::string& fileName) const;
    // The root of the archive in `fileName`; none when there is no such
    // file or it cannot be read.
    std::optional<platform::Value> unarchiveWithPath(const std::string& fileName) const;
    // Replaces the file with an archive of `root`; answers whether it did.
    bool archiveWithPaht(const std::string& fileName, const platform::Value& root) const;

  private:
    std::string folderPath_;
};

// One list of records kept in memory and in one file. Every record carries
// an identity given when the list takes it. A record is handed to at most one
// upload at a time; it leaves the list only once the upload that carried it
// has succeeded, and goes back to waiting when that upload failed. Loading
// merges the file with what is in memory. Not locked: the store runs every
// call on its serial queue.
template <typename Record>
class ZoAPSRecords : public ZoAPSBase {
  public:
    ZoAPSRecords(std::string folderPath, std::string fileName)
        : ZoAPSBase(std::move(folderPath)), fileName_(std::move(fileName)) {}

    // Adds the file's records that memory doesn't hold (and that were not
    // delivered since the last save) in front of the records in memory; a
    // missing, empty or unreadable file changes nothing.
    void load() override;
    // Writes every record in memory.
    bool save() override;

    // Every record, in order.
    const std::vector<Record>& arrItem() const { return items_; }
    // Appends a record (it waits for an upload).
    void add(Record record);
    // Hands the waiting records to an upload: marks them and answers copies.
    std::vector<Record> get();
    // Removes the records an upload delivered.
    void removeDelivered(const std::vector<Record>& delivered);
    // Makes the records of a failed upload wait again.
    void restoreUndelivered(const std::vector<Record>& undelivered);
    // Merges records read from the file.
    void resetArray(std::vector<Record> loaded);

    const std::string& fileName() const { return fileName_; }

    // At most this many records are kept (0: no bound); beyond it the oldest
    // are dropped, and the drops are counted in the log.
    void setMaxItems(std::size_t maxItems);
    std::uint64_t droppedCount() const { return dropped_; }

  private:
    void dropBeyondBound();

    std::string fileName_;
    std::size_t maxItems_ = 0;
    std::uint64_t dropped_ = 0;
    std::vector<Record> items_;
    std::set<std::uint64_t> handedOver_;
    // Delivered and removed since the file was last written: a load must not
    // bring them back.
    std::set<std::uint64_t> deliveredSinceSave_;
};

// The statistics points, in recording order, in the file "localpool".
class ZoAPSStat : public ZoAPSRecords<ZoAPointLocalModel> {
  public:
    static constexpr const char* kFileName = "localpool";
    explicit ZoAPSStat(std::string folderPath = {})
        : ZoAPSRecords(std::move(folderPath), kFileName) {}
};

// The captured request records, in the file "network".
class ZoAPSNet : public ZoAPSRecords<ZoANetRequestModel> {
  public:
    static constexpr const char* kFileName = "network";
    explicit ZoAPSNet(std::string folderPath = {})
        : ZoAPSRecords(std::move(folderPath), kFileName) {}
};

// The analytics kit's local event store: the statistics points and the
// captured request records, in memory and in two files of the kit's folder,
// and the named timers that measure sessions. Every change to and read of the
// lists runs on the store's serial queue, in call order.
class ZoAPointStore : public std::enable_shared_from_this<ZoAPointStore> {
  public:
    static std::shared_ptr<ZoAPointStore> shareSingletion();

    // A store whose files live in `folderPath` (the kit's folder in the
    // private temporary folder when empty), working on a serial queue
    // labelled `queueLabel` (the settings' label when empty). Each list keeps
    // at most the settings' number of records.
    explicit ZoAPointStore(std::string folderPath = {}, std::string queueLabel = {});

    // Bounds of the two lists (queued like every change).
    void setMaxPoints(std::size_t maxPoints);
    void setMaxNetRequests(std::size_t maxRequests);

    const std::shared_ptr<platform::DispatchQueue>& getTaskQueue() const { return taskQueue_; }

    // Queue their work and return at once.
    void load();
    void save();
    void addPoint(ZoAPointLocalModel point);
    void addNetPoint(ZoANetRequestModel record);
    // Removes what a successful upload delivered, then writes the files so
    // that a later load cannot bring it back.
    void cleanSendPoint(std::vector<ZoAPointLocalModel> delivered);
    void cleanNetRequest(std::vector<ZoANetRequestModel> delivered);
    // Makes what a failed upload carried wait for the next one.
    void restoreSendPoint(std::vector<ZoAPointLocalModel> undelivered);
    void restoreNetRequest(std::vector<ZoANetRequestModel> undelivered);

    // Wait for the queue: the points (records) not yet handed to an upload,
    // now marked as handed over. Must not be called from a task of the
    // store's queue other than inline.
    std::vector<ZoAPointLocalModel> getSendPoint();
    std::vector<ZoANetRequestModel> getNetRequestList();

    // Named timers, on the caller's thread. beginTime answers the start of
    // the running timer of that name (starting one when none runs; 0 for an
    // empty name); endTime ends it and answers its span, or none.
    double beginTime(const std::string& name);
    std::optional<ZoATimeModel> endTime(const std::string& name);

    // Every point and record in memory, in order (waits for the queue).
    std::vector<ZoAPointLocalModel> allPoints();
    std::vector<ZoANetRequestModel> allNetRequests();

  private:
    std::shared_ptr<platform::DispatchQueue> taskQueue_;
    std::shared_ptr<ZoAPSStat> objStat_;
    std::shared_ptr<ZoAPSNet> objNet_;
    std::vector<std::shared_ptr<ZoAPSBase>> arrPointList_;

    std::mutex timesMutex_;
    std::map<std::string, ZoATimeModel> dicTimes_;
};
