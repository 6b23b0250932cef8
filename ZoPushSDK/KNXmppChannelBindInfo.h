#pragma once

#include <map>
#include <optional>
#include <string>

#include "ZoPushSDK/xmpp/XMLElement.h"

// What one channel tells the push server when it binds: addressing, the
// authentication values and three attribute maps. Builds the "bind" element
// and its signature, a Base64 SHA-1 digest over the element's values in a
// fixed order closed by the "sid" value, which itself is never sent.
class KNXmppChannelBindInfo {
  public:
    using Map = std::map<std::string, std::string>;

    static constexpr const char* kMethodPushPass = "KNPUSH-PASS";
    static constexpr const char* kMethodKorvanPass = "KORVAN-PASS";

    // The defaults: "kick" = "1" and empty "challenge", "method", "sid",
    // "token" and "sig"; empty client and cloud maps; no basic or platform map.
    static KNXmppChannelBindInfo initByDefaultInfo();

    // The "bind" element, or none without a non-empty basic map. Rebuilds
    // the three joined attribute texts first.
    XMLElement::Ptr genBindNode();
    // The signature over the current joined texts.
    std::string genSignatureUsingPASSMethod() const;
    // The signature for "KORVAN-PASS", none for any other method.
    std::optional<std::string> genSignature() const;

    // A map joined as "k1:v1,k2:v2" in the map's order, unescaped.
    static std::string joinAttributes(const Map& map);

    const std::optional<Map>& dictBasicInfo() const { return dictBasicInfo_; }
    std::optional<Map>& dictBasicInfo() { return dictBasicInfo_; }
    void setDictBasicInfo(std::optional<Map> map) { dictBasicInfo_ = std::move(map); }
    const Map& dictAuthInfo() const { return dictAuthInfo_; }
    Map& dictAuthInfo() { return dictAuthInfo_; }
    void setDictAuthInfo(Map map) { dictAuthInfo_ = std::move(map); }
    const Map& dictClientAttr() const { return dictClientAttr_; }
    Map& dictClientAttr() { return dictClientAttr_; }
    void setDictClientAttr(Map map) { dictClientAttr_ = std::move(map); }
    const Map& dictCloudAttr() const { return dictCloudAttr_; }
    Map& dictCloudAttr() { return dictCloudAttr_; }
    void setDictCloudAttr(Map map) { dictCloudAttr_ = std::move(map); }
    const std::optional<Map>& dictPFInfo() const { return dictPFInfo_; }
    std::optional<Map>& dictPFInfo() { return dictPFInfo_; }
    void setDictPFInfo(std::optional<Map> map) { dictPFInfo_ = std::move(map); }

    const std::string& mStrClientAttr() const { return mStrClientAttr_; }
    const std::string& mStrCloudAttr() const { return mStrCloudAttr_; }
    const std::optional<std::string>& mStrPFAttr() const { return mStrPFAttr_; }

  private:
    KNXmppChannelBindInfo() = default;
    // A value of a map, the empty text when it is missing.
    static std::string valueOf(const std::optional<Map>& map, const char* key);
    static std::string valueOf(const Map& map, const char* key);

    std::string mStrClientAttr_;
    std::string mStrCloudAttr_;
    std::optional<std::string> mStrPFAttr_;
    std::optional<Map> dictBasicInfo_;
    Map dictAuthInfo_;
    Map dictClientAttr_;
    Map dictCloudAttr_;
    std::optional<Map> dictPFInfo_;
};
