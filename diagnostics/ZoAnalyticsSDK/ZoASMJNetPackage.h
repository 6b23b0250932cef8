#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "diagnostics/ZoAnalyticsSDK/ZoASendMessageJsonBase.h"

// One captured request as uploaded.
class ZoASMJNetRequest : public ZoASendMessageJsonBase {
  public:
    ZoASMJNetRequest(double cost, double startTime, std::int64_t stateCode, std::string netType,
                     std::string dns, std::string exception);

    double nCostTime() const { return nCostTime_; }
    double nStartTime() const { return nStartTime_; }
    std::int64_t nStateCode() const { return nStateCode_; }
    const std::string& strNetType() const { return strNetType_; }
    const std::string& strDNS() const { return strDNS_; }
    const std::string& strException() const { return strException_; }

    // {"cost": whole milliseconds cut toward zero, "net", "dns" (each only
    // when non-empty), "t": the start in whole milliseconds, rounded, "code",
    // "exception" (only when non-empty)}; always renders.
    platform::Value getSource() const override;

    // The number that the millisecond text of `seconds` holds.
    static platform::Value roundedMilliseconds(double seconds);
    // seconds × 1000 cut toward zero, bounded to the 64-bit range (0 for a
    // value that is not a number).
    static std::int64_t truncatedMilliseconds(double seconds);

  private:
    double nCostTime_;
    double nStartTime_;
    std::int64_t nStateCode_;
    std::string strNetType_;
    std::string strDNS_;
    std::string strException_;
};

// The network-statistics upload: request renderings grouped by URL.
class ZoASMJNetPackage : public ZoASendMessageJsonBase {
  public:
    static constexpr const char* kTimeKey = "time";
    static constexpr const char* kNetValueKey = "net_value";

    const std::map<std::string, platform::List>& dicLists() const { return dicLists_; }

    // Appends the object's rendering under the URL when it is a non-empty
    // dictionary; an empty URL adds nothing.
    void addItemWithKey(const std::string& url, const ZoASendMessageJsonBase& object);

    // {"time": millisecond text of now, "net_value": compact JSON text of
    // [{"url", "data"}, ...] (absent when that gives nothing)}; always renders.
    platform::Value getSource() const override;

  private:
    std::map<std::string, platform::List> dicLists_;
};
