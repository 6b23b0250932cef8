#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/QZBaseRequest.h"
#include "cloud/QZBaseResponse.h"
#include "cloud/QZManagerBase.h"
#include "cloud/QZRequestHandle.h"
#include "platform/Clock.h"

// The base of the paged list managers: a list of records with refresh and
// next-page loading. A refresh reply with a non-zero "code", or with
// "frequent" true, is a failure; a successful refresh reply carries
// "operation" = "refresh" and a next-page reply "operation" = "loadnext".
// A subclass hears how long each applied refresh took (refreshDidFinish), so
// that it can report it.
//
// The list is shared with callers (getDataList answers the list object, so
// they see later changes); replaceDataList(nullptr) leaves no list, and until
// the next replace reads answer nothing and edits are ignored.
template <typename Record>
class QZDataListManagerBase : public QZManagerBase {
public:
    using RecordPtr = std::shared_ptr<Record>;
    using List = std::vector<RecordPtr>;

    static constexpr const char* kOperationKey = "operation";
    static constexpr const char* kOperationRefresh = "refresh";
    static constexpr const char* kOperationLoadNext = "loadnext";
    explicit QZDataListManagerBase(std::string managerIdentify)
        : QZManagerBase(std::move(managerIdentify)), dataList_(std::make_shared<List>()) {}

    void refresh() { refresh(0); }

    virtual void refresh(std::int64_t pageSize) {
        checkSequence();
        setBaseRequest(packageRefreshRequest(pageSize));
        auto request = baseRequest();
        if (!request) return;
        pageSizeWant_ = pageSize;
        const std::string key = pointerText(request.get());
        requestsStartTime_[key] = platform::now();
        const std::uint64_t serial = beginRefresh();
        std::weak_ptr<QZManagerBase> weak = weak_from_this();
        setRequestOperation(sendSignedRequest(
            request,
            [weak, key, serial, request](QZSafeDictionary reply) {
                auto self = std::static_pointer_cast<QZDataListManagerBase>(weak.lock());
                if (self) self->refreshSucceeded(key, serial, request, std::move(reply));
            },
            [weak, key, serial](const platform::Error& error) {
                auto self = std::static_pointer_cast<QZDataListManagerBase>(weak.lock());
                if (self) self->refreshFailed(key, serial, error);
            }));
    }

    void loadNextPage(std::int64_t pageSize) {
        checkSequence();
        cancelRequest();
        setBaseRequest(packageLoadNextPageRequest(pageSize));
        auto request = baseRequest();
        if (!request) return;
        pageSizeWant_ = pageSize;
        std::weak_ptr<QZManagerBase> weak = weak_from_this();
        setRequestOperation(sendSignedRequest(
            request,
            [weak](const QZSafeDictionary& reply) {
                auto self = weak.lock();
                if (!self) return;
                self->setRequestOperation(nullptr);
                const std::int64_t code = reply.leadingIntegerForKey(QZBaseResponse::kCodeKey).value_or(0);
                QZSafeDictionary page(reply.values());
                page.setObject(platform::Value(kOperationLoadNext), kOperationKey);
                if (code != 0) self->disposeFailedResponseAndNotifyUI(code);
                else self->disposeSucceedResponseAndNotifyUI(page);
            },
            [weak](const platform::Error& error) {
                auto self = weak.lock();
                if (!self) return;
                self->setRequestOperation(nullptr);
                self->disposeFailedResponseAndNotifyUI(error.code());
            }));
    }

    bool hasNextPage() const { return isHaveMore_; }

    // The record a next-page request continues from.
    virtual RecordPtr getPageRefObject() const { return getLastObject(); }
    virtual void loadCacheData() {}

    // List access and edits. Each takes the list's lock, so a list that
    // another thread edits (the local-network one) stays whole; such a list is
    // read through dataListSnapshot().
    const std::shared_ptr<List>& getDataList() const { return dataList_; }
    // A copy of the records, taken under the lock.
    List dataListSnapshot() const {
        std::lock_guard lock(listMutex_);
        return dataList_ ? *dataList_ : List();
    }
    RecordPtr getLastObject() const {
        std::lock_guard lock(listMutex_);
        return dataList_ && !dataList_->empty() ? dataList_->back() : nullptr;
    }
    std::int32_t getDataListCount() const {
        std::lock_guard lock(listMutex_);
        return countLocked();
    }
    void appendDataList(const std::shared_ptr<List>& list) {
        std::lock_guard lock(listMutex_);
        if (!dataList_ || !list || list->empty()) return;
        dataList_->insert(dataList_->end(), list->begin(), list->end());
    }
    void replaceDataList(const std::shared_ptr<List>& list) {
        std::lock_guard lock(listMutex_);
        dataList_ = list ? std::make_shared<List>(*list) : nullptr;
    }
    // Inserts before an index within the list; an index equal to the count
    // (appending) is ignored.
    void insertData(RecordPtr record, std::int32_t index) {
        std::lock_guard lock(listMutex_);
        if (!dataList_ || !record || index < 0 || index >= countLocked()) return;
        dataList_->insert(dataList_->begin() + index, std::move(record));
    }
    void appendData(RecordPtr record) {
        std::lock_guard lock(listMutex_);
        if (dataList_ && record) dataList_->push_back(std::move(record));
    }
    // Removes every record equal to the given one.
    void removeData(const RecordPtr& record) {
        std::lock_guard lock(listMutex_);
        if (!dataList_ || !record) return;
        std::erase_if(*dataList_, [&](const RecordPtr& r) {
            if (r == record) return true;
            if constexpr (requires(const Record& a, const Record& b) { a == b; }) return r && *r == *record;
            return false;
        });
    }
    void removeDataByIndex(std::int32_t index) {
        std::lock_guard lock(listMutex_);
        if (!dataList_ || index < 0 || index >= countLocked()) return;
        dataList_->erase(dataList_->begin() + index);
    }
    void removeAllData() {
        std::lock_guard lock(listMutex_);
        if (dataList_) dataList_->clear();
    }
    // Moves a record; those between shift by one place.
    void moveDataAtIndex(std::int32_t from, std::int32_t to) {
        std::lock_guard lock(listMutex_);
        const std::int32_t count = countLocked();
        if (from < 0 || to < 0 || from >= count || to >= count || from == to) return;
        const int step = from < to ? 1 : -1;
        for (std::int32_t i = from; i != to; i += step) std::swap((*dataList_)[i], (*dataList_)[i + step]);
    }
    // Removes the first record that `matches`; answers whether one went.
    template <typename Matches>
    bool removeFirstDataWhere(Matches&& matches) {
        std::lock_guard lock(listMutex_);
        if (!dataList_) return false;
        auto found = std::find_if(dataList_->begin(), dataList_->end(), matches);
        if (found == dataList_->end()) return false;
        dataList_->erase(found);
        return true;
    }

    bool isHaveMore() const { return isHaveMore_; }
    void setIsHaveMore(bool v) { isHaveMore_ = v; }
    bool isRefreshing() const { return isRefreshing_; }
    void setIsRefreshing(bool v) { isRefreshing_ = v; }
    std::int64_t pageSizeWant() const { return pageSizeWant_; }
    void setPageSizeWant(std::int64_t v) { pageSizeWant_ = v; }
    // Start times of the running refreshes, keyed by the request's address.
    const std::map<std::string, double>& requestsStartTime() const { return requestsStartTime_; }

protected:
    // Refreshes can overlap (each appearance or discovery asks for one): they
    // are counted, and only the latest one's reply is applied, so an older
    // list never replaces a newer one.
    std::uint64_t beginRefresh() { return ++refreshSerial_; }
    bool isLatestRefresh(std::uint64_t serial) const { return serial == refreshSerial_.load(); }

    virtual std::shared_ptr<QZBaseRequest> packageRefreshRequest(std::int64_t pageSize) { return nullptr; }
    virtual std::shared_ptr<QZBaseRequest> packageLoadNextPageRequest(std::int64_t pageSize) { return nullptr; }
    // A refresh's reply is about to be applied: the request that was
    // answered and the seconds since it was sent.
    virtual void refreshDidFinish(const std::shared_ptr<QZBaseRequest>& request, double seconds) {}
    // A successful refresh's reply (marked "operation" = "refresh") to the
    // request that was answered, the manager's own to consume: a subclass
    // whose records are made from a large reply may take its parts over
    // instead of copying them, or take the records its request made while
    // the reply was read. The default hands it to
    // disposeSucceedResponseAndNotifyUI.
    virtual void disposeSucceedRefreshAndNotifyUI(const std::shared_ptr<QZBaseRequest>& request,
                                                  QZSafeDictionary&& reply) {
        disposeSucceedResponseAndNotifyUI(reply);
    }
    // The latest refresh has ended, its reply or failure handled.
    virtual void refreshDidEnd() {}

private:
    void refreshSucceeded(const std::string& key, std::uint64_t serial, const std::shared_ptr<QZBaseRequest>& request,
                          QZSafeDictionary&& reply) {
        if (!isLatestRefresh(serial)) {
            requestsStartTime_.erase(key);
            return;
        }
        auto started = requestsStartTime_.find(key);
        const double start = started != requestsStartTime_.end() ? started->second : platform::now();
        refreshDidFinish(request, platform::now() - start);
        requestsStartTime_.erase(key);
        isRefreshing_ = false;
        // The reply is marked in place: a large list is never copied.
        const std::int64_t code = reply.integerOfNumberForKey(QZBaseResponse::kCodeKey).value_or(0);
        const bool frequent = reply.numberForKey(QZBaseResponse::kFrequentKey).value_or(0) != 0;
        if (code != 0 || frequent) {
            disposeFailedResponseAndNotifyUI(code);
        } else {
            reply.setObject(platform::Value(kOperationRefresh), kOperationKey);
            disposeSucceedRefreshAndNotifyUI(request, std::move(reply));
        }
        setRequestOperation(nullptr);
        refreshDidEnd();
    }

    void refreshFailed(const std::string& key, std::uint64_t serial, const platform::Error& error) {
        requestsStartTime_.erase(key);
        if (!isLatestRefresh(serial)) return;
        isRefreshing_ = false;
        disposeFailedResponseAndNotifyUI(error.code());
        setRequestOperation(nullptr);
        refreshDidEnd();
    }

    std::int32_t countLocked() const { return dataList_ ? static_cast<std::int32_t>(dataList_->size()) : 0; }

    mutable std::mutex listMutex_;
    std::shared_ptr<List> dataList_;
    bool isRefreshing_ = false;
    std::atomic<std::uint64_t> refreshSerial_{0};
    std::map<std::string, double> requestsStartTime_;
    bool isHaveMore_ = false;
    std::int64_t pageSizeWant_ = 0;
};
