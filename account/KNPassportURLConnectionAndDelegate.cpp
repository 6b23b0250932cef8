/*
 * Runs one request from sending to the delegate's last message. connect registers the request,
 * sends it and takes the callbacks on a fresh serial queue; there the head is stored, the body
 * collected, parsed and reported, and didConnectionFinish undoes the registration. A failure, or a
 * request refused before sending, goes through connectionDidFailWithError to the same cleanup.
 * mutex_ guards the changing fields and is released before the delegate is called, so a delegate
 * may use the getters from within its methods. setRequest must come before connect: without a
 * request nothing is registered.
 */
#include "account/KNPassportURLConnectionAndDelegate.h"

#include <cctype>
#include <limits>
#include <string>
#include <string_view>

#include "account/KNPassportError.h"
#include "account/KNPassportRequest.h"
#include "account/KNPassportRequestDelegate.h"
#include "account/KNPassportRequestMemoryHolder.h"
#include "account/RYEnDecryptCoder.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/HttpResponseSerializer.h"
#include "platform/Log.h"
#include "platform/Url.h"
#include "platform/UrlError.h"

namespace {

constexpr const char* kLogTag = "account";
constexpr const char* kConnectionQueueLabel = "account.connection";

// A trust failure reads as the cancelled connection it is: the server's chain
// was refused and the connection given up, the reason nested inside.
platform::Error connectionError(const platform::Error& error) {
    if (error.domain() == platform::UrlError::kDomain &&
        error.code() == platform::UrlError::kServerCertificateUntrusted) {
        platform::log::warning(kLogTag, "server trust evaluation failed; connection cancelled");
        // The URL stays empty when the original error names none.
        std::string url;
        if (auto failing = error.userInfo().getString(platform::UrlError::kFailingUrlKey)) url = *failing;
        auto cancelled = platform::UrlError::make(platform::UrlError::kCancelled, "cancelled", url);
        return platform::withUnderlyingError(cancelled, error);
    }
    return error;
}

}  // namespace

KNPassportURLConnectionAndDelegate::KNPassportURLConnectionAndDelegate(
    std::shared_ptr<KNPassportRequestDelegate> delegate)
    : delegate_(std::move(delegate)) {}

KNPassportURLConnectionAndDelegate::~KNPassportURLConnectionAndDelegate() = default;

std::shared_ptr<KNPassportURLConnectionAndDelegate> KNPassportURLConnectionAndDelegate::initWithDelegate(
    std::shared_ptr<KNPassportRequestDelegate> delegate) {
    // The constructor is protected, which rules out make_shared. The shared_ptr is required,
    // because connect and failWithoutConnecting call shared_from_this.
    return std::shared_ptr<KNPassportURLConnectionAndDelegate>(
        new KNPassportURLConnectionAndDelegate(std::move(delegate)));
}

const std::shared_ptr<platform::HttpClient>& KNPassportURLConnectionAndDelegate::sharedHttpClient() {
    // Never destroyed: connections may still finish while the process exits.
    static auto* client = [] {
        auto made = platform::HttpClient::create();
        // With both checks off, a reply with an error status such as 404 still comes in through
        // the success callback. Its body is parsed like any other, and the delegate can read the
        // status from the head.
        auto serializer = std::make_shared<platform::HttpResponseSerializer>();
        // The session judges the status itself; every body is handed on.
        serializer->setAcceptableStatusCodes(std::nullopt);
        serializer->setAcceptableContentTypes(std::nullopt);
        made->setResponseSerializer(serializer);
        made->setMaximumResponseSize(kMaximumReplyBytes);
        return new std::shared_ptr<platform::HttpClient>(std::move(made));
    }();
    return *client;
}

// --- Fields ---------------------------------------------------------------

bool KNPassportURLConnectionAndDelegate::requestRecoredInRequestMemoryManager() const {
    std::lock_guard lock(mutex_);
    return requestRecoredInRequestMemoryManager_;
}

platform::Bytes KNPassportURLConnectionAndDelegate::responseData() const {
    std::lock_guard lock(mutex_);
    return responseData_;
}

std::shared_ptr<platform::HttpTask> KNPassportURLConnectionAndDelegate::connection() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

std::shared_ptr<KNPassportRequestDelegate> KNPassportURLConnectionAndDelegate::delegate() const { return delegate_; }

std::shared_ptr<KNPassportRequest> KNPassportURLConnectionAndDelegate::request() const {
    std::lock_guard lock(mutex_);
    // Null once the request is gone, so callers have to check the result.
    return request_.lock();
}

void KNPassportURLConnectionAndDelegate::setRequest(std::weak_ptr<KNPassportRequest> request) {
    std::lock_guard lock(mutex_);
    // Held weakly because the request owns this holder; a strong reference back would keep both
    // alive for good.
    request_ = std::move(request);
}

// --- Running --------------------------------------------------------------

void KNPassportURLConnectionAndDelegate::registerRequest() {
    // request() and the memory holder are called before the lock is taken, as request() locks
    // mutex_ itself and the mutex is not recursive. The flag is set only for a request that was
    // really added, and it tells didConnectionFinish whether there is an entry to take out.
    auto owner = request();
    if (!owner) return;
    KNPassportRequestMemoryHolder::addKNPassportRequest(owner);
    std::lock_guard lock(mutex_);
    requestRecoredInRequestMemoryManager_ = true;
}

void KNPassportURLConnectionAndDelegate::connect(platform::HttpRequest urlRequest) {
    // A virtual choice, so a subclass can keep its request away from the shared cookies. It has to
    // be set before urlRequest is moved into send.
    urlRequest.shouldHandleCookies = usesSharedCookies();
    registerRequest();
    auto queue = platform::DispatchQueue::serial(kConnectionQueueLabel);
    {
        std::lock_guard lock(mutex_);
        queue_ = queue;
    }
    // The callbacks capture this strong reference, which keeps the holder alive for as long as
    // they exist.
    auto self = shared_from_this();
    auto serializer = sharedHttpClient()->responseSerializer();
    auto task = sharedHttpClient()->send(
        std::move(urlRequest),
        [self](const std::shared_ptr<platform::HttpTask>& task, const platform::Value& body) {
            auto head = task ? task->response() : std::nullopt;
            // The head has to come before the body, because connectionDidReceiveResponse clears
            // responseData_ and would otherwise throw the body away. A body that is not data
            // leaves responseData_ empty.
            if (head) self->connectionDidReceiveResponse(*head);
            if (const platform::Bytes* data = body.asData()) self->connectionDidReceiveData(*data);
            self->connectionDidFinishLoading();
        },
        [self](const std::shared_ptr<platform::HttpTask>&, const platform::Error& error) {
            self->connectionDidFailWithError(connectionError(error));
        },
        serializer, queue);
    // Locked only after send has returned, since the callbacks lock mutex_ too and may already be
    // running on the queue.
    std::lock_guard lock(mutex_);
    // A connection that already ended has dropped its task.
    if (task && task->state() != platform::HttpTask::State::Completed) connection_ = task;
}

// Registers first, as in connect, so the request is still there when the queued block runs. The
// error is reported asynchronously, so the caller never hears the delegate from within this call.
void KNPassportURLConnectionAndDelegate::failWithoutConnecting(platform::Error error) {
    registerRequest();
    auto queue = platform::DispatchQueue::serial(kConnectionQueueLabel);
    {
        std::lock_guard lock(mutex_);
        queue_ = queue;
    }
    queue->async([self = shared_from_this(), error = std::move(error)] { self->connectionDidFailWithError(error); });
}

// Takes the task and the flag out under the lock and acts on them after it. A second call finds no
// task and a cleared flag and so has nothing left to undo.
void KNPassportURLConnectionAndDelegate::didConnectionFinish() {
    std::shared_ptr<platform::HttpTask> task;
    std::shared_ptr<KNPassportRequest> owner;
    bool registered = false;
    {
        std::lock_guard lock(mutex_);
        responseData_.clear();
        task = std::move(connection_);
        connection_.reset();
        registered = requestRecoredInRequestMemoryManager_;
        requestRecoredInRequestMemoryManager_ = false;
        owner = request_.lock();
    }
    if (task) task->cancel();
    if (registered && owner) KNPassportRequestMemoryHolder::removeKNPassportRequest(owner);
}

void KNPassportURLConnectionAndDelegate::connectionDidReceiveResponse(const platform::HttpResponse& response) {
    {
        std::lock_guard lock(mutex_);
        responseData_.clear();
    }
    auto owner = request();
    // Stored before the delegate is told, so the delegate can already read response() from the
    // request.
    if (owner) owner->setResponse(response);
    if (delegate_) delegate_->requestDidReceiveResponse(owner, response);
}

void KNPassportURLConnectionAndDelegate::connectionDidReceiveData(const platform::Bytes& data) {
    std::lock_guard lock(mutex_);
    responseData_.insert(responseData_.end(), data.begin(), data.end());
}

void KNPassportURLConnectionAndDelegate::connectionDidFinishLoading() {
    // The request is held only weakly here and didConnectionFinish takes it out of the memory
    // holder, so without this reference it could vanish midway. The data is handled first because
    // didConnectionFinish clears it; responseData() passes on a copy.
    auto owner = request();  // kept alive until the end of this step
    handleResponseData(responseData());
    didConnectionFinish();
}

void KNPassportURLConnectionAndDelegate::connectionDidFailWithError(const platform::Error& error) {
    auto owner = request();
    failedWithError(error);
    didConnectionFinish();
}

// --- Reply ----------------------------------------------------------------

void KNPassportURLConnectionAndDelegate::failedWithError(const platform::Error& error) {
    if (delegate_) delegate_->requestDidFailWithError(request(), error);
}

// The raw body is reported even when parsing then yields an error. After it comes either
// requestDidFailWithError or requestDidLoad, never both; a body that is not text or does not
// decrypt is loaded as raw data.
void KNPassportURLConnectionAndDelegate::handleResponseData(const platform::Bytes& data) {
    if (!delegate_) return;
    auto owner = request();
    delegate_->requestDidLoadRawResponse(owner, data);
    std::optional<platform::Error> error;
    auto parsed = parseJsonResponse(data, error);
    if (error) {
        failedWithError(*error);
        return;
    }
    delegate_->requestDidLoad(owner, parsed ? *parsed : platform::Value(data));
}

std::optional<platform::Value> KNPassportURLConnectionAndDelegate::parseJsonResponse(
    const platform::Bytes& data, std::optional<platform::Error>& error) const {
    error.reset();
    std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    // Returning none with error unset means "not readable as text", which the caller treats
    // differently from an error reply.
    if (!platform::url::isValidUtf8(bytes)) return std::nullopt;
    std::string text(bytes);
    if (auto owner = request()) {
        // Decryption comes before the marker check, so with a coder the marker is looked for in
        // the plain text.
        if (auto coder = owner->cryptCoder()) {
            auto plain = coder->decryptString(text);
            if (!plain) return std::nullopt;
            text = std::move(*plain);
        }
    }
    const std::string_view marker = kReplyMarker;
    // For example, "&&&START&&&" followed by {"code":0,"a":1} loses its first 11 characters and
    // gives a dictionary with both members. The marker is removed only at the very start.
    if (std::string_view(text).substr(0, marker.size()) == marker) text.erase(0, marker.size());
    auto json = platform::Value::fromJson(text);
    // An empty object, an array or text that is not JSON falls through to the end and is handed on
    // as text, without the marker.
    if (json.ok() && json->isDictionary() && !json->empty()) {
        if (const platform::Value* code = json->find("code")) {
            // {"code":5} becomes an error with code 5 and the whole reply as its user info. A
            // missing code, or one with no integer form, counts as 0 and the reply is loaded.
            if (std::int64_t value = integerValue(*code); value != 0) {
                error = formError(value, *json);
                return std::nullopt;
            }
        }
        return std::move(json.value());
    }
    return platform::Value(std::move(text));
}

platform::Error KNPassportURLConnectionAndDelegate::formError(std::int64_t code, platform::Value userInfo) {
    return KNPassportMakeError(code, std::move(userInfo));
}

std::int64_t KNPassportURLConnectionAndDelegate::integerValue(const platform::Value& value) {
    return value.integerValue().value_or(0);
}
