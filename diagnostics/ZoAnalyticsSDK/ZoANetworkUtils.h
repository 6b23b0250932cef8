#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace platform {
class BlockingHttpClient;
class DispatchQueue;
}
#include "platform/Value.h"

// What one post or get gave: the HTTP client's error, or the reply body as
// text, or (rarely) neither.
struct ZoANetworkReply {
    std::optional<platform::Error> error;
    std::optional<std::string> text;
};

// The analytics kit's one client of its server: posts a form, waits for the
// reply on the calling thread, posts again after a connection failure or a
// time-out, and reduces the outcome to a result code and the reply's data.
class ZoANetworkUtils {
  public:
    // Result codes of doPerformRequest().
    static constexpr std::int32_t kResultOK = 0;
    static constexpr std::int32_t kResultUnreachable =
        -1;  // three posts failed to connect or timed out
    static constexpr std::int32_t kResultNoRoute = -2;   // no internet route; nothing sent
    static constexpr std::int32_t kResultFailed = -3;    // any other failure
    static constexpr std::int32_t kResultRefused = -5;   // bad form, or a reply that is not "ok"
    static constexpr std::int32_t kResultBadReply = -6;  // the reply is not a non-empty JSON object

    static constexpr int kTries = 3;
    static constexpr double kDefaultTimeout = 10.0;

    static constexpr const char* kStatPath = "/zostats";
    static constexpr const char* kNetRequestPath = "/realtime_network";
    static constexpr const char* kCrashPath = "/zocrash";
    static constexpr const char* kAppKeyField = "app_key";

    // One of sendStatMessage, sendNetRequestMessage and sendCrashReport.
    using SendOperation = ZoANetworkReply (ZoANetworkUtils::*)(const platform::Value& form);

    // The shared transport of the process, created once.
    static std::shared_ptr<ZoANetworkUtils> sharedNetworkSingleton();
    // The kit's one thread for work that waits on the network (the uploads,
    // the host look-ups of captured requests): each such queue keeps a label
    // of its own and runs its work on this queue, in turn with the others'.
    // Made on first use, never destroyed.
    static const std::shared_ptr<platform::DispatchQueue>& blockingWorkQueue();
    static constexpr const char* kBlockingWorkQueueLabel = "com.ombrik.zostat.network";

    // A transport whose base URL comes from the settings on first use.
    ZoANetworkUtils();
    // A transport with a fixed base URL (no trailing slash) and request
    // time-out in seconds.
    ZoANetworkUtils(std::string urlPrefix, double timeoutSeconds);
    ~ZoANetworkUtils();

    // Posts `form` with `send` and answers a result code; the output
    // dictionary receives the reply's "data" on success, or the whole reply
    // when the server refused the form.
    std::int32_t doPerformRequest(SendOperation send, const platform::Value& form,
                                  platform::Value& output);

    // "/zostats", "/realtime_network" and "/zocrash".
    ZoANetworkReply sendStatMessage(const platform::Value& form);
    ZoANetworkReply sendNetRequestMessage(const platform::Value& form);
    ZoANetworkReply sendCrashReport(const platform::Value& form);

    // The base URL followed directly by `path`.
    ZoANetworkReply requestPOSTWithSuffixURL(const std::string& path, const platform::Value& form);
    // One URL-encoded form post, run to its end on this thread.
    ZoANetworkReply requestPOSTWithURL(const std::string& url, const platform::Value& form);
    ZoANetworkReply requestGETWithURL(const std::string& url);

    // Appends "?key=value" for the first entry and "&key=value" for each
    // further one; with `encode` each value is percent-escaped first.
    static void appendURLParam(std::string& url, const platform::Value& params, bool encode);

    // The server's base URL: "https://" and the analytics host of the
    // settings, kept once made.
    std::string getURLPerfix();

    // The server's reply text: kResultOK for {"status":"ok"} (its "data"
    // members copied to `output`), kResultRefused for another object (its
    // members copied), kResultBadReply for anything else.
    static std::int32_t interpretReply(std::string_view text, platform::Value& output);

    // The JSON value that the bytes hold, or a null value.
    static platform::Value jsonDictionary(std::string_view bytes);

    double timeoutSeconds() const { return timeoutSeconds_; }

  private:
    // Writes the console lines of a statistics or request-list post; the
    // application key never reaches them.
    static void logPost(const char* operation, const platform::Value& form,
                        const ZoANetworkReply& reply);

    // The HTTP client of this transport (made on first use; it keeps its
    // connections open between posts and may be used from several threads).
    platform::BlockingHttpClient& client();

    std::mutex mutex_;
    std::unique_ptr<platform::BlockingHttpClient> client_;
    std::string strURLPrefix_;
    double timeoutSeconds_ = kDefaultTimeout;
};
