#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/Value.h"

// Storage for the fields of a record that most objects leave at their zero
// value (a sub-device's parent, a description, timer lists, ...). A list of
// thousands of devices would otherwise carry every one of them in every
// device: here they take one pointer until the first of them is set to
// something else, and a field that was never set reads as its zero value.
//
// Copying copies the fields; reading never allocates, so a const object is
// never changed by a read.
template <typename Fields>
class QZRareFields {
public:
    QZRareFields() = default;
    QZRareFields(const QZRareFields& other) : fields_(other.fields_ ? std::make_unique<Fields>(*other.fields_) : nullptr) {}
    QZRareFields& operator=(const QZRareFields& other) {
        if (this != &other) fields_ = other.fields_ ? std::make_unique<Fields>(*other.fields_) : nullptr;
        return *this;
    }
    QZRareFields(QZRareFields&&) noexcept = default;
    QZRareFields& operator=(QZRareFields&&) noexcept = default;

    // The fields, or a shared set of zero values when none was ever set.
    const Fields& get() const {
        if (fields_) return *fields_;
        static const Fields zero{};
        return zero;
    }

    // Sets one field; a zero value for a field of an object that has none
    // set stores nothing (it reads as zero either way).
    template <typename T>
    void set(T Fields::*field, T value) {
        if (!fields_) {
            if (isZero(value)) return;
            fields_ = std::make_unique<Fields>();
        }
        (*fields_).*field = std::move(value);
    }

private:
    template <typename T>
    static bool isZero(const std::optional<T>& v) { return !v.has_value(); }
    template <typename T>
    static bool isZero(const std::shared_ptr<T>& v) { return !v; }
    template <typename T>
    static bool isZero(const std::vector<T>& v) { return v.empty(); }
    template <typename R, typename... A>
    static bool isZero(const std::function<R(A...)>& v) { return !v; }
    static bool isZero(const platform::Value& v) { return v.isNull(); }
    template <typename T>
        requires std::is_arithmetic_v<T>
    static bool isZero(T v) {
        // A negative zero keeps its sign: only +0 is the zero value.
        if constexpr (std::is_floating_point_v<T>) return v == 0 && !std::signbit(v);
        return v == 0;
    }

    std::unique_ptr<Fields> fields_;
};
