#pragma once

#include <optional>
#include <string>

// What a login carries from one step to the next: the service id, the
// service's opaque query state of the login page, its signature of that state
// (sent and received as "_sign") and the service's callback URL.
class RYLoginRuntimeMetaData {
public:
    using Text = std::optional<std::string>;

    // The sid becomes "passport" when it is not a non-empty text; qs and sign
    // are cleared.
    void resetWithSid(const Text& sid, const Text& callback);
    // Sets all four, none included.
    void updateWithSid(Text sid, Text qs, Text sign, Text callback);

    const Text& sid() const { return sid_; }
    const Text& qs() const { return qs_; }
    const Text& sign() const { return sign_; }
    const Text& callback() const { return callback_; }
    void setSid(Text v) { sid_ = std::move(v); }
    void setQs(Text v) { qs_ = std::move(v); }
    void setSign(Text v) { sign_ = std::move(v); }
    void setCallback(Text v) { callback_ = std::move(v); }

    static constexpr const char* kPassportSid = "passport";

    friend bool operator==(const RYLoginRuntimeMetaData&, const RYLoginRuntimeMetaData&) = default;

private:
    Text sid_;
    Text qs_;
    Text sign_;
    Text callback_;
};
