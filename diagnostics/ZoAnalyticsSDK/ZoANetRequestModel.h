#pragma once

#include <cstdint>
#include <string>

// One captured request, kept by the local store until it is uploaded.
class ZoANetRequestModel {
  public:
    // Archive keys.
    static constexpr const char* kURLKey = "URL";
    static constexpr const char* kTimeKey = "TIME";
    static constexpr const char* kCostKey = "COST";
    static constexpr const char* kNetTypeKey = "NET_TYPE";
    static constexpr const char* kStateCodeKey = "STATE_CODE";
    static constexpr const char* kDescKey = "DESC";
    static constexpr const char* kDNSKey = "DNS";
    static constexpr const char* kFlowKey = "FLOW";
    static constexpr const char* kFlowStatusKey = "FLOW_STATUS";
    static constexpr const char* kRIDKey = "RID";
    static constexpr const char* kFirstTimeByteKey = "FIRST_BYTE_T";
    static constexpr const char* kRecordIDKey = "RECORD_ID";

    // The request's absolute URL.
    const std::string& strURL() const { return strURL_; }
    void setStrURL(std::string v) { strURL_ = std::move(v); }
    // When loading started, seconds since 1970.
    double nStart() const { return nStart_; }
    void setNStart(double v) { nStart_ = v; }
    // Loading time in seconds.
    double nCost() const { return nCost_; }
    void setNCost(double v) { nCost_ = v; }
    const std::string& strNetType() const { return strNetType_; }
    void setStrNetType(std::string v) { strNetType_ = std::move(v); }
    // The HTTP status; 0 when no response came.
    std::int64_t nStateCode() const { return nStateCode_; }
    void setNStateCode(std::int64_t v) { nStateCode_ = v; }
    const std::string& strDesc() const { return strDesc_; }
    void setStrDesc(std::string v) { strDesc_ = std::move(v); }
    // The IPv4 address found for the URL, or empty.
    const std::string& strDNS() const { return strDNS_; }
    void setStrDNS(std::string v) { strDNS_ = std::move(v); }
    std::int64_t nFlow() const { return nFlow_; }
    void setNFlow(std::int64_t v) { nFlow_ = v; }
    std::int64_t nFlowStatus() const { return nFlowStatus_; }
    void setNFlowStatus(std::int64_t v) { nFlowStatus_ = v; }
    std::int64_t nRID() const { return nRID_; }
    void setNRID(std::int64_t v) { nRID_ = v; }
    std::int64_t nFirstTimeByte() const { return nFirstTimeByte_; }
    void setNFirstTimeByte(std::int64_t v) { nFirstTimeByte_ = v; }
    // The store's identity of the record, given when the store takes it.
    std::uint64_t nRecordID() const { return nRecordID_; }
    void setNRecordID(std::uint64_t v) { nRecordID_ = v; }

    // "%@(%@) (%@:%f,%f)(state:%d) %@ (%d,%d,%d,%d)": URL, address, network
    // type, start, cost, status, description and the four counters.
    std::string description() const;

    friend bool operator==(const ZoANetRequestModel&, const ZoANetRequestModel&) = default;

  private:
    std::string strURL_;
    double nStart_ = 0;
    double nCost_ = 0;
    std::string strNetType_;
    std::int64_t nStateCode_ = 0;
    std::string strDesc_;
    std::string strDNS_;
    std::int64_t nFlow_ = 0;
    std::int64_t nFlowStatus_ = 0;
    std::int64_t nRID_ = 0;
    std::int64_t nFirstTimeByte_ = 0;
    std::uint64_t nRecordID_ = 0;
};
