// The analytics server's reply text as the kit reads it, and the statistics
// reply of the IoT cloud ("interval", "max_number").

#include <string>

#include "cloud/QZSafeDictionary.h"
#include "diagnostics/QZStatReportResponse.h"
#include "diagnostics/ZoAnalyticsSDK/ZoANetworkUtils.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::textOf(data, size);
    platform::Value output = platform::Value::dictionary();
    const auto result = ZoANetworkUtils::interpretReply(text, output);
    fuzz::check(result == ZoANetworkUtils::kResultOK || result == ZoANetworkUtils::kResultRefused ||
                    result == ZoANetworkUtils::kResultBadReply,
                "an analytics reply reads as ok, refused or bad");
    auto json = platform::Value::fromJson(text);
    if (json && json->isDictionary()) {
        (void)QZStatReportResponse::responseWithJSONObject(QZSafeDictionary(*json->asDictionary()));
    }
    return 0;
}
