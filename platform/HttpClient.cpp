#include "platform/HttpClient.h"

#include <cstdlib>
#include <curl/curl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"
#include "platform/CurlExchange.h"
#include "platform/Process.h"
#include "platform/Thread.h"
#include "platform/UrlError.h"

namespace platform {

namespace {

// How often the I/O thread looks at the clock while transfers run; a manual
// clock moved forward is noticed within this time.
constexpr int kPollMilliseconds = 20;
constexpr int kIdlePollMilliseconds = 60'000;
constexpr long kMaxConnectionsPerHost = 8;
constexpr std::size_t kSpareHandles = 16;
// After a reply this large the allocator hands its free pages back.
constexpr std::size_t kLargeReplyBytes = 64 * 1024;

Error cancelledError(const std::string& url) { return UrlError::make(UrlError::kCancelled, "cancelled", url); }

std::atomic<std::size_t>& processRunning() {
    static std::atomic<std::size_t> count{0};
    return count;
}

// One transfer of the process's count, held until its outcome has reached
// the caller: the transfer ends on the I/O thread, but the caller has heard
// back only once its callback has run on its queue (the reply is decoded in
// between). Let go with the last copy of the work that delivers it.
struct Undelivered {
    Undelivered() = default;
    Undelivered(const Undelivered&) = delete;
    Undelivered& operator=(const Undelivered&) = delete;
    ~Undelivered() { --processRunning(); }
};

// Set once a large reply has been handled: the pages its text and tree took
// stay with the allocator, between the blocks made since, unless given back.
std::atomic<bool>& freePagesDue() {
    static std::atomic<bool> due{false};
    return due;
}

// Gives the allocator's free pages back, when due, in a block of its own
// behind the delivering one (the work a reply sets off comes first), and
// only once no transfer of the process is in flight or undelivered: pages
// given back while another reply is on its way are faulted in again for it.
// A later delivery asks again.
void releaseFreePagesWhenIdle(const std::shared_ptr<DispatchQueue>& queue) {
    if (!freePagesDue().load()) return;
    queue->async([] {
        if (processRunning().load() > 0) return;
        if (freePagesDue().exchange(false)) process::releaseFreeMemory();
    });
}

}  // namespace

// What the I/O thread needs to run one task.
struct HttpTask::Transfer {
    std::unique_ptr<CurlExchange> exchange;
    CURL* easy = nullptr;
    double deadline = std::numeric_limits<double>::infinity();
    std::shared_ptr<HttpResponseSerializer> serializer;
    HttpClient::Success success;
    HttpClient::Failure failure;
    std::shared_ptr<DispatchQueue> queue;
    // The client that made it, and that client's count of running transfers.
    std::uint64_t owner = 0;
    std::shared_ptr<HttpClient::Tally> tally;
};

HttpTask::HttpTask(std::uint64_t identifier, HttpRequest request)
    : identifier_(identifier), request_(std::move(request)) {}

std::optional<HttpResponse> HttpTask::response() const {
    std::lock_guard lock(mutex_);
    return response_;
}

HttpTask::State HttpTask::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void HttpTask::cancel() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Running) return;
        state_ = State::Canceling;
        hook = cancelHook_;
    }
    if (hook) hook();
}

// The I/O thread and its libcurl multi handle, one for the whole process:
// every client hands its transfers to it, so a process runs one curl thread
// however many clients it makes, and connections to a host are kept alive
// across clients (libcurl reuses one only for a request of the same TLS
// set-up). Made on first use and never destroyed: work may reach it while
// the process exits.
struct HttpClient::Engine {
    CURLM* multi = nullptr;
    int wakeFd = -1;

    std::mutex mutex;
    std::condition_variable handled;
    std::vector<std::shared_ptr<HttpTask>> incoming;
    std::vector<std::shared_ptr<HttpTask>> cancelRequests;
    // Clients whose transfers are all to be cancelled, with the round that
    // handles them; a destroyed client waits for its round.
    std::vector<std::uint64_t> cancelOwners;
    std::uint64_t requestedRound = 0;
    std::uint64_t handledRound = 0;
    bool stopping = false;
    Thread thread;

    // Touched on the I/O thread only.
    std::unordered_map<CURL*, std::shared_ptr<HttpTask>> active;
    std::vector<CURL*> spare;

    static Engine& shared() {
        static Engine* engine = [] {
            auto* made = new Engine();
            made->thread.start("http.io", [made] { made->run(); });
            // The thread ends before the process does, so the TLS library's
            // per-thread state is released with it; work handed over later
            // is never started.
            std::atexit([] { engine->stop(); });
            return made;
        }();
        return *engine;
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        handled.notify_all();
        wake();
        if (!onIoThread()) thread.join();
    }

    Engine() {
        CurlExchange::globalInit();
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }

    // Ends the I/O thread's wait. An eventfd costs less than libcurl's own
    // wake-up (a socket pair: a send, and two reads on the other side);
    // without one (out of descriptors when the engine was made) libcurl's
    // serves.
    void wake() {
        if (wakeFd < 0) {
            curl_multi_wakeup(multi);
            return;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
    }

    // Waits for the transfers' sockets, a wake-up or the time-out.
    void wait(int milliseconds) {
        if (wakeFd < 0) {
            curl_multi_poll(multi, nullptr, 0, milliseconds, nullptr);
            return;
        }
        curl_waitfd woken{wakeFd, CURL_WAIT_POLLIN, 0};
        curl_multi_poll(multi, &woken, 1, milliseconds, nullptr);
        if (woken.revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(wakeFd, &count, sizeof count);
        }
    }

    bool onIoThread() const { return thread.isCurrent(); }

    void submit(const std::shared_ptr<HttpTask>& task) {
        ++task->transfer_->tally->running;
        ++processRunning();
        {
            std::lock_guard lock(mutex);
            incoming.push_back(task);
        }
        wake();
    }

    void cancel(const std::shared_ptr<HttpTask>& task) {
        {
            std::lock_guard lock(mutex);
            cancelRequests.push_back(task);
        }
        wake();
    }

    // Cancels every transfer of one client, those handed over until now
    // included; with `wait`, returns once they are cancelled (their failure
    // callbacks queued).
    void cancelOwner(std::uint64_t owner, bool wait) {
        std::unique_lock lock(mutex);
        cancelOwners.push_back(owner);
        const std::uint64_t round = ++requestedRound;
        wake();
        if (!wait || onIoThread()) return;
        handled.wait(lock, [&] { return handledRound >= round || stopping; });
    }

    CURL* takeEasy() {
        if (!spare.empty()) {
            CURL* easy = spare.back();
            spare.pop_back();
            return easy;
        }
        return curl_easy_init();
    }

    void returnEasy(CURL* easy) {
        if (!easy) return;
        if (spare.size() < kSpareHandles) {
            spare.push_back(easy);
        } else {
            curl_easy_cleanup(easy);
        }
    }

    void begin(const std::shared_ptr<HttpTask>& task) {
        auto& transfer = *task->transfer_;
        if (task->state() != HttpTask::State::Running) {
            finish(task, cancelledError(task->request_.url));
            return;
        }
        transfer.easy = takeEasy();
        if (auto status = transfer.exchange->setUp(transfer.easy); !status) {
            finish(task, status.error());
            return;
        }
        curl_multi_add_handle(multi, transfer.easy);
        active[transfer.easy] = task;
    }

    // Takes the task off the multi handle, if it is on it.
    void detach(const std::shared_ptr<HttpTask>& task) {
        CURL* easy = task->transfer_ ? task->transfer_->easy : nullptr;
        if (easy && active.erase(easy) > 0) curl_multi_remove_handle(multi, easy);
    }

    void finish(const std::shared_ptr<HttpTask>& task, std::optional<Error> error) {
        std::shared_ptr<HttpTask::Transfer> transfer = std::move(task->transfer_);
        if (!transfer) return;
        const bool answered = transfer->exchange->hasResponse() && !error;
        std::function<void()> cancelHook;
        {
            std::lock_guard lock(task->mutex_);
            task->state_ = HttpTask::State::Completed;
            if (answered) task->response_ = transfer->exchange->response();
            cancelHook = std::move(task->cancelHook_);
        }
        returnEasy(transfer->easy);
        transfer->easy = nullptr;
        --transfer->tally->running;
        auto undelivered = std::make_shared<Undelivered>();

        auto queue = transfer->queue;
        if (error) {
            auto failure = std::move(transfer->failure);
            queue->async([failure = std::move(failure), task, error = std::move(*error),
                          undelivered = std::move(undelivered), queue] {
                if (failure) failure(task, error);
                releaseFreePagesWhenIdle(queue);
            });
            return;
        }
        // The reply's bytes and head move along with the transfer (the task
        // keeps its own copy of the head); the exchange (and with it the
        // request's copy) is let go before the decode.
        auto body = std::move(transfer->exchange->body());
        HttpResponse response = std::move(transfer->exchange->takeableResponse());
        transfer->exchange.reset();
        const std::size_t bodySize = body.size();
        // The count's hold moves along, so that it ends with the delivering
        // block itself.
        auto decode = [transfer, task, body = std::move(body), response = std::move(response), bodySize,
                       undelivered = std::move(undelivered)]() mutable {
            auto decoded = transfer->serializer->responseObjectTakingData(response, std::move(body));
            Bytes().swap(body);
            auto success = std::move(transfer->success);
            auto failure = std::move(transfer->failure);
            const bool large = bodySize > kLargeReplyBytes;
            transfer->queue->async([task, decoded = std::move(decoded), success = std::move(success),
                                    failure = std::move(failure), large, undelivered = std::move(undelivered),
                                    queue = transfer->queue]() mutable {
                if (decoded.ok()) {
                    // The callback's own object (see Success): not const, and
                    // read by nothing after it.
                    if (success) success(task, decoded.value());
                } else if (failure) {
                    failure(task, decoded.error());
                }
                if (large) {
                    decoded = Value();
                    freePagesDue().store(true);
                }
                releaseFreePagesWhenIdle(queue);
            });
        };
        // Replies are decoded here, on the I/O thread, large ones included:
        // that saves a thread hop per request, and a pool thread that a
        // widget's few large replies would keep alive for nothing.
        decode();
    }

    void done(CURL* easy, CURLcode result) {
        auto it = active.find(easy);
        if (it == active.end()) return;
        auto task = it->second;
        active.erase(it);
        curl_multi_remove_handle(multi, easy);
        auto& exchange = *task->transfer_->exchange;
        switch (exchange.complete(easy, result)) {
            case CurlExchange::Outcome::Redirected:
                if (auto status = exchange.setUp(easy); !status) {
                    finish(task, status.error());
                } else {
                    curl_multi_add_handle(multi, easy);
                    active[easy] = task;
                }
                return;
            case CurlExchange::Outcome::Failed:
                finish(task, exchange.error());
                return;
            case CurlExchange::Outcome::Finished:
                finish(task, std::nullopt);
                return;
        }
    }

    static bool ownedBy(const std::shared_ptr<HttpTask>& task, const std::vector<std::uint64_t>& owners) {
        return task->transfer_ &&
               std::find(owners.begin(), owners.end(), task->transfer_->owner) != owners.end();
    }

    void run() {
        // Swapped with the handed-over lists each round and emptied after, so
        // that neither side allocates anew for every request.
        std::vector<std::shared_ptr<HttpTask>> newTasks;
        std::vector<std::shared_ptr<HttpTask>> cancels;
        std::vector<std::uint64_t> owners;
        while (true) {
            std::uint64_t round = 0;
            {
                std::lock_guard lock(mutex);
                newTasks.swap(incoming);
                cancels.swap(cancelRequests);
                owners.swap(cancelOwners);
                round = requestedRound;
                if (stopping) return;
            }
            if (!owners.empty()) {
                std::vector<std::shared_ptr<HttpTask>> cancelled;
                for (auto& [easy, task] : active) {
                    if (ownedBy(task, owners)) cancelled.push_back(task);
                }
                for (auto& task : cancelled) {
                    detach(task);
                    finish(task, cancelledError(task->request_.url));
                }
            }
            for (auto& task : newTasks) {
                if (ownedBy(task, owners)) {
                    finish(task, cancelledError(task->request_.url));
                } else {
                    begin(task);
                }
            }
            for (auto& task : cancels) {
                if (!task->transfer_) continue;
                detach(task);
                finish(task, cancelledError(task->request_.url));
            }
            if (!owners.empty()) {
                std::lock_guard lock(mutex);
                handledRound = round;
                handled.notify_all();
            }
            newTasks.clear();
            cancels.clear();
            owners.clear();

            int stillRunning = 0;
            curl_multi_perform(multi, &stillRunning);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE) done(message->easy_handle, message->data.result);
            }

            if (!active.empty()) {
                double now = platform::now();
                std::vector<std::shared_ptr<HttpTask>> late;
                for (auto& [easy, task] : active) {
                    if (now >= task->transfer_->deadline) late.push_back(task);
                }
                for (auto& task : late) {
                    detach(task);
                    finish(task, UrlError::make(UrlError::kTimedOut, "The request timed out.",
                                                task->transfer_->exchange->currentRequest().url));
                }
            }
            wait(active.empty() ? kIdlePollMilliseconds : kPollMilliseconds);
        }
    }
};

std::shared_ptr<HttpClient> HttpClient::create() { return create(TlsSettings::shared(), CookieStore::shared()); }

std::shared_ptr<HttpClient> HttpClient::create(std::shared_ptr<TlsSettings> tls, std::shared_ptr<CookieStore> cookies) {
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(tls), std::move(cookies)));
}

HttpClient::HttpClient(std::shared_ptr<TlsSettings> tls, std::shared_ptr<CookieStore> cookies)
    : tls_(std::move(tls)),
      cookies_(std::move(cookies)),
      requestSerializer_(std::make_shared<HttpRequestSerializer>()),
      responseSerializer_(std::make_shared<JsonResponseSerializer>()),
      owner_(nextOwner()),
      tally_(std::make_shared<Tally>()) {
    // libcurl's global set-up runs on the thread that makes the first client
    // (the main thread, normally), not on whichever queue sends first: the
    // TLS library keeps per-thread state from it that a worker would leak.
    CurlExchange::globalInit();
}

HttpClient::~HttpClient() { Engine::shared().cancelOwner(owner_, true); }

std::shared_ptr<HttpRequestSerializer> HttpClient::requestSerializer() const {
    std::lock_guard lock(mutex_);
    return requestSerializer_;
}

void HttpClient::setRequestSerializer(std::shared_ptr<HttpRequestSerializer> serializer) {
    std::lock_guard lock(mutex_);
    requestSerializer_ = serializer ? std::move(serializer) : std::make_shared<HttpRequestSerializer>();
}

std::shared_ptr<HttpResponseSerializer> HttpClient::responseSerializer() const {
    std::lock_guard lock(mutex_);
    return responseSerializer_;
}

void HttpClient::setResponseSerializer(std::shared_ptr<HttpResponseSerializer> serializer) {
    std::lock_guard lock(mutex_);
    responseSerializer_ = serializer ? std::move(serializer) : std::make_shared<JsonResponseSerializer>();
}

std::shared_ptr<DispatchQueue> HttpClient::completionQueue() const {
    std::lock_guard lock(mutex_);
    return completionQueue_ ? completionQueue_ : DispatchQueue::main();
}

void HttpClient::setCompletionQueue(std::shared_ptr<DispatchQueue> queue) {
    std::lock_guard lock(mutex_);
    completionQueue_ = std::move(queue);
}

std::shared_ptr<HttpTask> HttpClient::GET(const std::string& url, const Value& parameters, Success success,
                                          Failure failure) {
    return request("GET", url, parameters, std::move(success), std::move(failure));
}

std::shared_ptr<HttpTask> HttpClient::POST(const std::string& url, const Value& parameters, Success success,
                                           Failure failure) {
    return request("POST", url, parameters, std::move(success), std::move(failure));
}

std::shared_ptr<HttpTask> HttpClient::request(const std::string& method, const std::string& url,
                                              const Value& parameters, Success success, Failure failure) {
    std::shared_ptr<HttpRequestSerializer> requestSerializer;
    std::shared_ptr<HttpResponseSerializer> responseSerializer;
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard lock(mutex_);
        requestSerializer = requestSerializer_;
        responseSerializer = responseSerializer_;
        queue = completionQueue_ ? completionQueue_ : DispatchQueue::main();
    }
    auto built = requestSerializer->requestWithMethod(method, url, parameters);
    if (!built) {
        queue->async([failure = std::move(failure), error = built.error()] {
            if (failure) failure(nullptr, error);
        });
        return nullptr;
    }
    return send(std::move(*built), std::move(success), std::move(failure), std::move(responseSerializer),
                std::move(queue));
}

std::shared_ptr<HttpTask> HttpClient::send(HttpRequest request, Success success, Failure failure,
                                           std::shared_ptr<HttpResponseSerializer> responseSerializer,
                                           std::shared_ptr<DispatchQueue> queue) {
    if (!responseSerializer) responseSerializer = this->responseSerializer();
    if (!queue) queue = completionQueue();
    double timeout = request.timeout;
    auto task = std::make_shared<HttpTask>(nextIdentifier_++, request);
    auto transfer = std::make_shared<HttpTask::Transfer>();
    transfer->exchange = std::make_unique<CurlExchange>(
        std::move(request), tls_ ? tls_->snapshot() : TlsSettings::Snapshot{}, cookies_,
        CurlExchange::Limits{maxResponseBytes_.load(), 10});
    if (timeout > 0) transfer->deadline = platform::now() + timeout;
    transfer->serializer = std::move(responseSerializer);
    transfer->success = std::move(success);
    transfer->failure = std::move(failure);
    transfer->queue = std::move(queue);
    transfer->owner = owner_;
    transfer->tally = tally_;
    task->transfer_ = std::move(transfer);
    std::weak_ptr<HttpTask> weakTask = task;
    task->cancelHook_ = [weakTask] {
        if (auto t = weakTask.lock()) Engine::shared().cancel(t);
    };
    Engine::shared().submit(task);
    return task;
}

void HttpClient::cancelAllTasks() { Engine::shared().cancelOwner(owner_, false); }

std::size_t HttpClient::runningTaskCount() const { return tally_->running.load(); }

std::uint64_t HttpClient::nextOwner() {
    static std::atomic<std::uint64_t> next{1};
    return next++;
}

std::size_t HttpClient::processRunningTaskCount() { return processRunning().load(); }

}  // namespace platform
