#pragma once

#include <optional>
#include <string>

#include "cloud/QZBaseRequest.h"

// The account's display profile: "/home/profile" with {"id": user id}.
class QZGetUserProfileRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/home/profile";
    static constexpr const char* kIdKey = "id";

    std::optional<std::string> api() const override { return std::string(kApi); }
    // {"id": userId}, or an empty dictionary without a user id.
    platform::Value jsonObject() const override;
    ResponseFactory responseClass() const override;

    const std::optional<std::string>& userId() const { return userId_; }
    void setUserId(std::optional<std::string> userId) { userId_ = std::move(userId); }

private:
    std::optional<std::string> userId_;
};
