/*
 * Carries one HTTP request through libcurl hop by hop and follows redirects itself. For each hop,
 * setUp turns current_ into options on the caller's handle, the transfer feeds onHeader and
 * onBody, and complete reads the result; on Redirected, current_ already holds the next request
 * and setUp must run again before the next transfer. The callbacks can only stop a transfer, so
 * they leave a flag that completeHop looks at before libcurl's own code. A process-wide gate
 * counts admitted passes and makes process exit wait for them.
 */
#include "platform/CurlExchange.h"
#include "platform/Thread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/HttpBodySink.h"
#include "platform/Text.h"
#include "platform/Url.h"
#include "platform/UrlError.h"

namespace platform {

namespace {

// A line break would end the header early and turn the rest of the value into a header of its own;
// a zero byte would cut the C string handed to libcurl.
bool isSafeHeaderValue(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string_view trimHeader(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Line ends are trimmed only at the back, where libcurl leaves them on a received header line.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Every head of one hop together (interim replies included).
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

std::string withoutFragment(const std::string& url) { return url.substr(0, url.find('#')); }

// A move from http to https on the same host counts as another origin, since the schemes differ.
bool sameOrigin(const Url& a, const Url& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.effectivePort() == b.effectivePort();
}

// The cookie names already present in an explicit Cookie header.
std::vector<std::string> cookieNames(std::string_view header) {
    // "a=1; b; =2" gives a and b: an item without "=" counts as a name, and an empty name is
    // skipped.
    std::vector<std::string> names;
    while (!header.empty()) {
        auto semi = header.find(';');
        std::string_view item = header.substr(0, semi);
        auto eq = item.find('=');
        std::string_view name = trimHeader(item.substr(0, eq));
        if (!name.empty()) names.emplace_back(name);
        // Needed to end the loop: npos + 1 is 0, so the prefix removal below would take nothing
        // away.
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return names;
}

// Whether every coding an Accept-Encoding value names is one libcurl always
// decodes (it is built with zlib), so that it may ask for them and decode.
bool decodableCodings(std::string_view value) {
    // "gzip;q=0.5, br" fails at br, after the parameter of gzip is cut off. `any` makes an empty
    // value, or one of commas alone, answer false.
    bool any = false;
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        std::string_view coding = trimHeader(item.substr(0, item.find(';')));
        if (!coding.empty()) {
            any = true;
            if (!equalsIgnoringCase(coding, "gzip") && !equalsIgnoringCase(coding, "deflate") &&
                !equalsIgnoringCase(coding, "identity")) {
                return false;
            }
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return any;
}

}  // namespace

namespace {

// The mutex guards `running` and `closed`. `closing` repeats `closed` as an atomic, so that a
// running transfer can poll it without the lock.
struct ExitGate {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
    bool closed = false;
    std::atomic<bool> closing{false};

    static ExitGate& shared() {
        // Never destroyed: threads may reach it while the process exits.
        static auto* gate = new ExitGate();
        return *gate;
    }

    // `closed` is set under the lock before the wait, so no new pass can be admitted once the
    // count has reached zero. The wait gives up the lock, which lets the passes still out be
    // returned. It has no time limit: a pass that is never released holds up the exit.
    void close() {
        std::unique_lock lock(mutex);
        closed = true;
        closing = true;
        idle.wait(lock, [this] { return running == 0; });
    }
};

}  // namespace

// Every constructor comes through here, so libcurl is initialised before an exchange touches a
// handle. Threads that arrive during the first call wait for it to end.
void CurlExchange::globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Handlers registered at exit run in reverse order: these run
        // before the clean-up the TLS library registered while libcurl set
        // it up (running transfers end first, then ended threads are joined).
        joinEndedThreadsAtExit();
        std::atexit([] { ExitGate::shared().close(); });
    });
}

// After the gate has closed the pass stays unadmitted, and admitted_ makes sure that the
// destructor gives back only what was counted here.
CurlExchange::ExitPass::ExitPass() {
    auto& gate = ExitGate::shared();
    std::lock_guard lock(gate.mutex);
    if (gate.closed) return;
    ++gate.running;
    admitted_ = true;
}

CurlExchange::ExitPass::~ExitPass() {
    if (!admitted_) return;
    auto& gate = ExitGate::shared();
    std::lock_guard lock(gate.mutex);
    if (--gate.running == 0) gate.idle.notify_all();
}

bool CurlExchange::closing() { return ExitGate::shared().closing.load(); }

CurlExchange::CurlExchange(HttpRequest request, TlsSettings::Snapshot tls, std::shared_ptr<CookieStore> cookies,
                           Limits limits)
    : CurlExchange(std::make_shared<const HttpRequest>(std::move(request)), std::move(tls), std::move(cookies),
                   limits) {}

// original_ stays as the caller gave it, while current_ is a copy that redirects and URL protocols
// may change. Members are initialised in the order of their declaration, so original_ has to be
// declared before current_.
CurlExchange::CurlExchange(std::shared_ptr<const HttpRequest> request, TlsSettings::Snapshot tls,
                           std::shared_ptr<CookieStore> cookies, Limits limits)
    : original_(std::move(request)), current_(*original_), tls_(std::move(tls)), cookies_(std::move(cookies)),
      limits_(limits) {
    globalInit();
}

CurlExchange::~CurlExchange() {
    // A request cancelled (or refused) while a URL protocol had it.
    if (auto load = std::move(load_)) load->stopLoading();
    releaseLists();
}

// libcurl keeps pointers to these lists and does not copy them, so they may be freed only when no
// transfer is using them. Setting them to null makes a second call harmless.
void CurlExchange::releaseLists() {
    if (headerList_) curl_slist_free_all(headerList_);
    if (resolveList_) curl_slist_free_all(resolveList_);
    headerList_ = nullptr;
    resolveList_ = nullptr;
}

Status CurlExchange::setUp(CURL* easy, HandleSetUp* kept) {
    // A kept handle skips the reset and the fixed options if they were set with the same CA file.
    // Without `kept` each hop starts from a reset handle.
    const bool standing = kept && kept->made && kept->caFile == tls_.caFile;
    if (!standing) {
        curl_easy_reset(easy);
        // Cleared now because an error return below may leave before the fixed options are set
        // again.
        if (kept) kept->made = false;
    }
    releaseLists();
    // Only what belongs to one hop is cleared. redirects_ keeps its count, or the redirect limit
    // would never be reached.
    response_ = HttpResponse{};
    hasResponse_ = false;
    body_.clear();
    bodyTooLarge_ = false;
    headersTooLarge_ = false;
    headerBytes_ = 0;
    // libcurl does not fill the buffer for every error; when it stays empty, errorFor falls back
    // on the general text of the code.
    errorBuffer_[0] = '\0';
    sinkState_ = SinkState::Undecided;
    sinkFailed_ = false;
    easy_ = easy;

    auto url = Url::parse(current_.url);
    if (!url) return UrlError::make(UrlError::kBadUrl, "The URL is not valid.", current_.url);
    if (!url->isHttp() && !url->isHttps()) {
        return UrlError::make(UrlError::kUnsupportedUrl, "The URL's scheme is not supported.", current_.url);
    }
    // A registered URL protocol may take the hop over (and mark its request).
    hopUrl_.reset();
    // A load left from an earlier setUp that was not completed is kept, so the protocol is not
    // started twice for one hop.
    if (!load_) load_ = UrlProtocol::startLoadingWithRegisteredClasses(current_, *original_);
    // Read again at the hop's end only if a protocol had the request to change.
    if (!load_) hopUrl_ = *url;
    // Checked after the protocol has had the request, so that its changes are covered as well. The
    // method goes into the request line as it stands, where a blank or a line break would change
    // the line's meaning.
    if (!isHttpToken(current_.method) || current_.method.size() > 32) {
        return UrlError::make(UrlError::kUnknown, "The request method can't be sent.", current_.url);
    }
    for (const auto& [name, value] : current_.headers.fields()) {
        if (!isHttpToken(name) || !isSafeHeaderValue(value)) {
            return UrlError::make(UrlError::kUnknown, "A request header can't be sent.", current_.url);
        }
    }

    if (!standing) {
        // Keeps libcurl from using signals for its timeouts, which does not work in a process with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // completeHop follows redirects instead, so that cookies, headers and the URL protocol are
        // dealt with anew on every hop.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        // 2 demands that the certificate names the host; the option above checks only the chain of
        // trust.
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!tls_.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, tls_.caFile.c_str());
        curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlExchange::onHeader);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlExchange::onBody);
        // Recorded only now that all the fixed options are in place.
        if (kept) {
            kept->made = true;
            kept->caFile = tls_.caFile;
        }
    }
    // From here on every option a request may set differently is set, to
    // this request's value or back to none, on a kept handle too.
    std::string target = withoutFragment(url->absoluteString());
    // libcurl copies this string, so `target` may go out of scope; the body further down is not
    // copied.
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_);
    // The handle now holds raw pointers to this object, which must stay where it is until the
    // transfer is over. A kept handle still points at its former exchange until these lines run.
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    // Without a choice of the request's own, every coding libcurl decodes is
    // offered; a choice among gzip, deflate and identity is offered as it is
    // and decoded too; any other choice is sent as a plain header and the
    // body is delivered as it comes.
    const auto acceptEncoding = current_.headers.value("Accept-Encoding");
    const bool curlDecodes = !acceptEncoding || decodableCodings(*acceptEncoding);
    // libcurl takes the empty string as every coding it was built with, and null as no header and
    // no decoding.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING,
                     curlDecodes ? (acceptEncoding ? acceptEncoding->c_str() : "") : nullptr);
    // A download may run long: it ends when no byte came for a minute.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, current_.bodySink ? 1L : 0L);
    // Zero switches the check off again on a kept handle that last served a download.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, current_.bodySink ? 60L : 0L);

    // With a null pointer libcurl would ask a read callback for the body, so an empty POST needs a
    // real pointer with size 0.
    static const char kEmpty[] = "";
    const char* bodyData = current_.body.empty() ? kEmpty : reinterpret_cast<const char*>(current_.body.data());
    auto bodySize = static_cast<curl_off_t>(current_.body.size());
    // Back to a plain GET without a body first (a kept handle may carry the
    // last request's method and body).
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    // Comes after the POSTFIELDS line because setting that option, even to null, selects POST. It
    // also takes back the NOBODY of an earlier HEAD.
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (current_.method == "HEAD") {
        // HEAD needs this option and not just a custom method name, or libcurl would wait for a
        // body that never comes.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (current_.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
        // libcurl reads straight from current_.body, so current_ must not change during the
        // transfer. The size is given apart because the body may hold zero bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bodyData);
    } else if (current_.method != "GET") {
        // This replaces only the word in the request line. A DELETE without a body otherwise runs
        // like a GET; with a body, POSTFIELDS makes it run like a POST.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, current_.method.c_str());
        if (!current_.body.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bodyData);
        }
    }

    std::optional<std::string> explicitCookies;
    for (const auto& [name, value] : current_.headers.fields()) {
        if (HttpHeaders::namesEqual(name, "Cookie")) {
            // Several Cookie fields are joined into one: "a=1" and "b=2" become "a=1; b=2".
            explicitCookies = explicitCookies ? *explicitCookies + "; " + value : value;
            continue;
        }
        // libcurl sends the choice it decodes itself.
        if (curlDecodes && HttpHeaders::namesEqual(name, "Accept-Encoding")) continue;
        // "Name;" is how libcurl is told to send a header with an empty value; "Name:" would
        // remove the header instead.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    std::string cookieHeader = explicitCookies.value_or("");
    if (current_.shouldHandleCookies && cookies_) {
        auto names = explicitCookies ? cookieNames(*explicitCookies) : std::vector<std::string>{};
        std::vector<HttpCookie> stored = cookies_->cookiesForUrl(*url);
        // A cookie the request names itself wins over a stored one. With "a=1" in the request and
        // a=2 and b=3 in the store, "a=1; b=3" is sent.
        std::erase_if(stored, [&](const HttpCookie& c) {
            return std::find(names.begin(), names.end(), c.name) != names.end();
        });
        std::string fromStore = CookieStore::cookieHeader(stored);
        if (!fromStore.empty()) cookieHeader = cookieHeader.empty() ? fromStore : cookieHeader + "; " + fromStore;
    }
    if (!cookieHeader.empty()) headerList_ = curl_slist_append(headerList_, ("Cookie: " + cookieHeader).c_str());
    // The empty form stops libcurl from adding "Expect: 100-continue" to larger bodies and then
    // waiting for the server's go-ahead.
    if (!current_.headers.contains("Expect")) headerList_ = curl_slist_append(headerList_, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList_);

    if (auto address = tls_.addressForHost(url->host())) {
        // Colons separate the parts of the entry, so an IPv6 address goes in brackets. The URL
        // keeps the host name, and the certificate is still checked against that name.
        std::string addr = address->find(':') != std::string::npos ? "[" + *address + "]" : *address;
        std::string entry = url->host() + ":" + std::to_string(url->effectivePort()) + ":" + addr;
        resolveList_ = curl_slist_append(resolveList_, entry.c_str());
    }
    // Set even when null, so that a kept handle does not hold on to a list that was already freed.
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolveList_);
    return {};
}

// A URL protocol load lives for one hop. After a redirect it is shown the next request, which
// completeHop has already put into current_, and is then ended; the following setUp may start a
// new one.
CurlExchange::Outcome CurlExchange::complete(CURL* easy, CURLcode code) {
    Outcome outcome = completeHop(easy, code);
    // The redirect's reply is still the exchange's response here.
    if (load_ && outcome == Outcome::Redirected) load_->willSendRequest(current_, response_);
    endLoad(outcome);
    return outcome;
}

void CurlExchange::endLoad(Outcome outcome) {
    // Taken out of the member before any callback runs, so the same load cannot be ended a second
    // time from inside one. After a redirect it is only stopped, without a response or an error.
    auto load = std::move(load_);
    load_ = nullptr;
    if (!load) return;
    if (outcome == Outcome::Failed) {
        load->didFailWithError(error_);
    } else if (outcome == Outcome::Finished) {
        load->didReceiveResponse(response_);
        load->didFinishLoading();
    }
    load->stopLoading();
}

CurlExchange::Outcome CurlExchange::completeHop(CURL* easy, CURLcode code) {
    // A callback that returned 0 shows up in `code` as a mere write error, so the flags are asked
    // first to report the real cause.
    if (headersTooLarge_) {
        error_ = UrlError::make(UrlError::kBadServerResponse, "The reply's header is larger than allowed.",
                                current_.url);
        return Outcome::Failed;
    }
    if (sinkFailed_) {
        error_ = UrlError::make(UrlError::kCannotWriteToFile, "The downloaded data could not be written.",
                                current_.url);
        return Outcome::Failed;
    }
    if (bodyTooLarge_) {
        error_ = UrlError::make(UrlError::kDataLengthExceedsMaximum, "The reply is larger than allowed.",
                                current_.url);
        return Outcome::Failed;
    }
    if (code != CURLE_OK) {
        error_ = errorFor(code, errorBuffer_, current_.url);
        return Outcome::Failed;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response_.statusCode = static_cast<int>(status);
    response_.url = current_.url;
    hasResponse_ = true;

    auto url = hopUrl_ ? std::move(hopUrl_) : Url::parse(current_.url);
    hopUrl_.reset();
    // Done before the redirect is looked at, so that a cookie set by a redirect reply already goes
    // out with the next hop.
    if (current_.shouldHandleCookies && cookies_ && url) {
        cookies_->storeCookiesFromResponse(response_.headers.values("Set-Cookie"), *url);
    }

    const bool isRedirect = isRedirectStatus(status);
    auto location = response_.headers.value("Location");
    if (!current_.followRedirects || !isRedirect || !location || !url) return Outcome::Finished;

    auto next = url->resolve(*location);
    // A target that cannot be resolved or is not http or https is no error: the redirect reply
    // itself becomes the result.
    if (!next || (!next->isHttp() && !next->isHttps())) return Outcome::Finished;
    // Counts over the whole exchange. With a limit of 5, the fifth redirect is followed and the
    // sixth fails.
    if (++redirects_ > limits_.maxRedirects) {
        error_ = UrlError::make(UrlError::kTooManyRedirects, "Too many redirects.", current_.url);
        return Outcome::Failed;
    }

    HttpRequest following = current_;
    following.url = next->absoluteString();
    // A PUT stays a PUT with its body after 302 but becomes a GET after 303. 307 and 308 keep the
    // method and body in every case.
    bool becomesGet = (status == 303 && current_.method != "HEAD") ||
                      ((status == 301 || status == 302) && current_.method == "POST");
    if (becomesGet) {
        following.method = "GET";
        following.body.clear();
        following.headers.remove("Content-Type");
        following.headers.remove("Content-Length");
    }
    // These headers were meant for the first origin. They are gone for good, even if a later hop
    // leads back there; stored cookies are chosen anew for each URL in setUp.
    if (!sameOrigin(*url, *next)) {
        following.headers.remove("Authorization");
        following.headers.remove("Cookie");
    }
    current_ = std::move(following);
    return Outcome::Redirected;
}

// libcurl hands over one whole header line at a time, without a terminating zero. Any return value
// other than `length` stops the transfer.
std::size_t CurlExchange::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<CurlExchange*>(self);
    std::size_t length = size * count;
    std::string_view line(data, length);
    exchange->headerBytes_ += length;
    if (exchange->headerBytes_ > kMaxHeaderBytes) {
        exchange->headersTooLarge_ = true;
        return 0;
    }
    applyHeaderLine(exchange->response_.headers, line);
    return length;
}

void CurlExchange::applyHeaderLine(HttpHeaders& headers, std::string_view line) {
    // A status line starts each head, so the fields that remain at the end are those of the last
    // head.
    if (line.substr(0, 5) == "HTTP/") {
        // A new head (after an interim 1xx reply) replaces what came before.
        headers = HttpHeaders{};
        return;
    }
    std::string_view content = trimHeader(line);
    if (content.empty()) return;
    // Looks at `line`, because trimming has removed the leading blank from `content`. A folded
    // line with no field before it is read as an ordinary one.
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
        // A folded continuation of the previous field.
        headers.appendToLastValue(content);
        return;
    }
    // Only the first colon divides, so a Location value keeps the colons of its URL. A line
    // without a colon is dropped.
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return;
    headers.add(std::string(trimHeader(content.substr(0, colon))), std::string(trimHeader(content.substr(colon + 1))));
}

std::size_t CurlExchange::onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<CurlExchange*>(self);
    std::size_t length = size * count;
    if (exchange->current_.bodySink) {
        // Decided once per hop, at the first piece of body, when the head is complete. A reply
        // without a body never reaches this point, so its sink gets no beginBody.
        if (exchange->sinkState_ == SinkState::Undecided) exchange->sinkState_ = exchange->decideSink();
        if (exchange->sinkState_ == SinkState::Taking) {
            if (!exchange->current_.bodySink->writeBody(reinterpret_cast<const std::uint8_t*>(data), length)) {
                exchange->sinkFailed_ = true;
                return 0;
            }
            return length;
        }
    }
    // Checked before the bytes are added, so body_ never grows beyond the limit. Decoded bytes are
    // what counts, and data given to a sink is not limited here.
    if (exchange->body_.size() + length > exchange->limits_.maxBodyBytes) {
        exchange->bodyTooLarge_ = true;
        return 0;
    }
    if (exchange->body_.empty()) exchange->reserveForBody(length);
    exchange->body_.insert(exchange->body_.end(), reinterpret_cast<const std::uint8_t*>(data),
                           reinterpret_cast<const std::uint8_t*>(data) + length);
    return length;
}

void CurlExchange::reserveForBody(std::size_t first) {
    // A long reply announces its length: its bytes go into one block of that
    // size, not into blocks that double as it comes (each a fresh mapping
    // whose pages are faulted in, and a copy of all before it). A coded body
    // (gzip, deflate) announces its coded length and comes out longer: it
    // gets room for a few times that, which costs address space only, as
    // the pages it doesn't fill are never touched.
    curl_off_t announced = -1;
    if (!easy_ || curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK) return;
    // A length that is not known comes as -1 and ends here, as does a body that arrived whole in
    // its first piece.
    if (announced <= static_cast<curl_off_t>(first)) return;
    std::uint64_t length = static_cast<std::uint64_t>(announced);
    // No room is set aside for a reply announced as too large; onBody stops it when the bytes
    // really pass the limit.
    if (length > limits_.maxBodyBytes) return;
    // A gzip body announced as 1 MiB gets room for 4 MiB, or for the limit if that is less.
    if (response_.headers.contains("Content-Encoding")) length = std::min<std::uint64_t>(length * 4, limits_.maxBodyBytes);
    if (length > body_.capacity()) body_.reserve(static_cast<std::size_t>(length));
}

CurlExchange::SinkState CurlExchange::decideSink() {
    long status = 0;
    // Asked of the handle because response_.statusCode is filled in only after the transfer, by
    // completeHop.
    if (easy_) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    const bool isRedirect = isRedirectStatus(status);
    // A redirect that will be followed keeps its body to itself.
    if (isRedirect && current_.followRedirects && response_.headers.contains("Location")) return SinkState::Keeping;
    HttpResponse head;
    head.url = current_.url;
    head.statusCode = static_cast<int>(status);
    head.headers = response_.headers;
    // A sink that declines is not an error: the body is collected in memory instead, under the
    // size limit.
    return current_.bodySink->beginBody(head) ? SinkState::Taking : SinkState::Keeping;
}

// Folds libcurl's many codes into the few of UrlError. A code without a case of its own stays
// kUnknown, but its number and text are kept in the user info.
Error CurlExchange::errorFor(CURLcode code, const std::string& detail, const std::string& url) {
    std::int64_t mapped = UrlError::kUnknown;
    std::string description;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            mapped = UrlError::kTimedOut;
            description = "The request timed out.";
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            mapped = UrlError::kCannotFindHost;
            description = "A server with the specified hostname could not be found.";
            break;
        case CURLE_COULDNT_CONNECT:
            mapped = UrlError::kCannotConnectToHost;
            description = "Could not connect to the server.";
            break;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            mapped = UrlError::kNetworkConnectionLost;
            description = "The network connection was lost.";
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            mapped = UrlError::kServerCertificateUntrusted;
            description = "The certificate for this server is invalid.";
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
            mapped = UrlError::kSecureConnectionFailed;
            description = "A TLS error has occurred and a secure connection to the server cannot be made.";
            break;
        case CURLE_URL_MALFORMAT:
            mapped = UrlError::kBadUrl;
            description = "The URL is not valid.";
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            mapped = UrlError::kUnsupportedUrl;
            description = "The URL's scheme is not supported.";
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            mapped = UrlError::kTooManyRedirects;
            description = "Too many redirects.";
            break;
        case CURLE_BAD_CONTENT_ENCODING:
            mapped = UrlError::kCannotDecodeRawData;
            description = "The reply's content encoding could not be decoded.";
            break;
        case CURLE_WEIRD_SERVER_REPLY:
            mapped = UrlError::kBadServerResponse;
            description = "The server's reply could not be read.";
            break;
        case CURLE_ABORTED_BY_CALLBACK:
            mapped = UrlError::kCancelled;
            description = "cancelled";
            break;
        default:
            description = "The request failed.";
            break;
    }
    Error error = UrlError::make(mapped, description, url);
    Value info = error.userInfo();
    info.set("curlCode", Value(static_cast<int>(code)));
    info.set("curlMessage", detail.empty() ? std::string(curl_easy_strerror(code)) : detail);
    // Built again with the same domain and code, so that the additions to the user info are part
    // of the error returned.
    return Error(error.domain(), error.code(), std::move(info));
}

}  // namespace platform
