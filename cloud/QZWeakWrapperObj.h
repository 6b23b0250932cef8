#pragma once

#include <memory>

// One weak reference in a box: it reads as nullptr once the object is gone.
template <typename T>
class QZWeakWrapperObj {
public:
    QZWeakWrapperObj() = default;
    explicit QZWeakWrapperObj(const std::shared_ptr<T>& obj) : obj_(obj) {}

    std::shared_ptr<T> obj() const { return obj_.lock(); }
    void setObj(const std::shared_ptr<T>& obj) { obj_ = obj; }
    // Whether the box points at `other` (compared by identity; a gone object
    // is the same as nullptr).
    bool holds(const T* other) const { return obj_.lock().get() == other; }

private:
    std::weak_ptr<T> obj_;
};
