#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "cloud/QZWeakWrapperObj.h"

// An ordered array of weak references. Boxes of objects that are gone stay
// (and count) until `clean` drops them.
//
// The array itself is replaced, never changed in place, under a lock: an
// enumeration that is running keeps walking the array it started with, and
// calls from several threads don't tear it.
template <typename T>
class QZWeakMutableArray {
public:
    using Box = QZWeakWrapperObj<T>;
    using Array = std::vector<std::shared_ptr<Box>>;

    QZWeakMutableArray() : arr_(std::make_shared<const Array>()) {}

    // Appends a new box holding `object` weakly.
    void addObject(const std::shared_ptr<T>& object) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<Array>(*arr_);
        next->push_back(std::make_shared<Box>(object));
        arr_ = std::move(next);
    }

    // The object of the box at `index`; nullptr when it is gone or when the
    // index is not below count().
    std::shared_ptr<T> objectAtIndex(std::size_t index) const {
        auto a = arr();
        return index < a->size() ? (*a)[index]->obj() : nullptr;
    }

    // Removes the box at `index`; an index not below count() changes nothing.
    void removeObjectAtIndex(std::size_t index) {
        std::lock_guard lock(mutex_);
        if (index >= arr_->size()) return;
        auto next = std::make_shared<Array>(*arr_);
        next->erase(next->begin() + static_cast<std::ptrdiff_t>(index));
        arr_ = std::move(next);
    }

    // Keeps only the boxes whose object is not `object` (by identity); with
    // nullptr, drops the boxes whose object is gone.
    void removeObject(const T* object) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<Array>();
        for (const auto& box : *arr_) {
            if (!box->holds(object)) next->push_back(box);
        }
        arr_ = std::move(next);
    }
    void removeObject(const std::shared_ptr<T>& object) { removeObject(object.get()); }
    void clean() { removeObject(static_cast<const T*>(nullptr)); }

    void removeAllObjects() {
        std::lock_guard lock(mutex_);
        arr_ = std::make_shared<const Array>();
    }

    // Boxes, live or not.
    std::size_t count() const { return arr()->size(); }

    // Calls `block` for every box whose object is alive, in order, with the
    // object and the box's index (dead boxes count in the indices); the block
    // may set `stop`.
    void enumerateObjectsUsingBlock(
        const std::function<void(const std::shared_ptr<T>&, std::size_t, bool&)>& block) const {
        auto a = arr();
        bool stop = false;
        for (std::size_t i = 0; i < a->size() && !stop; ++i) {
            if (auto object = (*a)[i]->obj()) block(object, i, stop);
        }
    }

    std::shared_ptr<const Array> arr() const {
        std::lock_guard lock(mutex_);
        return arr_;
    }
    void setArr(Array boxes) {
        std::lock_guard lock(mutex_);
        arr_ = std::make_shared<const Array>(std::move(boxes));
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Array> arr_;
};
