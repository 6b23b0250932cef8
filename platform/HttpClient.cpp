#include "platform/HttpClient.h"

#include <cstdlib>
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Clock.h"
#include "platform/CurlExchange.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "platform/UrlError.h"

namespace platform {
namespace {

// How often the I/O thread looks at the clock while transfers run; a manual
// clock moved forward is noticed within this time.
constexpr int kPollMilliseconds = 20;
constexpr int kIdlePollMilliseconds = 60'000;
constexpr long kMaxConnectionsPerHost = 8;
// How long the I/O thread waits awake for the engine's lock before it sleeps.
constexpr std::chrono::microseconds kLockSpin{30};
constexpr std::size_t kSpareHandles = 16;
// A reply left unread this long by the loop attending its socket (busy with
// other work, or not run) is read by the I/O thread instead.
constexpr std::chrono::milliseconds kUnattendedAfter{10};
// After a reply this large the allocator hands its free pages back.
constexpr std::size_t kLargeReplyBytes = 64 * 1024;

Error cancelledError(const std::string& url) { return UrlError::make(UrlError::kCancelled, "cancelled", url); }

// The TLS library's first client context and first handshake message take
// it several milliseconds of one-time work in a fresh process (its
// algorithms looked up and cached, the key exchange's code paged in). The
// I/O thread does that work on a throw-away context, writing a client hello
// into memory, before it waits for transfers, so that the first connection
// finds it done. Nothing goes out on any network.
void prepareTlsClient() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) return;
    if (SSL* ssl = SSL_new(context)) {
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (in && out) {
            SSL_set_bio(ssl, in, out);  // the connection owns both from here
            in = out = nullptr;
            SSL_set_connect_state(ssl);
            [[maybe_unused]] int step = SSL_do_handshake(ssl);  // wants the server's reply: stops there
        }
        BIO_free(in);
        BIO_free(out);
        SSL_free(ssl);
    }
    SSL_CTX_free(context);
}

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
    // What `easy` keeps set up from its last request.
    CurlExchange::HandleSetUp easySetUp;
    double deadline = std::numeric_limits<double>::infinity();
    std::shared_ptr<HttpResponseSerializer> serializer;
    HttpClient::Success success;
    HttpClient::Failure failure;
    std::shared_ptr<DispatchQueue> queue;
    // The client that made it, and that client's count of running transfers.
    std::uint64_t owner = 0;
    std::shared_ptr<HttpClient::Tally> tally;
    // The run loop of the thread that sent the request, when the reply goes
    // to that loop's own queue: that thread may read the reply itself (see
    // Engine::attend). `watch` is that loop's watch on `socket` while it
    // does; `socket` and `socketWhat` are libcurl's last word on the
    // transfer's socket.
    std::shared_ptr<RunLoop> attendLoop;
    std::shared_ptr<FileWatch> watch;
    int socket = -1;
    int socketWhat = 0;
};

HttpTask::HttpTask(std::uint64_t identifier, HttpRequest request)
    : HttpTask(identifier, std::make_shared<const HttpRequest>(std::move(request))) {}

HttpTask::HttpTask(std::uint64_t identifier, std::shared_ptr<const HttpRequest> request)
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
//
// The multi handle is driven socket by socket (libcurl says which sockets to
// watch and when to be called back), under the engine's lock, by whichever
// thread has work for it: the thread that sends a request adds it and writes
// it out itself, so the request is on its way before any other thread wakes
// (unless the I/O thread is at work under the lock: the request is then
// handed over to it rather than waiting), and a cancel is carried out by the
// thread that asks for it. The I/O thread
// waits on the sockets (poll) and reads the replies. Code that runs under
// the lock (libcurl's callbacks: a body sink, a URL protocol) and hands work
// to the engine leaves it to the I/O thread instead. Outcomes are delivered
// (and replies decoded) after the lock is let go.
struct HttpClient::Engine {
    using Steady = std::chrono::steady_clock;
    struct Ending {
        std::shared_ptr<HttpTask> task;
        std::shared_ptr<HttpTask::Transfer> transfer;
        std::optional<Error> error;
    };
    using Endings = std::vector<Ending>;

    CURLM* multi = nullptr;
    int wakeFd = -1;
    // Ends the I/O thread's wait early when another thread needs it to look
    // sooner than it meant to (a transfer started while it was idle).
    int timerFd = -1;
    bool usable = false;

    // Guards the multi handle and everything below it.
    std::mutex mutex;
    bool stopping = false;
    std::unordered_map<CURL*, std::shared_ptr<HttpTask>> active;
    // Easy handles between transfers, each with the set-up it keeps.
    std::vector<std::pair<CURL*, CurlExchange::HandleSetUp>> spare;
    // The sockets libcurl has the I/O thread watch: for what (none for a kept
    // connection's socket between transfers, which is watched for input),
    // and for what the I/O thread's wait in progress watches it.
    struct Watch {
        short wanted = 0;
        short polled = 0;
        // Read by the run loop of the thread that sent its transfer's request
        // (see attend), and so left out of the I/O thread's wait; kept
        // between transfers, so that the next reply read that way doesn't
        // wake the I/O thread either.
        bool attended = false;
        // Since when the I/O thread has seen an attended socket's input left
        // unread.
        Steady::time_point unreadSince = Steady::time_point::max();
    };
    std::unordered_map<int, Watch> sockets;
    // The sockets of libcurl's connections that are open.
    std::unordered_set<int> opened;
    // Transfers libcurl reported done while a sending thread drove it.
    std::vector<std::pair<CURL*, CURLcode>> reported;
    // When libcurl wants to be called back without socket activity.
    Steady::time_point curlDue = Steady::time_point::max();
    // Whether the I/O thread waits, until when, and for when the timer
    // descriptor is set.
    bool threadWaiting = false;
    Steady::time_point waitUntil = Steady::time_point::max();
    Steady::time_point timerSetFor = Steady::time_point::max();

    // Work handed over by code running under the lock, for the I/O thread.
    std::mutex handoverMutex;
    std::vector<std::shared_ptr<HttpTask>> incoming;
    std::vector<std::shared_ptr<HttpTask>> cancelRequests;
    std::vector<std::uint64_t> cancelOwners;
    // Attended sockets whose loop found the lock taken: the I/O thread
    // reads them from then on.
    std::vector<int> unattended;

    Thread thread;

    // Whether the calling thread holds the lock (and runs libcurl's callbacks).
    static bool& inEngine() {
        thread_local bool holding = false;
        return holding;
    }
    struct Hold {
        explicit Hold(std::mutex& mutex) : lock(mutex) { inEngine() = true; }
        // Only if the lock is free: see `held`.
        Hold(std::mutex& mutex, std::try_to_lock_t) : lock(mutex, std::try_to_lock) {
            inEngine() = lock.owns_lock();
        }
        // For the I/O thread: woken by a reply, it often finds the lock still
        // held, for a few microseconds more, by the thread that has just sent
        // the request; it waits that out awake rather than going to sleep on
        // the lock and being woken once more.
        Hold(std::mutex& mutex, std::chrono::microseconds spin) : lock(mutex, std::defer_lock) {
            const auto until = Steady::now() + spin;
            while (!lock.try_lock()) {
                if (Steady::now() >= until) {
                    lock.lock();
                    break;
                }
            }
            inEngine() = true;
        }
        ~Hold() { inEngine() = false; }
        bool held() const { return lock.owns_lock(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        std::unique_lock<std::mutex> lock;
    };

    static Engine& shared() {
        static Engine* engine = [] {
            auto* made = new Engine();
            if (made->usable) made->thread.start("http.io", [made] { made->run(); });
            // The thread ends before the process does, so the TLS library's
            // per-thread state is released with it; work handed over later
            // is never started.
            std::atexit([] { engine->stop(); });
            return made;
        }();
        return *engine;
    }

    Engine() {
        CurlExchange::globalInit();
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::onSocket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::onTimer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        usable = wakeFd >= 0 && timerFd >= 0;
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake();
        if (!thread.isCurrent()) thread.join();
    }

    void wake() {
        if (wakeFd < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
    }

    // libcurl's word on a socket: watch it for what it waits for, or no more.
    // The list lives here, and the I/O thread polls what it lists, so that no
    // descriptor is touched once libcurl may have closed it (it may say to
    // stop watching a socket after it closed it). A kept connection's socket
    // stays listed between transfers (the sockets of libcurl's connections
    // are opened and closed through the engine, which so knows which are
    // open): the next request on it is then waited for by a wait already in
    // progress, without waking the I/O thread; input on it in between (the
    // server closing it) takes it off the list.
    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void*) {
        auto* engine = static_cast<Engine*>(self);
        HttpTask::Transfer* transfer = nullptr;
        if (auto running = engine->active.find(easy); running != engine->active.end() && running->second->transfer_) {
            transfer = running->second->transfer_.get();
            // A watch for another socket, or for more than input, or on
            // another thread than its loop's, is done with.
            if (transfer->watch && (what != CURL_POLL_IN || socket != transfer->socket)) engine->dropWatch(*transfer);
            transfer->socket = socket;
            transfer->socketWhat = what;
        }
        auto found = engine->sockets.find(socket);
        if (what == CURL_POLL_REMOVE) {
            if (found == engine->sockets.end()) return 0;
            if (engine->opened.count(socket) > 0) {
                found->second.wanted = 0;
            } else {
                engine->sockets.erase(found);
            }
            return 0;
        }
        short events = 0;
        if (what & CURL_POLL_IN) events |= POLLIN;
        if (what & CURL_POLL_OUT) events |= POLLOUT;
        auto& watch = engine->sockets[socket];
        watch.wanted = events;
        // Input for a transfer whose sending thread reads the reply, on that
        // thread, stays with it; anything else is the I/O thread's.
        const bool byAttendant = transfer && transfer->attendLoop && what == CURL_POLL_IN &&
                                 transfer->attendLoop->isCurrent();
        if (!byAttendant) {
            if (transfer && transfer->watch) engine->dropWatch(*transfer);
            watch.attended = false;
        }
        if (engine->threadWaiting && !watch.attended && (watch.polled & events) != events) engine->wake();
        return 0;
    }

    static curl_socket_t openSocket(void* self, curlsocktype, curl_sockaddr* address) {
        auto* engine = static_cast<Engine*>(self);
        const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (socket >= 0) engine->opened.insert(socket);
        return socket >= 0 ? socket : CURL_SOCKET_BAD;
    }

    static int closeSocket(void* self, curl_socket_t socket) {
        auto* engine = static_cast<Engine*>(self);
        // No loop watches the descriptor's number once it may be reused.
        engine->dropWatchesOn(socket);
        engine->opened.erase(socket);
        engine->sockets.erase(socket);
        return ::close(socket);
    }

    // Set up for each hop: the exchange resets a handle that doesn't keep its
    // set-up, and these with it.
    void prepare(CURL* easy) {
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::openSocket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::closeSocket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    }

    static int onTimer(CURLM*, long milliseconds, void* self) {
        auto* engine = static_cast<Engine*>(self);
        engine->curlDue = milliseconds < 0 ? Steady::time_point::max()
                                           : Steady::now() + std::chrono::milliseconds(milliseconds);
        return 0;
    }

    void act(curl_socket_t socket, int events) {
        int running = 0;
        curl_multi_socket_action(multi, socket, events, &running);
    }

    // Calls libcurl back while its timer is due (a transfer just added is).
    // A timer that fired is spent: libcurl sets the next one only when its
    // earliest deadline changes.
    void runDue() {
        for (int round = 0; round < 4 && curlDue <= Steady::now(); ++round) {
            curlDue = Steady::time_point::max();
            act(CURL_SOCKET_TIMEOUT, 0);
        }
    }

    // Takes libcurl's reports of ended transfers.
    void collect() {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) reported.emplace_back(message->easy_handle, message->data.result);
        }
    }

    // From a sending thread: has the I/O thread look again when libcurl's
    // timer is due, or when the running transfers' deadlines are next looked
    // at, if it waits longer than that.
    void armTimer() {
        if (!threadWaiting) return;  // it measures its wait before it waits
        auto wanted = curlDue;
        if (!active.empty()) wanted = std::min(wanted, Steady::now() + std::chrono::milliseconds(kPollMilliseconds));
        if (wanted >= waitUntil || wanted >= timerSetFor) return;
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(wanted.time_since_epoch()).count();
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(std::max<long long>(since, 1) / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(std::max<long long>(since, 1) % 1'000'000'000);
        if (::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) {
            timerSetFor = wanted;
        } else {
            wake();
        }
    }

    void takeEasy(HttpTask::Transfer& transfer) {
        if (!spare.empty()) {
            transfer.easy = spare.back().first;
            transfer.easySetUp = std::move(spare.back().second);
            spare.pop_back();
            return;
        }
        transfer.easy = curl_easy_init();
        transfer.easySetUp = {};
    }

    void returnEasy(HttpTask::Transfer& transfer) {
        if (!transfer.easy) return;
        if (spare.size() < kSpareHandles) {
            spare.emplace_back(transfer.easy, std::move(transfer.easySetUp));
        } else {
            curl_easy_cleanup(transfer.easy);
        }
        transfer.easy = nullptr;
    }

    // Ends a task that has not ended yet: takes it off the multi handle and
    // its transfer off the task, for delivery once the lock is let go.
    void end(const std::shared_ptr<HttpTask>& task, std::optional<Error> error, Endings& endings) {
        std::shared_ptr<HttpTask::Transfer> transfer = std::move(task->transfer_);
        if (!transfer) return;
        dropWatch(*transfer);
        if (transfer->easy && active.erase(transfer->easy) > 0) curl_multi_remove_handle(multi, transfer->easy);
        returnEasy(*transfer);
        endings.push_back(Ending{task, std::move(transfer), std::move(error)});
    }

    void begin(const std::shared_ptr<HttpTask>& task, Endings& endings) {
        if (!task->transfer_) return;  // cancelled while handed over
        auto& transfer = *task->transfer_;
        if (task->state() != HttpTask::State::Running) {
            end(task, cancelledError(task->request_->url), endings);
            return;
        }
        takeEasy(transfer);
        if (auto status = transfer.exchange->setUp(transfer.easy, &transfer.easySetUp); !status) {
            end(task, status.error(), endings);
            return;
        }
        prepare(transfer.easy);
        curl_multi_add_handle(multi, transfer.easy);
        active[transfer.easy] = task;
    }

    void done(CURL* easy, CURLcode result, Endings& endings) {
        auto it = active.find(easy);
        if (it == active.end()) return;
        auto task = it->second;
        active.erase(it);
        curl_multi_remove_handle(multi, easy);
        auto& transfer = *task->transfer_;
        auto& exchange = *transfer.exchange;
        switch (exchange.complete(easy, result)) {
            case CurlExchange::Outcome::Redirected:
                if (auto status = exchange.setUp(easy, &transfer.easySetUp); !status) {
                    end(task, status.error(), endings);
                } else {
                    prepare(easy);
                    curl_multi_add_handle(multi, easy);
                    active[easy] = task;
                }
                return;
            case CurlExchange::Outcome::Failed:
                end(task, exchange.error(), endings);
                return;
            case CurlExchange::Outcome::Finished:
                end(task, std::nullopt, endings);
                return;
        }
    }

    // Does `work` under the engine's lock on the calling thread and delivers
    // what it ended; code that already runs under the lock (on any thread)
    // hands the work over to the I/O thread with `handOver` instead. With
    // `unlessBusy`, so does a thread that finds the lock taken or work
    // handed over before it still waiting: the I/O thread takes the work up
    // as soon as it is done with what it is doing (a handshake's
    // cryptography, say), instead of the caller waiting for that, and work
    // handed over is taken up in the order it came.
    template <typename Work, typename HandOver>
    void perform(Work work, HandOver handOver, bool unlessBusy = false) {
        auto handOverNow = [&] {
            {
                std::lock_guard lock(handoverMutex);
                handOver();
            }
            wake();
        };
        if (inEngine()) {
            handOverNow();
            return;
        }
        Endings endings;
        {
            std::optional<Hold> hold;
            if (unlessBusy) {
                hold.emplace(mutex, std::try_to_lock);
                if (!hold->held() || handedOverWaiting()) {
                    hold.reset();
                    handOverNow();
                    return;
                }
            } else {
                hold.emplace(mutex);
            }
            // Once the process has begun to exit, the TLS library is torn down
            // beside any thread still at work: nothing touches libcurl then.
            if (stopping) return;
            work(endings);
        }
        deliver(endings);
    }

    // Whether transfers handed over wait for the I/O thread.
    bool handedOverWaiting() {
        std::lock_guard lock(handoverMutex);
        return !incoming.empty();
    }

    void submit(const std::shared_ptr<HttpTask>& task) {
        ++task->transfer_->tally->running;
        ++processRunning();
        perform(
            [&](Endings& endings) {
                if (!usable) {
                    end(task,
                        UrlError::make(UrlError::kUnknown, "The request could not be started.", task->request_->url),
                        endings);
                    return;
                }
                begin(task, endings);
                runDue();
                collect();
                endAttended(endings);
                if (!reported.empty()) wake();
                attend(task);
                armTimer();
            },
            [&] { incoming.push_back(task); }, usable);
    }

    // Under the lock, on the thread that has just written out a request
    // whose reply goes to that thread's own run loop: when the transfer now
    // waits only for input on its socket, that loop watches the socket and
    // reads the reply itself (readAttended), and the I/O thread leaves the
    // socket out of its wait. A caller that waits for the reply in its loop
    // is then woken once, by the reply, instead of the I/O thread being
    // woken to read it and then waking the caller to hand it over. Anything
    // else the transfer waits for (a connection, a handshake's output, a
    // redirect's new connection) stays with the I/O thread.
    void attend(const std::shared_ptr<HttpTask>& task) {
        auto* transfer = task->transfer_.get();
        if (!transfer || !transfer->attendLoop || transfer->watch || transfer->socketWhat != CURL_POLL_IN) return;
        if (!transfer->easy || active.count(transfer->easy) == 0) return;
        auto found = sockets.find(transfer->socket);
        if (found == sockets.end()) return;
        const int socket = transfer->socket;
        // The watch's own handle, for its callback to stop it (a weak one:
        // the watch keeps its callback).
        auto self = std::make_shared<std::weak_ptr<FileWatch>>();
        std::weak_ptr<HttpTask> weakTask = task;
        transfer->watch = transfer->attendLoop->watchReadable(
            socket, [this, socket, self, weakTask] { readAttended(socket, self, weakTask); });
        if (!transfer->watch) {
            found->second.attended = false;
            if (threadWaiting && (found->second.polled & POLLIN) == 0) wake();
            return;
        }
        *self = transfer->watch;
        found->second.attended = true;
    }

    // From the I/O thread's rounds (every kPollMilliseconds at least while
    // transfers run): input that an attended socket's loop has left unread
    // for kUnattendedAfter is read here, the socket the I/O thread's from
    // then on, so that a transfer ends (and its reply is decoded) whether or
    // not its loop is run meanwhile.
    void takeUnreadReplies(std::vector<pollfd>& fds) {
        fds.clear();
        for (auto& [socket, watch] : sockets) {
            if (watch.attended && watch.wanted != 0) fds.push_back(pollfd{socket, POLLIN, 0});
        }
        if (fds.empty()) return;
        if (::poll(fds.data(), fds.size(), 0) < 0) return;
        const auto now = Steady::now();
        for (const auto& polled : fds) {
            auto& watch = sockets[polled.fd];
            if (polled.revents == 0) {
                watch.unreadSince = Steady::time_point::max();
                continue;
            }
            if (watch.unreadSince == Steady::time_point::max()) watch.unreadSince = now;
            if (now - watch.unreadSince < kUnattendedAfter) continue;
            watch.attended = false;
            watch.unreadSince = Steady::time_point::max();
            dropWatchesOn(polled.fd);
            act(polled.fd, eventsFor(polled.revents));
        }
    }

    // Ends here, on the sending thread, the transfers libcurl reported done
    // whose replies go to this thread's loop (a reply that came while the
    // request was written: the server answered before the sending thread
    // looked again); the others are the I/O thread's.
    void endAttended(Endings& endings) {
        auto attendedHere = [&](const std::pair<CURL*, CURLcode>& report) {
            auto found = active.find(report.first);
            if (found == active.end() || !found->second->transfer_) return false;
            const auto& loop = found->second->transfer_->attendLoop;
            return loop && loop->isCurrent();
        };
        auto mine = std::stable_partition(reported.begin(), reported.end(), attendedHere);
        if (mine == reported.begin()) return;
        std::vector<std::pair<CURL*, CURLcode>> ended(reported.begin(), mine);
        reported.erase(reported.begin(), mine);
        for (auto [easy, result] : ended) done(easy, result, endings);
    }

    // Stops the loop's watch of a transfer's socket (the socket stays
    // attended until a transfer that isn't uses it).
    static void dropWatch(HttpTask::Transfer& transfer) {
        if (!transfer.watch) return;
        transfer.watch->invalidate();
        transfer.watch.reset();
    }

    // Stops every loop's watch of `socket`.
    void dropWatchesOn(int socket) {
        for (auto& [easy, task] : active) {
            if (task->transfer_ && task->transfer_->socket == socket) dropWatch(*task->transfer_);
        }
    }

    // On the attending loop's thread, when the socket has input: libcurl
    // reads it there, and what ends is delivered (the reply decoded) from
    // there. Should the I/O thread be at work under the lock, the socket is
    // handed over to it instead of waiting.
    void readAttended(int socket, const std::shared_ptr<std::weak_ptr<FileWatch>>& self,
                      const std::weak_ptr<HttpTask>& weakTask) {
        auto stop = [&] {
            if (auto watch = self->lock()) watch->invalidate();
        };
        Endings endings;
        {
            Hold hold(mutex, std::try_to_lock);
            if (!hold.held()) {
                stop();
                {
                    std::lock_guard lock(handoverMutex);
                    unattended.push_back(socket);
                }
                wake();
                return;
            }
            if (stopping) return;
            auto task = weakTask.lock();
            if (!task || !task->transfer_ || task->transfer_->watch != self->lock()) {
                stop();  // ended, or no longer this watch's
                return;
            }
            if (auto found = sockets.find(socket); found != sockets.end()) {
                found->second.unreadSince = Steady::time_point::max();
            }
            act(socket, CURL_CSELECT_IN);
            runDue();
            collect();
            std::vector<std::pair<CURL*, CURLcode>> ended;
            ended.swap(reported);
            for (auto [easy, result] : ended) done(easy, result, endings);
            armTimer();
        }
        deliver(endings);
    }

    void cancel(const std::shared_ptr<HttpTask>& task) {
        perform([&](Endings& endings) { end(task, cancelledError(task->request_->url), endings); },
                [&] { cancelRequests.push_back(task); });
    }

    static bool ownedBy(const std::shared_ptr<HttpTask>& task, std::uint64_t owner) {
        return task->transfer_ && task->transfer_->owner == owner;
    }

    void cancelOwnerLocked(std::uint64_t owner, Endings& endings) {
        std::vector<std::shared_ptr<HttpTask>> cancelled;
        for (auto& [easy, task] : active) {
            if (ownedBy(task, owner)) cancelled.push_back(task);
        }
        {
            std::lock_guard lock(handoverMutex);
            for (auto& task : incoming) {
                if (ownedBy(task, owner)) cancelled.push_back(task);
            }
        }
        for (auto& task : cancelled) end(task, cancelledError(task->request_->url), endings);
    }

    // Cancels every transfer of one client, those handed over until now
    // included; their failure callbacks are queued on return, unless the
    // call comes from code running under the engine's lock, which leaves
    // the work to the I/O thread.
    void cancelOwner(std::uint64_t owner) {
        perform([&](Endings& endings) { cancelOwnerLocked(owner, endings); }, [&] { cancelOwners.push_back(owner); });
    }

    void deliver(Endings& endings) {
        for (auto& ending : endings) finish(ending.task, std::move(ending.transfer), std::move(ending.error));
        endings.clear();
    }

    void finish(const std::shared_ptr<HttpTask>& task, std::shared_ptr<HttpTask::Transfer> transfer,
                std::optional<Error> error) {
        const bool answered = transfer->exchange->hasResponse() && !error;
        std::function<void()> cancelHook;
        {
            std::lock_guard lock(task->mutex_);
            task->state_ = HttpTask::State::Completed;
            if (answered) task->response_ = transfer->exchange->response();
            cancelHook = std::move(task->cancelHook_);
        }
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
        // widget's few large replies would keep alive for nothing. Only a
        // large one that ends while more of this client's requests are
        // running goes to the pool, so that the I/O thread reads their
        // replies meanwhile instead of leaving them to wait behind its decode.
        if (bodySize > kLargeReplyBytes && transfer->tally->running > 0) {
            DispatchQueue::global()->async(std::move(decode));
            return;
        }
        decode();
    }

    static int eventsFor(short ready) {
        int events = 0;
        if (ready & POLLIN) events |= CURL_CSELECT_IN;
        if (ready & POLLOUT) events |= CURL_CSELECT_OUT;
        if (ready & (POLLERR | POLLHUP)) events |= CURL_CSELECT_ERR;
        return events;
    }

    void run() {
        prepareTlsClient();
        // Swapped with the handed-over lists each round and emptied after, so
        // that neither side allocates anew for every round.
        std::vector<std::shared_ptr<HttpTask>> newTasks;
        std::vector<std::shared_ptr<HttpTask>> cancels;
        std::vector<std::uint64_t> owners;
        std::vector<int> released;
        std::vector<pollfd> attendedFds;
        std::vector<std::pair<CURL*, CURLcode>> ended;
        Endings endings;
        // The wake-up and timer descriptors, then the sockets.
        std::vector<pollfd> fds;
        int ready = 0;
        while (true) {
            {
                std::lock_guard lock(handoverMutex);
                newTasks.swap(incoming);
                cancels.swap(cancelRequests);
                owners.swap(cancelOwners);
                released.swap(unattended);
            }
            int timeout = 0;
            {
                Hold hold(mutex, kLockSpin);
                threadWaiting = false;
                if (stopping) return;
                for (auto owner : owners) cancelOwnerLocked(owner, endings);
                for (auto& task : newTasks) {
                    if (std::any_of(owners.begin(), owners.end(), [&](auto owner) { return ownedBy(task, owner); })) {
                        end(task, cancelledError(task->request_->url), endings);
                    } else {
                        begin(task, endings);
                    }
                }
                for (auto& task : cancels) end(task, cancelledError(task->request_->url), endings);
                for (int socket : released) {
                    if (auto found = sockets.find(socket); found != sockets.end() && found->second.attended) {
                        found->second.attended = false;
                        if (found->second.wanted != 0) act(socket, CURL_CSELECT_IN);
                    }
                }
                released.clear();

                for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
                    const auto& polled = fds[i];
                    if (polled.revents == 0) continue;
                    if (i < 2) {
                        std::uint64_t count = 0;
                        [[maybe_unused]] auto got = ::read(polled.fd, &count, sizeof count);
                        if (polled.fd == timerFd) timerSetFor = Steady::time_point::max();
                        continue;
                    }
                    // A socket taken off the list since the wait began is
                    // passed over; one that is closed, or a kept connection's
                    // with input between transfers, is taken off.
                    auto found = sockets.find(polled.fd);
                    if (found == sockets.end() || found->second.attended) continue;  // its loop reads it
                    if ((polled.revents & POLLNVAL) != 0 || found->second.wanted == 0) {
                        sockets.erase(found);
                        continue;
                    }
                    act(polled.fd, eventsFor(polled.revents));
                }
                takeUnreadReplies(attendedFds);
                runDue();
                collect();
                ended.swap(reported);
                for (auto [easy, result] : ended) done(easy, result, endings);
                ended.clear();

                if (!active.empty()) {
                    double now = platform::now();
                    std::vector<std::shared_ptr<HttpTask>> late;
                    for (auto& [easy, task] : active) {
                        if (now >= task->transfer_->deadline) late.push_back(task);
                    }
                    for (auto& task : late) {
                        const std::string url = task->transfer_->exchange->currentRequest().url;
                        end(task, UrlError::make(UrlError::kTimedOut, "The request timed out.", url), endings);
                    }
                }
                const auto now = Steady::now();
                waitUntil = std::min(curlDue, now + std::chrono::milliseconds(active.empty() ? kIdlePollMilliseconds
                                                                                             : kPollMilliseconds));
                fds.assign({pollfd{wakeFd, POLLIN, 0}, pollfd{timerFd, POLLIN, 0}});
                for (auto& [socket, watch] : sockets) {
                    if (watch.attended) {
                        watch.polled = 0;
                        continue;
                    }
                    watch.polled = watch.wanted != 0 ? watch.wanted : POLLIN;
                    fds.push_back(pollfd{socket, watch.polled, 0});
                }
                threadWaiting = true;
                timeout = waitUntil <= now
                              ? 0
                              : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(waitUntil - now).count());
            }
            newTasks.clear();
            cancels.clear();
            owners.clear();
            deliver(endings);
            ready = ::poll(fds.data(), fds.size(), timeout);
            if (ready < 0) ready = 0;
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

HttpClient::~HttpClient() { Engine::shared().cancelOwner(owner_); }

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
    // The task and the exchange share the request as it was handed in.
    auto original = std::make_shared<const HttpRequest>(std::move(request));
    auto task = std::make_shared<HttpTask>(nextIdentifier_++, original);
    auto transfer = std::make_shared<HttpTask::Transfer>();
    transfer->exchange = std::make_unique<CurlExchange>(
        std::move(original), tls_ ? tls_->snapshot() : TlsSettings::Snapshot{}, cookies_,
        CurlExchange::Limits{maxResponseBytes_.load(), 10});
    if (timeout > 0) transfer->deadline = platform::now() + timeout;
    transfer->serializer = std::move(responseSerializer);
    transfer->success = std::move(success);
    transfer->failure = std::move(failure);
    // The main thread sending for the main queue reads the reply itself when
    // it can (see Engine::attend).
    if (queue == DispatchQueue::main() && RunLoop::isMainThread()) transfer->attendLoop = RunLoop::main();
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

void HttpClient::cancelAllTasks() { Engine::shared().cancelOwner(owner_); }

std::size_t HttpClient::runningTaskCount() const { return tally_->running.load(); }

std::uint64_t HttpClient::nextOwner() {
    static std::atomic<std::uint64_t> next{1};
    return next++;
}

std::size_t HttpClient::processRunningTaskCount() { return processRunning().load(); }

void HttpClient::startEngine() { Engine::shared(); }

}  // namespace platform
