#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "diagnostics/ZoAnalyticsSDK/ZoATimeModel.h"
#include "platform/Value.h"

// One statistics point of the local store.
class ZoAPointLocalModel {
  public:
    // Kinds of point.
    enum PointType : std::int32_t {
        kNumericProperty = 0,
        kTextProperty = 1,
        kCalculatedValue = 2,
        kCountedEvent = 3,
        kPageView = 5,
        kSession = 6,
        kBasicFact = 7,
    };

    // Archive keys.
    static constexpr const char* kPointTypeKey = "POINT_TYPE";
    static constexpr const char* kUploadTypeKey = "UPLOAD_TYPE";
    static constexpr const char* kSendFlagKey = "SEND_FLAG";
    static constexpr const char* kKeyKey = "KEY";
    static constexpr const char* kCategoryKey = "CATEGORY";
    static constexpr const char* kValueKey = "VALUE";
    static constexpr const char* kParamKey = "PARAM";
    static constexpr const char* kTimeKey = "TIME";
    static constexpr const char* kPointIDKey = "POINT_ID";

    // The value: a text or a number (as a Value), or a measured span for
    // sessions. A null Value is a missing value.
    using Object = std::variant<platform::Value, ZoATimeModel>;

    std::int32_t nPointType() const { return nPointType_; }
    void setNPointType(std::int32_t v) { nPointType_ = v; }
    // 1: recording the point asks the upload policy for an upload.
    std::int32_t nUploadType() const { return nUploadType_; }
    void setNUploadType(std::int32_t v) { nUploadType_ = v; }
    // 0 while waiting in the store, 1 while handed to an upload.
    std::int32_t nSendFlag() const { return nSendFlag_; }
    void setNSendFlag(std::int32_t v) { nSendFlag_ = v; }
    const std::string& strKey() const { return strKey_; }
    void setStrKey(std::string v) { strKey_ = std::move(v); }
    const std::optional<std::string>& strCategory() const { return strCategory_; }
    void setStrCategory(std::optional<std::string> v) { strCategory_ = std::move(v); }
    const Object& objValue() const { return objValue_; }
    void setObjValue(Object v) { objValue_ = std::move(v); }
    // A dictionary, or a null value for none.
    const platform::Value& dicParam() const { return dicParam_; }
    void setDicParam(platform::Value v) { dicParam_ = std::move(v); }
    double nTime() const { return nTime_; }
    void setNTime(double v) { nTime_ = v; }
    // The store's identity of the point, given when the store takes it; 0
    // until then.
    std::uint64_t nPointID() const { return nPointID_; }
    void setNPointID(std::uint64_t v) { nPointID_ = v; }

    // The span, when the value is one.
    const ZoATimeModel* timeValue() const { return std::get_if<ZoATimeModel>(&objValue_); }
    // The value's text form: a text as it is, a number in decimal; the empty
    // text for a missing value or a span.
    std::string valueText() const;

    // "category:%@ key:%@, value:%@ (type:%d upload:%d time:%f)-(flag:%d) param:%@"
    std::string description() const;

    // The text form of a value: a text as it is, an integer in decimal, a
    // double in its shortest decimal form (a whole double without fraction), a
    // boolean as 1 or 0; the empty text for anything else.
    static std::string textOfValue(const platform::Value& value);

    // The text that ties a page view to its session: the session's start in
    // seconds, "%.0f" (rounded to a whole second).
    static std::string sessionText(double sessionStart);

    friend bool operator==(const ZoAPointLocalModel&, const ZoAPointLocalModel&) = default;

  private:
    std::int32_t nPointType_ = 0;
    std::int32_t nUploadType_ = 0;
    std::int32_t nSendFlag_ = 0;
    std::string strKey_;
    std::optional<std::string> strCategory_;
    Object objValue_;
    platform::Value dicParam_;
    double nTime_ = 0;
    std::uint64_t nPointID_ = 0;
};
