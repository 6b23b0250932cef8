#pragma once

#include <memory>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform {
struct HttpResponse;
}

class KNPassportRequest;

// The outcome of one account request; every method is optional. All but
// requestLoading arrive on the request's connection queue.
class KNPassportRequestDelegate {
public:
    virtual ~KNPassportRequestDelegate() = default;

    // The request is about to connect (on the thread that connects it).
    virtual void requestLoading(const std::shared_ptr<KNPassportRequest>& request) {}
    virtual void requestDidReceiveResponse(const std::shared_ptr<KNPassportRequest>& request,
                                           const platform::HttpResponse& response) {}
    // The request may be null when no request was made (token expiry).
    virtual void requestDidFailWithError(const std::shared_ptr<KNPassportRequest>& request,
                                         const platform::Error& error) {}
    // The parsed reply: a dictionary, a text, or raw data.
    virtual void requestDidLoad(const std::shared_ptr<KNPassportRequest>& request,
                                const platform::Value& reply) {}
    virtual void requestDidLoadRawResponse(const std::shared_ptr<KNPassportRequest>& request,
                                           const platform::Bytes& data) {}
};
