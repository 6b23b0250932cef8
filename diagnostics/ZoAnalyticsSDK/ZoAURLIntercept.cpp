/*
 * Times HTTP and HTTPS loads and hands each result to the controller. canInitWithRequest picks the
 * requests, the protocol creates an intercept for each, the response supplies the status, and
 * stopLoading queues the report. The mutex guards the times, the status and the stopped flag; the
 * request and the controller pointer are const and are read without it.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoAURLIntercept.h"

#include "diagnostics/ZoAnalyticsSDK/ZoANetworkUtils.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDKController.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Text.h"
#include "platform/Url.h"

namespace {

// Text without a colon gives an empty scheme, which canInitWithRequest turns down.
std::string schemeOf(const std::string& url) {
    auto colon = url.find(':');
    return colon == std::string::npos ? std::string() : platform::asciiLower(url.substr(0, colon));
}

// Reports run one after another, off the HTTP clients' threads: making a
// record looks the host up, which blocks, so it runs on the kit's thread for
// work that waits on the network.
const std::shared_ptr<platform::DispatchQueue>& reportQueue() {
    // The pointer is allocated once and never freed, so a load that stops while static objects are
    // being destroyed still finds its queue.
    static const auto& queue = *new std::shared_ptr<platform::DispatchQueue>(
        platform::DispatchQueue::serial("com.ombrik.zostat.netcapture", ZoANetworkUtils::blockingWorkQueue()));
    return queue;
}

}  // namespace

std::shared_ptr<platform::UrlProtocolLoad> ZoAURLIntercept::Protocol::startLoading(
    platform::HttpRequest& request, const platform::HttpRequest& originalRequest) {
    // The intercept copies the request before the marker is set, so its own copy does not carry
    // the marker added below.
    auto intercept = std::make_shared<ZoAURLIntercept>(request, controller_);
    intercept->startLoading(request, originalRequest);
    return intercept;
}

bool ZoAURLIntercept::canInitWithRequest(const platform::HttpRequest& request) {
    const std::string scheme = schemeOf(request.url);
    if (scheme != "http" && scheme != "https") return false;
    // The header's presence decides, not its value, since the marker is sent empty.
    return !request.headers.contains(kMarkerHeader);
}

std::string ZoAURLIntercept::recordedUrl(const std::string& url) {
    auto parsed = platform::Url::parse(url);
    if (!parsed) return std::string();
    std::string text = parsed->scheme() + "://" + parsed->host();
    // Only a port the parser reports is written: port 8443 with path /a and a query ends in
    // ":8443/a". An empty path becomes "/", so both spellings of a site's root are recorded alike.
    if (parsed->port()) text += ":" + std::to_string(*parsed->port());
    text += parsed->path().empty() ? "/" : parsed->path();
    return text;
}

ZoAURLIntercept::ZoAURLIntercept(platform::HttpRequest request, std::weak_ptr<ZoStatSDKController> controller)
    : request_(std::move(request)), controller_(std::move(controller)) {}

void ZoAURLIntercept::startLoading(platform::HttpRequest& request, const platform::HttpRequest& originalRequest) {
    setNStart(platform::now());
    auto url = platform::Url::parse(request.url);
    auto original = platform::Url::parse(originalRequest.url);
    // If either URL fails to parse, the hosts can't be compared and no marker is set.
    if (url && original && platform::equalsIgnoringCase(url->host(), original->host())) {
        request.headers.set(kMarkerHeader, "");
    }
}

void ZoAURLIntercept::willSendRequest(platform::HttpRequest& next, const platform::HttpResponse&) {
    // The next hop is a request of its own, taken over anew; the marker of
    // this one does not follow it.
    next.headers.remove(kMarkerHeader);
}

void ZoAURLIntercept::didReceiveResponse(const platform::HttpResponse& response) {
    setNStateCode(response.statusCode);
}

void ZoAURLIntercept::stopLoading() {
    double start = 0;
    double end = platform::now();
    std::int64_t status = 0;
    {
        std::lock_guard lock(mutex_);
        // The flag is tested and set under one lock, so a second stop, even from another thread,
        // reports nothing.
        if (stopped_) return;
        stopped_ = true;
        // Written directly because setNEnd would lock the same non-recursive mutex again and hang.
        nEnd_ = end;
        start = nStart_;
        status = nStateCode_;
    }
    std::string url = recordedUrl(request_.url);
    // The task captures values and not the intercept, which may be gone by the time it runs. The
    // weak pointer drops the report if the controller no longer exists. A load from 100.0 to
    // 100.25 reports a duration of 0.25 seconds, with status 0 if no response came.
    reportQueue()->async([controller = controller_, url, start, end, status] {
        if (auto c = controller.lock()) (void)c->setNetworkWithURL(url, start, end - start, status, std::string());
    });
}

double ZoAURLIntercept::nStart() const {
    std::lock_guard lock(mutex_);
    return nStart_;
}
void ZoAURLIntercept::setNStart(double v) {
    std::lock_guard lock(mutex_);
    nStart_ = v;
}
double ZoAURLIntercept::nEnd() const {
    std::lock_guard lock(mutex_);
    return nEnd_;
}
void ZoAURLIntercept::setNEnd(double v) {
    std::lock_guard lock(mutex_);
    nEnd_ = v;
}
std::int64_t ZoAURLIntercept::nStateCode() const {
    std::lock_guard lock(mutex_);
    return nStateCode_;
}
void ZoAURLIntercept::setNStateCode(std::int64_t v) {
    std::lock_guard lock(mutex_);
    nStateCode_ = v;
}
