#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

// One weak reference in an IvokWeakMutableArray; reads as none once its
// object is gone. The address is kept for identity tests only.
template <typename T>
struct WeakWrapperObj {
    std::weak_ptr<T> obj;
    const void* address = nullptr;
};

// An ordered list of weak references. It never owns its objects: an entry
// whose object has gone stays (counted, skipped by enumeration) until it is
// removed. No lock of its own: its users call it on one thread.
template <typename T>
class IvokWeakMutableArray {
public:
    using Pointer = std::shared_ptr<T>;

    // Appends a weak reference; duplicates are not tested.
    void addObject(const Pointer& object) { arr_.push_back({object, object.get()}); }

    // The object at the index, none when it has gone; std::out_of_range for
    // an index outside the list.
    Pointer objectAtIndex(std::int64_t index) const { return arr_.at(checked(index)).obj.lock(); }
    void removeObjectAtIndex(std::int64_t index) { arr_.erase(arr_.begin() + checked(index)); }

    // Removes every entry holding that very object; with none, the entries
    // whose object has gone.
    void removeObject(const Pointer& object) {
        std::vector<WeakWrapperObj<T>> kept;
        for (const auto& box : arr_) {
            if (object ? box.address == object.get() && !box.obj.expired() : box.obj.expired()) continue;
            kept.push_back(box);
        }
        arr_ = std::move(kept);
    }
    // Removes every entry made for the object at that address, also once the
    // object is gone (for an object that unregisters while it is destroyed).
    void removeObjectAddress(const void* address) {
        if (!address) return;
        std::erase_if(arr_, [address](const WeakWrapperObj<T>& box) { return box.address == address; });
    }
    void clean() { removeObject(nullptr); }
    void removeAllObjects() { arr_.clear(); }
    // Entries whose object has gone included.
    std::int64_t count() const { return static_cast<std::int64_t>(arr_.size()); }

    // Walks a copy of the list taken now, calling the block for each live
    // object with its index in that copy; setting the flag ends the walk. The
    // block may change the list.
    void enumerateObjectsUsingBlock(const std::function<void(const Pointer&, std::int64_t, bool&)>& block) const {
        if (!block) return;
        const auto copy = arr_;
        bool stop = false;
        for (std::size_t i = 0; i < copy.size() && !stop; ++i) {
            if (auto object = copy[i].obj.lock()) block(object, static_cast<std::int64_t>(i), stop);
        }
    }

    const std::vector<WeakWrapperObj<T>>& arr() const { return arr_; }
    void setArr(std::vector<WeakWrapperObj<T>> arr) { arr_ = std::move(arr); }

private:
    std::size_t checked(std::int64_t index) const {
        if (index < 0 || static_cast<std::size_t>(index) >= arr_.size())
            throw std::out_of_range("IvokWeakMutableArray index out of range");
        return static_cast<std::size_t>(index);
    }

    std::vector<WeakWrapperObj<T>> arr_;
};
