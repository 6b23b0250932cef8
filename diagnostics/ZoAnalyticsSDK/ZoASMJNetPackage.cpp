/*
 * Renders captured network requests for upload. A request is turned into a dictionary at the
 * moment it is added and filed under its URL; rendering the package then writes the groups as one
 * JSON text inside an outer dictionary. Rendering leaves the groups in place, so a second call
 * repeats them with a new time.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoASMJNetPackage.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "diagnostics/ZoAnalyticsSDK/ZoStatJSONUtil.h"
#include "platform/Clock.h"

using platform::Value;

ZoASMJNetRequest::ZoASMJNetRequest(double cost, double startTime, std::int64_t stateCode,
                                   std::string netType, std::string dns, std::string exception)
    : nCostTime_(cost),
      nStartTime_(startTime),
      nStateCode_(stateCode),
      strNetType_(std::move(netType)),
      strDNS_(std::move(dns)),
      strException_(std::move(exception)) {}

std::int64_t ZoASMJNetRequest::truncatedMilliseconds(double seconds) {
    return platform::integerFromDouble(seconds * 1000.0);
}

Value ZoASMJNetRequest::roundedMilliseconds(double seconds) {
    const std::string text = millisecondText(seconds);
    // strtoll sets errno on overflow but doesn't clear it on success, so a stale error would send
    // a good number down the double path.
    errno = 0;
    char* end = nullptr;
    long long whole = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0') return Value(static_cast<std::int64_t>(whole));
    // Beyond the 64-bit range (or not a number): keep the text's value as a double.
    return Value(std::strtod(text.c_str(), nullptr));
}

Value ZoASMJNetRequest::getSource() const {
    Value out = Value::dictionary();
    // The two times use different rules: 1.9996 seconds gives 1999 as the cost but 2000 as the
    // start.
    out.set("cost", truncatedMilliseconds(nCostTime_));
    if (!strNetType_.empty()) out.set("net", strNetType_);
    if (!strDNS_.empty()) out.set("dns", strDNS_);
    out.set("t", roundedMilliseconds(nStartTime_));
    out.set("code", platform::Value(nStateCode_));
    if (!strException_.empty()) out.set("exception", strException_);
    return out;
}

void ZoASMJNetPackage::addItemWithKey(const std::string& url,
                                      const ZoASendMessageJsonBase& object) {
    if (url.empty()) return;
    Value source = object.getSource();
    if (isNonEmptyDictionary(source)) dicLists_[url].push_back(std::move(source));
}

Value ZoASMJNetPackage::getSource() const {
    Value out = Value::dictionary();
    out.set(kTimeKey, millisecondText(platform::now()));
    Value lists = Value::list();
    // The map is ordered, so entries come out sorted by URL, while requests within one URL keep
    // the order they were added.
    for (const auto& [url, data] : dicLists_) {
        Value entry = Value::dictionary();
        entry.set("url", url);
        entry.set("data", Value(data));
        lists.push_back(std::move(entry));
    }
    if (auto text = ZoStatJSONUtil::tranToJsonWithObject(lists)) out.set(kNetValueKey, *text);
    return out;
}
