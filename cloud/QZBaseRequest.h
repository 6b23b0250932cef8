#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/QZSafeDictionary.h"
#include "platform/Error.h"
#include "platform/JsonListTap.h"
#include "platform/Value.h"

class QZBaseResponse;

// The base of every IoT-cloud request: the API path below the base URL, the
// parameters as a JSON object, the send time, and the envelope that the
// network engine hands to the request serializer.
class QZBaseRequest : public std::enable_shared_from_this<QZBaseRequest> {
public:
    // The envelope's one key, holding the JSON text of the parameters.
    static constexpr const char* kDataKey = "data";
    // The key under which every top-level parameter dictionary carries the
    // application's access key.
    static constexpr const char* kAccessKeyKey = "accessKey";
    // The access key: a setting of the main bundle ("IOS" and 16 lower-case
    // hexadecimal digits), with this default.
    static constexpr const char* kAccessKeySetting = "OmbrikAccessKey";
    static constexpr const char* kDefaultAccessKey = "IOS9d3b1e08f7215a64";

    // The factory of a request's reply class.
    using ResponseFactory = std::function<std::shared_ptr<QZBaseResponse>(const QZSafeDictionary&)>;

    virtual ~QZBaseRequest() = default;

    // The API path (for example "/home/profile"); none here, each request
    // class answers its own.
    virtual std::optional<std::string> api() const { return std::nullopt; }
    // The parameters: a dictionary or, for a few requests, a list of
    // dictionaries; null (none) here.
    virtual platform::Value jsonObject() const { return {}; }
    // Whether a plain send of the request needs a current account: a true
    // boolean number says so; none here.
    virtual platform::Value isNeedLogin() const { return {}; }
    // The reply class of the request: QZBaseResponse here.
    virtual ResponseFactory responseClass() const;
    // The first parameter the cloud always needs that the request lacks;
    // none here. The engine refuses such a request before sending it.
    virtual std::optional<std::string> missingParameter() const { return std::nullopt; }
    // A reader of a long list in the reply, for a request whose records are
    // made from its elements: the reply is then read with the list's
    // elements handed to the tap one by one, that list left empty in it.
    // None here.
    virtual std::optional<platform::JsonListTap> replyListTap() const { return std::nullopt; }

    // The refusal of a request that can't go out as it is, before anything
    // is sent: domain kRefusedDomain, the code below, and {"parameter": name,
    // "api": path} as user info.
    static constexpr const char* kRefusedDomain = "QZRequestRefused";
    static constexpr const char* kRefusedParameterKey = "parameter";
    static constexpr const char* kRefusedApiKey = "api";
    // A parameter the cloud always needs is missing.
    static constexpr std::int64_t kRefusedMissingParameter = -1;
    // The parameters make no envelope (no dictionary or list, or no JSON).
    static constexpr std::int64_t kRefusedNoParameters = -2;
    platform::Error refusal(std::int64_t code, const std::optional<std::string>& parameter = std::nullopt) const;

    // The envelope {"data": compact JSON text of jsonObject}, where the
    // top-level dictionary, or each dictionary directly inside a top-level
    // list, carries "accessKey" (list elements that are not dictionaries are
    // left out). None when jsonObject is neither, or cannot be written.
    std::optional<platform::Dictionary> params() const;

    // The send time in seconds since 1970; 0 until the engine sends it.
    double requestTime() const { return requestTime_.load(); }
    void setRequestTime(double t) { requestTime_.store(t); }

    // The application's access key in force.
    static std::string accessKey();

private:
    std::atomic<double> requestTime_{0};
};
