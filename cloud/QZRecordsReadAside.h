#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/JsonListTap.h"

// The records a request makes from a long list of its reply while the reply
// is read (on the thread that reads it), waiting for the manager that gets
// the reply to take them: the list's entries never all exist as values at
// once, and the reply keeps that list empty.
template <typename Record>
class QZRecordsReadAside : public std::enable_shared_from_this<QZRecordsReadAside<Record>> {
public:
    using Records = std::vector<std::shared_ptr<Record>>;
    // A record of one element of the list; none leaves the element out.
    using Maker = std::function<std::shared_ptr<Record>(platform::Value&&)>;

    // A tap for the list at `path` that keeps here the record `make` gives
    // of each element, in order. Each reading of the list starts afresh.
    platform::JsonListTap tap(std::vector<platform::JsonPathStep> path, Maker make) {
        platform::JsonListTap tap;
        tap.path = std::move(path);
        tap.start = [self = this->shared_from_this()] {
            std::lock_guard lock(self->mutex_);
            self->records_.emplace();
        };
        tap.take = [self = this->shared_from_this(), make = std::move(make)](platform::Value&& element) {
            auto record = make(std::move(element));
            if (!record) return;
            std::lock_guard lock(self->mutex_);
            if (self->records_) self->records_->push_back(std::move(record));
        };
        return tap;
    }

    // The records of the latest reading, handed over; none when no reply was
    // read through the tap or they were taken already.
    std::optional<Records> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(records_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<Records> records_;
};
