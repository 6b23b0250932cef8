#pragma once

#include <cstdint>
#include <memory>

#include "cloud/QZBaseResponse.h"
#include "cloud/QZSafeDictionary.h"

// The reply to a statistics upload: code, message and the upload policy the
// server asks for, all at the top level of the reply.
class QZStatReportResponse : public QZBaseResponse {
public:
    static constexpr const char* kIntervalKey = "interval";
    static constexpr const char* kMaxNumberKey = "max_number";

    // code, message, interval and maxCount read from the reply (numbers may
    // come as numeric texts; the fraction is cut off); 0 for an absent number.
    static std::shared_ptr<QZStatReportResponse> responseWithJSONObject(const QZSafeDictionary& reply);

    // The upload interval in minutes.
    std::int64_t interval() const { return interval_; }
    void setInterval(std::int64_t v) { interval_ = v; }
    // The batch size.
    std::int64_t maxCount() const { return maxCount_; }
    void setMaxCount(std::int64_t v) { maxCount_ = v; }
    // Whether the reply carried either number of the policy.
    bool hasPolicy() const { return hasPolicy_; }

private:
    std::int64_t interval_ = 0;
    std::int64_t maxCount_ = 0;
    bool hasPolicy_ = false;
};
