#pragma once

#include <memory>

#include "platform/Error.h"
#include "platform/HttpMessage.h"

namespace platform {

// One request taken over by a registered URL protocol: told what happens to
// it while both HTTP clients run it, hop by hop.
class UrlProtocolLoad {
public:
    virtual ~UrlProtocolLoad() = default;
    // A redirect: `next` is the request of the next hop, which becomes a new
    // load of its own; the protocol may take its marks off it.
    virtual void willSendRequest(HttpRequest& next, const HttpResponse& redirectResponse) {}
    virtual void didReceiveResponse(const HttpResponse& response) {}
    virtual void didFinishLoading() {}
    virtual void didFailWithError(const Error& error) {}
    // Always called once, last: after finishing, failing, a redirect, or when
    // the request is cancelled.
    virtual void stopLoading() {}
};

// A class that may take over the requests of the platform's HTTP clients,
// like a URL-protocol class of the loading system: asked for every hop.
class UrlProtocol {
public:
    virtual ~UrlProtocol() = default;
    // Asked on the client's thread for each request about to be sent.
    virtual bool canInitWithRequest(const HttpRequest& request) const = 0;
    // Takes the request over; it may mark `request`, which is what is sent.
    // `originalRequest` is the one the caller made (the first hop's).
    virtual std::shared_ptr<UrlProtocolLoad> startLoading(HttpRequest& request,
                                                          const HttpRequest& originalRequest) = 0;

    // Registered classes are asked newest first; the first that can, takes
    // the request. Safe from any thread.
    static void registerClass(const std::shared_ptr<UrlProtocol>& protocol);
    static void unregisterClass(const std::shared_ptr<UrlProtocol>& protocol);
    // The load of the first registered class that takes the request, or none.
    static std::shared_ptr<UrlProtocolLoad> startLoadingWithRegisteredClasses(HttpRequest& request,
                                                                             const HttpRequest& originalRequest);
};

}  // namespace platform
