#include "widget/QZDataFastOperation.h"

#include <cctype>

#include "account/KNPassport.h"
#include "cloud/QZSafeDictionary.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"

using platform::Value;

namespace {

constexpr const char* kLogTag = "widget";

Value valueOrNull(const Value& object, const char* key) {
    const Value* v = object.find(key);
    return v ? *v : Value();
}

}  // namespace

// --- QZDataOperationContent ---------------------------------------------

std::shared_ptr<QZDataOperationContent> QZDataOperationContent::dataWithJSONObject(const Value& object) {
    // Only a dictionary has keys to read; a list entry gives no command.
    if (!object.isDictionary()) return nullptr;
    auto content = std::make_shared<QZDataOperationContent>();
    content->name_ = valueOrNull(object, kNameKey);
    content->iconurl_ = valueOrNull(object, kIconUrlKey);
    content->method_ = valueOrNull(object, kMethodKey);
    content->params_ = valueOrNull(object, kParamsKey);
    content->localizablename_ = valueOrNull(object, kLocalizableNameKey);
    return content;
}

Value QZDataOperationContent::jsonObject() const {
    Value json = Value::dictionary();
    auto put = [&](const char* key, const Value& v) {
        if (!v.isNull()) json.set(key, v);
    };
    put(kNameKey, name_);
    put(kIconUrlKey, iconurl_);
    put(kMethodKey, method_);
    put(kParamsKey, params_);
    put(kLocalizableNameKey, localizablename_);
    return json;
}

// --- QZDataFastOperation ------------------------------------------------

bool QZDataFastOperation::truthValue(const Value& value) {
    return value.boolValue().value_or(false);
}

QZDataFastOperation::Contents QZDataFastOperation::parseContents(const Value* value) {
    Contents contents;
    if (!value) return contents;
    const platform::List* entries = value->asList();
    if (!entries) return contents;
    contents.reserve(entries->size());
    for (const auto& entry : *entries) {
        if (auto content = QZDataOperationContent::dataWithJSONObject(entry))
            contents.push_back(std::move(content));
    }
    return contents;
}

std::shared_ptr<QZDataFastOperation> QZDataFastOperation::dataWithJSONObject(const Value& object) {
    if (!object.isDictionary()) return nullptr;
    auto row = std::make_shared<QZDataFastOperation>();
    row->model_ = object.getString(kModelKey);
    row->did_ = object.getString(kDidKey);
    row->deviceImage_ = object.getString(kDeviceImageKey);
    if (const Value* selected = object.find(kIsSelectedKey)) row->isSelected_ = truthValue(*selected);
    row->contents_ = parseContents(object.find(kContentsKey));
    return row;
}

std::shared_ptr<QZDataFastOperation> QZDataFastOperation::dictWithJSONObject(const Value& object) {
    if (!object.isDictionary()) return nullptr;
    auto row = std::make_shared<QZDataFastOperation>();
    row->model_ = object.getString(kModelKey);
    row->deviceImage_ = object.getString(kDeviceImageKey);
    row->contents_ = parseContents(object.find(kContentsKey));
    return row;
}

Value QZDataFastOperation::jsonObject() const {
    Value json = Value::dictionary();
    if (model_) json.set(kModelKey, *model_);
    if (did_) json.set(kDidKey, *did_);
    if (deviceImage_) json.set(kDeviceImageKey, *deviceImage_);
    if (isSelected_) json.set(kIsSelectedKey, platform::Value(true));
    if (contents_) json.set(kContentsKey, jsonObjectFromDataList(*contents_));
    return json;
}

std::optional<std::string> QZDataFastOperation::sharedFolderPath() {
    std::string group = KNPassport::widgetGroupIdentifier();
    auto folder = platform::Environment::groupContainerDirectory(group);
    if (!folder) {
        platform::log::warning(kLogTag, "the shared container of group " + group + " is not available");
        return std::nullopt;
    }
    return *folder;
}

std::shared_ptr<const platform::Image> QZDataFastOperation::imageInSharedFolder(
    std::string_view imageName) const {
    // Both names come from the cloud: each must be one plain path component.
    if (!model_ || !platform::files::checkFileName(*model_)) return nullptr;
    if (!platform::files::checkFileName(imageName)) return nullptr;
    auto folder = sharedFolderPath();
    if (!folder) return nullptr;
    return platform::Image::withContentsOfFile(*folder + "/" + *model_ + "/" + std::string(imageName));
}
