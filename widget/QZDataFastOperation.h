#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/QZDataBase.h"
#include "platform/Image.h"
#include "platform/Value.h"

// One command of a fast-operation row: its name, the base name of its icon,
// the device RPC method and its parameters as one comma-separated text.
//
// The fields keep the JSON values exactly as the reply carries them, whatever
// their type (null when absent); the row checks what it needs before it
// sends a command. Texts, what the fields nearly always are, are kept
// together in one block; a value of another kind is kept aside.
class QZDataOperationContent : public QZDataBase {
public:
    static constexpr const char* kNameKey = "name";
    static constexpr const char* kIconUrlKey = "iconurl";
    static constexpr const char* kMethodKey = "method";
    static constexpr const char* kParamsKey = "params";
    static constexpr const char* kLocalizableNameKey = "localizablename";

    // A new command when `object` is a dictionary, else none.
    static std::shared_ptr<QZDataOperationContent> dataWithJSONObject(const platform::Value& object);

    // A dictionary of the fields that are present, under their JSON keys.
    platform::Value jsonObject() const override;

    enum class Field : std::uint8_t { Name, IconUrl, Method, Params, LocalizableName };
    static constexpr std::size_t kFieldCount = 5;

    // Each field's value (a copy; null when absent).
    platform::Value field(Field f) const;
    void setField(Field f, platform::Value v);
    // A field's text without a copy, valid until the field's next change;
    // none when the field is not a text.
    std::optional<std::string_view> text(Field f) const;

    platform::Value name() const { return field(Field::Name); }
    void setName(platform::Value v) { setField(Field::Name, std::move(v)); }
    platform::Value iconurl() const { return field(Field::IconUrl); }
    void setIconurl(platform::Value v) { setField(Field::IconUrl, std::move(v)); }
    platform::Value method() const { return field(Field::Method); }
    void setMethod(platform::Value v) { setField(Field::Method, std::move(v)); }
    platform::Value params() const { return field(Field::Params); }
    void setParams(platform::Value v) { setField(Field::Params, std::move(v)); }
    platform::Value localizablename() const { return field(Field::LocalizableName); }
    void setLocalizablename(platform::Value v) { setField(Field::LocalizableName, std::move(v)); }

private:
    // Sets every field at once from the values given (null for absent ones).
    void assign(const std::array<const platform::Value*, kFieldCount>& values);

    // The fields that are texts, one after another: field i runs from
    // ends_[i - 1] (0 for the first) to ends_[i]; bit i of textFields_ says
    // whether field i is a text. A field of another kind is in others_.
    std::string texts_;
    std::array<std::uint32_t, kFieldCount> ends_{};
    std::uint8_t textFields_ = 0;
    std::unique_ptr<std::array<platform::Value, kFieldCount>> others_;
};

// One row of the widget: a device (did, model, picture) and its commands in
// the order of the user's configuration. `isOnline` is not part of the JSON;
// the view controller sets it from the device list before each display.
class QZDataFastOperation : public QZDataBase {
public:
    static constexpr const char* kDidKey = "did";
    static constexpr const char* kModelKey = "model";
    static constexpr const char* kDeviceImageKey = "deviceImage";
    static constexpr const char* kIsSelectedKey = "isSelected";
    static constexpr const char* kContentsKey = "contents";

    using Contents = std::vector<std::shared_ptr<QZDataOperationContent>>;

    // A new row when `object` is a dictionary, else none. did, model and
    // deviceImage are read as texts (another type counts as absent);
    // isSelected as a truth value; contents always becomes a list, holding
    // the commands of the entries that are dictionaries.
    static std::shared_ptr<QZDataFastOperation> dataWithJSONObject(const platform::Value& object);
    // A second reading that takes only model, deviceImage and contents.
    static std::shared_ptr<QZDataFastOperation> dictWithJSONObject(const platform::Value& object);

    // "model", "did", "deviceImage" when present, "isSelected" only when set,
    // "contents" whenever the list exists.
    platform::Value jsonObject() const override;

    // The picture `imageName` in the model's folder of the group's shared
    // container; none when the file is missing or unreadable, and when the
    // model or the name is not a plain file name (empty, "/", "..", NUL), so
    // that a name from the cloud never leaves that folder.
    std::shared_ptr<const platform::Image> imageInSharedFolder(std::string_view imageName) const;
    // The shared container of the application group; none when it can't be
    // made.
    static std::optional<std::string> sharedFolderPath();

    // The platform's truth value of a JSON value: a number is true when not
    // zero; a text when, after leading blanks, an optional sign and leading
    // zeros, it begins with Y or T (either case) or a digit 1 to 9.
    static bool truthValue(const platform::Value& value);

    bool isSelected() const { return isSelected_; }
    void setIsSelected(bool v) { isSelected_ = v; }
    bool isOnline() const { return isOnline_; }
    void setIsOnline(bool v) { isOnline_ = v; }
    const std::optional<std::string>& did() const { return did_; }
    void setDid(std::optional<std::string> v) { did_ = std::move(v); }
    const std::optional<std::string>& model() const { return model_; }
    void setModel(std::optional<std::string> v) { model_ = std::move(v); }
    const std::optional<std::string>& deviceImage() const { return deviceImage_; }
    void setDeviceImage(std::optional<std::string> v) { deviceImage_ = std::move(v); }
    const std::optional<Contents>& contents() const { return contents_; }
    void setContents(std::optional<Contents> v) { contents_ = std::move(v); }

private:
    static Contents parseContents(const platform::Value* value);

    bool isSelected_ = false;
    bool isOnline_ = false;
    std::optional<std::string> did_;
    std::optional<std::string> model_;
    std::optional<std::string> deviceImage_;
    std::optional<Contents> contents_;
};
