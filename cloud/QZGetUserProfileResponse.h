#pragma once

#include <memory>

#include "cloud/QZBaseResponse.h"
#include "cloud/QZDataAccountBasic.h"

// The reply to the profile request: code, message and the account basics
// from "result".
class QZGetUserProfileResponse : public QZBaseResponse {
public:
    // code and message as the base reads them; accountBasic from the "result"
    // dictionary (a record with no field set when
    // absent or not a dictionary). "frequent" is not read.
    static std::shared_ptr<QZGetUserProfileResponse> responseWithJSONObject(
        const QZSafeDictionary& reply);

    const std::shared_ptr<QZDataAccountBasic>& accountBasic() const { return accountBasic_; }
    void setAccountBasic(std::shared_ptr<QZDataAccountBasic> basic) {
        accountBasic_ = std::move(basic);
    }

private:
    std::shared_ptr<QZDataAccountBasic> accountBasic_;
};
