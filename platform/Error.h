#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "platform/Value.h"

namespace platform {

// A failure: a domain text, a signed 64-bit code and optional user info.
class Error {
public:
    Error() = default;
    Error(std::string domain, std::int64_t code, Value userInfo = {})
        : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const Value& userInfo() const { return userInfo_; }

    // The user-info entry "NSLocalizedDescription" when present, else
    // "<domain> error <code>".
    std::string localizedDescription() const;
    std::string description() const;

    static constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";

    friend bool operator==(const Error& a, const Error& b) {
        return a.domain_ == b.domain_ && a.code_ == b.code_;
    }

private:
    std::string domain_;
    std::int64_t code_ = 0;
    Value userInfo_;
};

// A value or the error that prevented it. Dropping one unread is a mistake
// the compiler reports.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }

    const Error& error() const { return std::get<1>(v_); }

    T valueOr(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

// A result that carries no value.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}
    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool ok_ = true;
};

using Status = Result<void>;

}  // namespace platform
