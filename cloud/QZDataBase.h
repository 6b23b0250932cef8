#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

// The base of every data record (device, owner, extra info, scene, timer,
// share user, account basics, the widget's records): factories from JSON
// containers and the default JSON form.
//
// Class operations dispatch to the class they are called for: a record class
// hides `dataWithJSONObject` with its own static of the same name, and
// `dataListWithJSONObjectList<Record>` uses that one.
class QZDataBase : public std::enable_shared_from_this<QZDataBase> {
public:
    virtual ~QZDataBase() = default;

    // A new record of class T (no fields set) when `object` is a valid JSON
    // object (see isValidJSONObject), else nullptr.
    template <typename T = QZDataBase>
    static std::shared_ptr<T> dataWithJSONObject(const platform::Value& object) {
        if (!isValidJSONObject(object)) return nullptr;
        return std::make_shared<T>();
    }

    // None when `list` is not a list; else T::dataWithJSONObject of every
    // element, in order, leaving out the elements that give none.
    template <typename T = QZDataBase>
    static std::optional<std::vector<std::shared_ptr<T>>> dataListWithJSONObjectList(
        const platform::Value& list) {
        const auto* elements = list.asList();
        if (!elements) return std::nullopt;
        std::vector<std::shared_ptr<T>> out;
        out.reserve(elements->size());
        for (const auto& e : *elements) {
            if (auto record = T::dataWithJSONObject(e)) out.push_back(std::move(record));
        }
        return out;
    }

    // The record's JSON form: an empty dictionary here. A null value means the
    // record has no JSON form.
    virtual platform::Value jsonObject() const;

    // jsonObject of every record that gives one, in order.
    template <typename T>
    static platform::Value jsonObjectFromDataList(const std::vector<std::shared_ptr<T>>& list) {
        platform::List out;
        out.reserve(list.size());
        for (const auto& record : list) {
            if (!record) continue;
            auto json = static_cast<const QZDataBase&>(*record).jsonObject();
            if (!json.isNull()) out.push_back(std::move(json));
        }
        return platform::Value(std::move(out));
    }

    // YES only for the text "yes" (exact case).
    static bool boolValueForString(const platform::Value& value);
    static std::string stringForBoolValue(bool flag);

    // The JSON writer's rule: a dictionary or a list at the top; inside only
    // dictionaries, lists, texts, finite numbers, booleans and null.
    static bool isValidJSONObject(const platform::Value& object);
};

// The array category of the records.
namespace QZData {

// jsonObject of every record that gives one, in order.
template <typename T>
platform::Value qz_jsonObjects(const std::vector<std::shared_ptr<T>>& list) {
    return QZDataBase::jsonObjectFromDataList(list);
}

}  // namespace QZData
