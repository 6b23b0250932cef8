#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "cloud/QZBaseResponse.h"
#include "cloud/QZSafeDictionary.h"
#include "platform/Value.h"
#include "widget/QZDataFastOperation.h"

// The reply of the user-config request: code, message and the rows of the
// first element of "result" (its "data" list).
class QZUserConfigFastOperationResonse : public QZBaseResponse {
public:
    static constexpr const char* kDataKey = "data";

    using OperationList = std::vector<std::shared_ptr<QZDataFastOperation>>;

    // code = "code" as a number (0 when absent), message = "message" as a
    // text; operationList = the rows of "result"[0]."data" when "result" is
    // a list whose first element is a dictionary holding a "data" list, else
    // none. "frequent" is not read.
    static std::shared_ptr<QZUserConfigFastOperationResonse> responseWithJSONObject(
        const QZSafeDictionary& reply);
    // The same for any decoded value; one that is not a dictionary reads as a
    // dictionary without keys.
    static std::shared_ptr<QZUserConfigFastOperationResonse> responseWithJSONObject(
        const platform::Value& reply);

    const std::optional<OperationList>& operationList() const { return operationList_; }
    void setOperationList(std::optional<OperationList> v) { operationList_ = std::move(v); }

private:
    std::optional<OperationList> operationList_;
};
