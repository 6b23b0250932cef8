/*
 * Builds the nested dictionaries of the statistics upload, from single items up to the root's JSON
 * text. Categories and the root store renderings taken when something is added, so later changes
 * to an item or package don't reach them. A package instead holds its category objects and renders
 * them when asked. Categories must therefore be filled, and the package's times set, before the
 * package goes to the root.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoASendMessageJsonBase.h"

#include <cstdio>

#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatJSONUtil.h"

using platform::Value;

std::string ZoASendMessageJsonBase::millisecondText(std::optional<double> seconds) {
    // The largest double has 309 digits before the point, so even that fits with a sign. As an
    // example, 1.2346 seconds becomes "1235".
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", seconds.value_or(0.0) * 1000.0);
    return buf;
}

ZoASMJCustomStatItem::ZoASMJCustomStatItem(std::string key, std::optional<std::string> type,
                                           std::string value, Value param)
    : strKey_(std::move(key)),
      strType_(std::move(type)),
      strValue_(std::move(value)),
      dicParam_(std::move(param)) {}

Value ZoASMJCustomStatItem::getSource() const {
    if (strKey_.empty() || strValue_.empty()) return {};
    Value out = Value::dictionary();
    out.set("key", strKey_);
    // Only a missing type is left out; a type that is present but empty is still written.
    if (strType_) out.set("type", *strType_);
    out.set("value", strValue_);
    if (isNonEmptyDictionary(dicParam_)) out.set("params", dicParam_);
    return out;
}

void ZoASMJCategoryBase::addItem(const ZoASendMessageJsonBase& item) {
    Value source = item.getSource();
    if (isNonEmptyDictionary(source)) arrValues_.push_back(std::move(source));
}

Value ZoASMJCategoryBase::getSource() const {
    if (arrValues_.empty()) return {};
    Value out = Value::dictionary();
    out.set("category", strCategory_);
    out.set("values", Value(arrValues_));
    return out;
}

void ZoASMJTimeStatItem::addParam(const Value& param) {
    // The parameters start as a null value and need to be a dictionary before keys can be set. If
    // `param` is no dictionary, they stay empty and count as absent when rendered.
    if (!isNonEmptyDictionary(dicParam_)) dicParam_ = Value::dictionary();
    if (auto* entries = param.asDictionary()) {
        for (const auto& [key, value] : *entries) dicParam_.set(key, value);
    }
}

Value ZoASMJTimeStatItem::getSource() const {
    if (!nStart_ || !nEnd_) return {};
    Value out = Value::dictionary();
    out.set("start", millisecondText(nStart_));
    out.set("end", millisecondText(nEnd_));
    if (isNonEmptyDictionary(dicParam_)) {
        // Copied after the times, which is what lets a parameter replace them. Once there are
        // parameters, "env" appears only if they carry it.
        for (const auto& [key, value] : *dicParam_.asDictionary()) out.set(key, value);
    } else {
        // Read while rendering, so it tells the network in use then, not the one during the
        // session.
        out.set("env", ZoStatCoreParam::getNetType());
    }
    return out;
}

void ZoASMJPVCategory::addIndex(const std::string& name) {
    if (!name.empty()) arrIndex_.push_back(name);
}

void ZoASMJPVCategory::addValue(const std::vector<std::int64_t>& positions) {
    if (!positions.empty()) arrValues_.push_back(positions);
}

Value ZoASMJPVCategory::getSource() const {
    if (arrIndex_.empty() || arrValues_.empty()) return {};
    std::string index;
    for (std::size_t i = 0; i < arrIndex_.size(); ++i) {
        if (i > 0) index += ',';
        index += arrIndex_[i];
    }
    Value values = Value::list();
    for (const auto& session : arrValues_) {
        std::string text;
        for (std::size_t j = 0; j < session.size(); ++j) {
            if (session[j] < 0) continue;
            if (j > 0) text += ',';
            // Stored positions count from zero and the upload counts from one, so a session of 0
            // and 2 is written as "1,3".
            text += std::to_string(session[j] + 1);
        }
        values.push_back(std::move(text));
    }
    Value out = Value::dictionary();
    out.set("category", strCategory_);
    out.set("index", std::move(index));
    out.set("values", std::move(values));
    return out;
}

void ZoASMJPackage::addCategory(std::shared_ptr<ZoASendMessageJsonBase> category) {
    if (category) arrContent_.push_back(std::move(category));
}

std::shared_ptr<ZoASMJCustomCategory> ZoASMJPackage::getCustomCategory(
    const std::optional<std::string>& name) {
    const std::string wanted =
        name && !name->empty() ? *name : std::string(ZoASMJCustomCategory::kDefaultCategory);
    // Searched from the back so that the newest match wins when the same name was added twice. The
    // cast passes over categories of other kinds, even if their name is equal.
    for (auto it = arrContent_.rbegin(); it != arrContent_.rend(); ++it) {
        auto custom = std::dynamic_pointer_cast<ZoASMJCustomCategory>(*it);
        if (custom && custom->strCategory() == wanted) return custom;
    }
    auto created = std::make_shared<ZoASMJCustomCategory>(wanted);
    // The package and the caller share this object, so items the caller adds later show up in the
    // package's next rendering.
    addCategory(created);
    return created;
}

Value ZoASMJPackage::getSource() const {
    if (arrContent_.empty()) return {};
    Value content = Value::list();
    for (const auto& category : arrContent_) {
        Value source = category->getSource();
        if (isNonEmptyDictionary(source)) content.push_back(std::move(source));
    }
    // If no category renders, the content is an empty list, yet the dictionary still has entries
    // and the root accepts it. Times that were not set are written as "0".
    Value out = Value::dictionary();
    out.set("content", std::move(content));
    out.set("startTS", millisecondText(nStart_));
    out.set("endTS", millisecondText(nEnd_));
    return out;
}

void ZoASMJRoot::addPackage(const std::shared_ptr<ZoASMJPackage>& package) {
    if (!package) return;
    Value source = package->getSource();
    if (isNonEmptyDictionary(source)) arrLists_.push_back(std::move(source));
}

Value ZoASMJRoot::getSource() const {
    if (arrLists_.empty()) return {};
    // The packages are turned into text first, so the root's value is a JSON string rather than a
    // nested list.
    auto text = ZoStatJSONUtil::tranToJsonWithObject(Value(arrLists_));
    if (!text) return {};
    Value out = Value::dictionary();
    out.set(kStatValueKey, std::move(*text));
    return out;
}
