#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/QZSafeDictionary.h"
#include "platform/Error.h"
#include "platform/Value.h"

class QZBaseRequest;

// The base of every IoT-cloud reply: result code (0 is success), message, the
// "frequent" flag, and the request and error a caller may record with it.
class QZBaseResponse : public std::enable_shared_from_this<QZBaseResponse> {
public:
    static constexpr const char* kCodeKey = "code";
    static constexpr const char* kMessageKey = "message";
    static constexpr const char* kFrequentKey = "frequent";
    static constexpr const char* kResultKey = "result";

    virtual ~QZBaseResponse() = default;

    // A new reply of class T with "code" (as a number, 0 when absent) and
    // "message" (as a text) read from `reply`; "frequent" is not read. Reply
    // classes hide this with a factory of their own that also reads "result".
    template <typename T = QZBaseResponse>
    static std::shared_ptr<T> responseWithJSONObject(const QZSafeDictionary& reply) {
        auto response = std::make_shared<T>();
        response->readCodeAndMessage(reply);
        return response;
    }

    // Fills code, message and frequent from a reply; nothing changes without
    // one. A reply that is not a dictionary counts as an empty one.
    void parseCodeAndMessage(const QZSafeDictionary* reply);
    void parseCodeAndMessage(const platform::Value* reply);

    std::int64_t code() const { return code_; }
    void setCode(std::int64_t code) { code_ = code; }
    const std::optional<std::string>& message() const { return message_; }
    void setMessage(std::optional<std::string> message) { message_ = std::move(message); }
    bool frequent() const { return frequent_; }
    void setFrequent(bool frequent) { frequent_ = frequent; }
    const std::shared_ptr<QZBaseRequest>& request() const { return request_; }
    void setRequest(std::shared_ptr<QZBaseRequest> request) { request_ = std::move(request); }
    const std::optional<platform::Error>& error() const { return error_; }
    void setError(std::optional<platform::Error> error) { error_ = std::move(error); }

protected:
    // code = the integer value of "code" read as a number (0 when absent),
    // message = "message" read as a text.
    void readCodeAndMessage(const QZSafeDictionary& reply);

private:
    bool frequent_ = false;
    std::shared_ptr<QZBaseRequest> request_;
    std::optional<platform::Error> error_;
    std::int64_t code_ = 0;
    std::optional<std::string> message_;
};
