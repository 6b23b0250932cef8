#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform {
class BlockingHttpClient;
}

// What one request gave: the HTTP client's error, or the reply body as text,
// or (rarely) neither.
struct ZoPushNetworkReply {
    std::optional<platform::Error> error;
    std::optional<std::string> text;
};

// The push kit's HTTP base: one request at a time, blocking the calling
// thread, and the generic driver that checks the network, retries
// connection failures and time-outs, parses the JSON reply and condenses the
// outcome into a result code. Subclasses hold the endpoint tables: each
// endpoint operation is filed under its selector name and takes the form.
class ZoPushNetWorkBaseUtils {
  public:
    static constexpr std::int32_t kResultOK = 0;
    static constexpr std::int32_t kResultUnreachable = -1;  // three connection failures or time-outs
    static constexpr std::int32_t kResultNoNetwork = -2;    // network state 0; nothing sent
    static constexpr std::int32_t kResultFailed = -3;       // any other transport failure
    static constexpr std::int32_t kResultRefused = -5;      // bad form or endpoint, or no success mark
    static constexpr std::int32_t kResultBadReply = -6;     // not a non-empty JSON object
    static constexpr int kTries = 3;

    static constexpr const char* kAuthorizationHeader = "Authorization";
    static constexpr const char* kAuthorizationFormat = "key=";

    using Operation = std::function<ZoPushNetworkReply(const platform::Value& form)>;

    virtual ~ZoPushNetWorkBaseUtils();

    // Runs the endpoint operation filed under `selector` with the form and
    // answers a result code; the output receives the reply's data on
    // success, or every top-level entry when the service refused.
    [[nodiscard]] std::int32_t doPerformRequest(std::string_view selector, const platform::Value& form,
                                  platform::Value& output);
    // Whether the receiver has an endpoint operation of that name.
    bool respondsToSelector(std::string_view selector) const;

    ZoPushNetworkReply requestPOSTWithURL(const std::string& url, const std::optional<std::string>& secret,
                                          const platform::Value& form);
    ZoPushNetworkReply requestPOSTWithSuffixURL(const std::string& path, const platform::Value& form);
    ZoPushNetworkReply requestPOSTWithSuffixURL(const std::string& path, const std::optional<std::string>& secret,
                                                const platform::Value& form);
    ZoPushNetworkReply requestGETWithURL(const std::string& url);
    ZoPushNetworkReply requestGETWithURL(const std::string& url, const std::optional<std::string>& secret);
    ZoPushNetworkReply requestGETWithSuffixURL(const std::string& path, const std::optional<std::string>& secret);
    // Appends "?name=value" for the first entry and "&name=value" for each
    // further one; with `encode` each value is percent-encoded.
    static void appendURLParam(std::string& url, const platform::Value& params, bool encode);
    // "https://" and the production or sandbox host of the run mode seen at
    // the first call; kept for the life of the object.
    std::string getURLPerfix();
    // The JSON value of the bytes, or a null value.
    static platform::Value jsonDictionary(std::string_view bytes);

    // Each attempt's time-out in seconds (10 unless changed).
    double timeout() const;
    void setTimeout(double seconds);

  protected:
    ZoPushNetWorkBaseUtils();
    void addOperation(std::string selector, Operation operation);

  private:
    ZoPushNetworkReply perform(bool post, const std::string& url, const std::optional<std::string>& secret,
                               const platform::Value& form);

    mutable std::mutex mutex_;
    std::unique_ptr<platform::BlockingHttpClient> client_;
    std::string strURLPrefix_;
    std::map<std::string, Operation, std::less<>> operations_;
};
