#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloud/QZDataBase.h"
#include "platform/KeyedArchiver.h"

// The account's display basics from the profile reply; archivable by key.
class QZDataAccountBasic : public QZDataBase, public platform::KeyedCoding {
public:
    static constexpr const char* kArchiveClassName = "QZDataAccountBasic";
    // Reply keys.
    static constexpr const char* kUserIdKey = "userid";
    static constexpr const char* kNickNameKey = "nickname";
    static constexpr const char* kIconKey = "icon";

    // Always a new record (no JSON validity test); its fields are filled only
    // when `object` is a dictionary: userId from "userid" (a number as its
    // decimal text), nickName from "nickname", imageUrl from "icon", each
    // left empty when absent or not of its type.
    static std::shared_ptr<QZDataAccountBasic> dataWithJSONObject(const platform::Value& object);

    // Keyed coding: "userId", "nickName", "imageUrl", each when set.
    std::string archiveClassName() const override { return kArchiveClassName; }
    platform::Value encodeWithCoder() const override;
    static std::shared_ptr<QZDataAccountBasic> initWithCoder(const platform::Value& fields);

    const std::optional<std::string>& userId() const { return userId_; }
    void setUserId(std::optional<std::string> v) { userId_ = std::move(v); }
    const std::optional<std::string>& nickName() const { return nickName_; }
    void setNickName(std::optional<std::string> v) { nickName_ = std::move(v); }
    const std::optional<std::string>& imageUrl() const { return imageUrl_; }
    void setImageUrl(std::optional<std::string> v) { imageUrl_ = std::move(v); }

private:
    std::optional<std::string> userId_;
    std::optional<std::string> nickName_;
    std::optional<std::string> imageUrl_;
};
