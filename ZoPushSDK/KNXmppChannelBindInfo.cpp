/*
 * Joins a channel's attribute maps into texts, signs them together with the addressing and
 * authentication values, and puts the results into the bind element. genBindNode refreshes the
 * joined texts before signing, so the element and its signature use the same texts. The signature
 * methods called on their own use the texts of the last genBindNode call, so changes made to the
 * maps since then do not show in them.
 */
#include "ZoPushSDK/KNXmppChannelBindInfo.h"

#include "ZoPushSDK/ZoPushXmppCategoryNSData.h"

KNXmppChannelBindInfo KNXmppChannelBindInfo::initByDefaultInfo() {
    KNXmppChannelBindInfo info;
    info.dictAuthInfo_ = {{"challenge", ""}, {"kick", "1"}, {"method", ""}, {"sid", ""}, {"token", ""}, {"sig", ""}};
    return info;
}

std::string KNXmppChannelBindInfo::joinAttributes(const Map& map) {
    std::string joined;
    for (const auto& [key, value] : map) {
        joined += ',';
        joined += key;
        joined += ':';
        joined += value;
    }
    // Each pair is written with a comma in front, so {a:1, b:2} is first ",a:1,b:2" and then loses
    // its first character. An empty map stays an empty text.
    if (!joined.empty()) joined.erase(0, 1);
    return joined;
}

std::string KNXmppChannelBindInfo::valueOf(const std::optional<Map>& map, const char* key) {
    return map ? valueOf(*map, key) : std::string();
}

std::string KNXmppChannelBindInfo::valueOf(const Map& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

XMLElement::Ptr KNXmppChannelBindInfo::genBindNode() {
    if (!dictBasicInfo_ || dictBasicInfo_->empty()) return nullptr;
    auto bind = XMLElement::make("bind");
    // A missing key still yields its attribute, with an empty value, matching what is signed.
    for (const char* name : {"chid", "id", "from", "to"}) bind->setAttribute(name, valueOf(dictBasicInfo_, name));
    mStrClientAttr_ = joinAttributes(dictClientAttr_);
    mStrCloudAttr_ = joinAttributes(dictCloudAttr_);
    // Clears the text of an earlier call, so that a platform map since emptied or removed leaves
    // "pf" out of both the element and the signature.
    mStrPFAttr_.reset();
    if (dictPFInfo_ && !dictPFInfo_->empty()) mStrPFAttr_ = joinAttributes(*dictPFInfo_);
    bind->addChild(XMLElement::makeWithText("token", valueOf(dictAuthInfo_, "token")));
    bind->addChild(XMLElement::makeWithText("kick", valueOf(dictAuthInfo_, "kick")));
    bind->addChild(XMLElement::makeWithText("sig", genSignatureUsingPASSMethod()));
    bind->addChild(XMLElement::makeWithText("method", valueOf(dictAuthInfo_, "method")));
    bind->addChild(XMLElement::makeWithText("client_attrs", mStrClientAttr_));
    bind->addChild(XMLElement::makeWithText("cloud_attrs", mStrCloudAttr_));
    if (mStrPFAttr_) bind->addChild(XMLElement::makeWithText("pf", *mStrPFAttr_));
    return bind;
}

std::string KNXmppChannelBindInfo::genSignatureUsingPASSMethod() const {
    // The parts stand in the order of their key names, whatever the method.
    std::string base = kMethodPushPass;
    auto part = [&base](const char* key, const std::string& value) {
        base += '&';
        base += key;
        base += '=';
        base += value;
    };
    // The digest depends on this order and on empty values keeping their key: without a challenge
    // the text starts "KNPUSH-PASS&challenge=&chid=".
    part("challenge", valueOf(dictAuthInfo_, "challenge"));
    part("chid", valueOf(dictBasicInfo_, "chid"));
    part("client_attrs", mStrClientAttr_);
    part("cloud_attrs", mStrCloudAttr_);
    part("from", valueOf(dictBasicInfo_, "from"));
    part("id", valueOf(dictBasicInfo_, "id"));
    part("kick", valueOf(dictAuthInfo_, "kick"));
    if (mStrPFAttr_) part("pf", *mStrPFAttr_);
    part("to", valueOf(dictBasicInfo_, "to"));
    part("token", valueOf(dictAuthInfo_, "token"));
    // The "sid" value is appended bare, without a key name.
    base += '&';
    base += valueOf(dictAuthInfo_, "sid");
    const auto digest = ZoPushXmppCategoryNSData::sha1Digest(platform::bytesOf(base));
    return ZoPushXmppCategoryNSData::base64Encoded(digest);
}

std::optional<std::string> KNXmppChannelBindInfo::genSignature() const {
    if (valueOf(dictAuthInfo_, "method") == kMethodKorvanPass) return genSignatureUsingPASSMethod();
    return std::nullopt;
}
