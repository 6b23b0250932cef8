// The third API: a job started on the signed IoT-cloud road, then its result
// polled with a backoff on the main run loop's timers.
#include <cmath>

#include "cloud/QZNetworkEngine.h"
#include "cloud/QZThirdAPIMessages.h"
#include "platform/RunLoop.h"
#include "platform/UrlError.h"

using platform::Error;
using platform::Value;

namespace {

// A reply with a non-zero code: its message names the domain.
Error codeError(const QZBaseResponse& response) {
    // An absent or empty message falls back to kThirdAPIErrorDomain, so the error carries a usable
    // domain either way.
    const auto& message = response.message();
    return Error(message && !message->empty() ? *message : std::string(QZNetworkEngine::kThirdAPIErrorDomain),
                 response.code());
}

}  // namespace

// Doubles the wait from a base and caps it at the server's interval, with realTime counted from 1.
// An interval of 4 gives 0.5, 1, 2, 4 and then stays at 4; one of 20 gives 20 from the first wait,
// and one of 0.3 is capped to 0.3.
float QZNetworkEngine::thirdAPIDelay(float interval, std::int64_t realTime) {
    const float base = interval / 10.0f > 0.5f ? interval : 0.5f;
    float delay = static_cast<float>(static_cast<double>(base) * std::pow(2.0, static_cast<double>(realTime - 1)));
    if (delay > interval) delay = interval;
    return delay;
}

// Sends the first request through sendRequest, checks its reply and hands over to
// retryThirdAPIResult with both counters at 1. The reply handler holds the engine weakly, so if
// the engine is gone by then the exchange ends as cancelled.
void QZNetworkEngine::sendThirdPartyAsyncRequestParams(const Value& params, const std::string& appId,
                                                       const std::vector<std::string>& dids, ThirdAPISuccess success,
                                                       Failure failure) {
    auto request = std::make_shared<QZThirdAPIFirstRequest>();
    request->appId = appId;
    request->dids = dids;
    if (!params.isNull()) request->p = params;
    std::weak_ptr<QZNetworkEngine> weak = weak_from_this();
    (void)sendRequest(
        request,
        [weak, success, failure](const QZSafeDictionary& reply) {
            auto first = QZThirdAPIFirstResponse::responseWithJSONObject(reply);
            if (first->code() != 0) {
                if (failure) failure(codeError(*first));
                return;
            }
            // The negated test refuses a NaN interval along with zero and negative ones, none of
            // which could give a sensible wait.
            if (!(first->interval > 0)) {
                if (failure) failure(Error(kServerIntervalIllegalDomain, kServerIntervalIllegalCode));
                return;
            }
            auto engine = weak.lock();
            if (!engine) {
                if (failure) failure(platform::UrlError::make(platform::UrlError::kCancelled, "cancelled", ""));
                return;
            }
            engine->retryThirdAPIResult(first, 1, 1, first->maxRetry, success, failure);
        },
        failure);
}

// time is the counter sent to the cloud and held against max, while realTime counts the polls made
// and drives the delay. With interval 4 and max 3 the polls carry time 1, 1, 1, 2, 3, so five go
// out before the failure is passed on. max is looked at only after a failed poll, so one goes out
// even when it is 0.
void QZNetworkEngine::retryThirdAPIResult(const std::shared_ptr<QZThirdAPIFirstResponse>& first, std::int64_t time,
                                          std::int64_t realTime, std::int64_t max, ThirdAPISuccess success,
                                          Failure failure) {
    if (!first) return;
    const float delay = thirdAPIDelay(first->interval, realTime);
    // The wait in whole nanoseconds.
    const double seconds = std::trunc(static_cast<double>(delay) * 1e9) / 1e9;
    std::weak_ptr<QZNetworkEngine> weak = weak_from_this();
    platform::RunLoop::main()->addTimer(seconds, false, [weak, first, time, realTime, max, delay, success,
                                                         failure](platform::Timer&) {
        auto engine = weak.lock();
        if (!engine) {
            // The engine went with its context: the exchange still ends once.
            if (failure) failure(platform::UrlError::make(platform::UrlError::kCancelled, "cancelled", ""));
            return;
        }
        auto request = std::make_shared<QZThirdAPIResultRequest>();
        request->sid = first->sid;
        request->retryTime = time;
        (void)engine->sendRequest(
            request,
            [success, failure](const QZSafeDictionary& reply) {
                auto result = QZThirdAPIResultResponse::responseWithJSONObject(reply);
                if (result->code() == 0) {
                    if (success) success(result);
                } else if (failure) {
                    failure(codeError(*result));
                }
            },
            [weak, first, time, realTime, max, delay, success, failure](const Error& error) {
                // sendRequest reports a negative reply code under kRemoteErrorDomain, and only
                // that domain with the not-ready code keeps the polling alive. Another failure,
                // such as a lost connection, ends it at once.
                const bool notReady = error.domain() == kRemoteErrorDomain && error.code() == kThirdAPIResultNotReadyCode;
                auto engine = weak.lock();
                if (!notReady || time >= max || !engine) {
                    if (failure) failure(error);
                    return;
                }
                // The counter the cloud sees stays put during the short early waits.
                const std::int64_t step = (delay < first->interval / 2 && realTime < 4) ? 0 : 1;
                engine->retryThirdAPIResult(first, time + step, realTime + 1, max, success, failure);
            });
    });
}
