#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/HttpMessage.h"
#include "platform/UrlProtocol.h"

class ZoStatSDKController;

// Times one HTTP(S) request of the host's URL loading, taken over from the
// platform's HTTP clients while request capture is on, and reports it to the
// controller when the load stops. The request goes out unchanged but for the
// empty marker header, which keeps the capture from taking it over twice.
class ZoAURLIntercept : public platform::UrlProtocolLoad {
public:
    static constexpr const char* kMarkerHeader = "ZOA_URL_HEADER";

    // What the capture registers with the loading system: makes one
    // intercept per request and reports to `controller`.
    class Protocol : public platform::UrlProtocol {
    public:
        explicit Protocol(std::weak_ptr<ZoStatSDKController> controller) : controller_(std::move(controller)) {}
        bool canInitWithRequest(const platform::HttpRequest& request) const override {
            return ZoAURLIntercept::canInitWithRequest(request);
        }
        std::shared_ptr<platform::UrlProtocolLoad> startLoading(platform::HttpRequest& request,
                                                                const platform::HttpRequest& originalRequest) override;

    private:
        std::weak_ptr<ZoStatSDKController> controller_;
    };

    // An "http" or "https" URL (in any case) whose request has no marker.
    static bool canInitWithRequest(const platform::HttpRequest& request);
    static const platform::HttpRequest& canonicalRequestForRequest(const platform::HttpRequest& request) {
        return request;
    }
    // The URL as recorded: scheme, host, port and path; no user, password,
    // query or fragment, which may carry secrets.
    static std::string recordedUrl(const std::string& url);

    ZoAURLIntercept(platform::HttpRequest request, std::weak_ptr<ZoStatSDKController> controller);

    // Notes the start and marks the request that goes out, unless it goes to
    // another host than the caller's request (a redirect): the marker is
    // only ever sent to the host the caller addressed.
    void startLoading(platform::HttpRequest& request, const platform::HttpRequest& originalRequest);
    void willSendRequest(platform::HttpRequest& next, const platform::HttpResponse& redirectResponse) override;
    void didReceiveResponse(const platform::HttpResponse& response) override;
    void stopLoading() override;

    double nStart() const;
    void setNStart(double v);
    double nEnd() const;
    void setNEnd(double v);
    std::int64_t nStateCode() const;
    void setNStateCode(std::int64_t v);
    const platform::HttpRequest& request() const { return request_; }

private:
    const platform::HttpRequest request_;
    const std::weak_ptr<ZoStatSDKController> controller_;
    mutable std::mutex mutex_;
    double nStart_ = 0;
    double nEnd_ = 0;
    std::int64_t nStateCode_ = 0;
    bool stopped_ = false;
};
