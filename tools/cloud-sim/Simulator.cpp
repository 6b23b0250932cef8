#include "cloud-sim/SimulatorImpl.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <set>

#include "cloud-sim/Crypto.h"
#include "cloud-sim/Http.h"

namespace cloudsim {

namespace {

// Bounds memory in long runs: record() discards the oldest entries beyond this count, while the
// sequence numbers keep rising.
constexpr std::size_t kMaxLoggedRequests = 20000;
constexpr const char* kRegions[] = {"cn", "sg", "tw", "in", "hk", "us", "de", "ru"};

// Shuts the socket down instead of closing it, because the HTTP server still owns the descriptor
// and closes it later. Closing it here could hit an unrelated connection that had been given the
// same number.
void dropConnection(const httplib::Request& req) {
    if (req.ssl == nullptr) return;
    int fd = SSL_get_fd(req.ssl);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Collects the names the server certificate must cover. The set merges the built-in regions with
// the account countries, so "DE" in an account adds nothing to the existing "de". The wildcard
// already covers such one-label prefixes in TLS, but the explicit names are what hostNamesOf() can
// hand out.
std::vector<std::string> namesFor(const Scenario& scenario) {
    std::set<std::string> countries(std::begin(kRegions), std::end(kRegions));
    for (const auto& account : scenario.accounts) {
        if (!account.country.empty()) countries.insert(lower(account.country));
    }
    const Hosts& h = scenario.hosts;
    std::vector<std::string> names{lower(h.api), "*." + lower(h.api)};
    for (const auto& country : countries) names.push_back(country + "." + lower(h.api));
    for (const auto* host : {&h.account, &h.token, &h.stats, &h.router, &h.web, &h.channel}) {
        std::string name = lower(*host);
        // Several services may be configured on the same host, so a name is added only once.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    names.push_back("localhost");
    return names;
}

}  // namespace

// Leaves out wildcard entries, which are valid in a certificate but are not names a client can
// connect to.
std::vector<std::string> hostNamesOf(const Scenario& scenario) {
    std::vector<std::string> names;
    for (auto& name : namesFor(scenario)) {
        if (name.rfind("*.", 0) != 0) names.push_back(name);
    }
    return names;
}

// Port 443 is the HTTPS default and is left out; with port 8443 the result ends in ":8443".
std::string authorityOf(const std::string& host, int port) {
    return port == 443 ? host : host + ":" + std::to_string(port);
}

namespace {

bool pathMatches(const std::string& pattern, const std::string& path) {
    if (pattern.empty()) return true;
    if (pattern.back() == '*') return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return path == pattern;
}

Json defaultFaultBody(int status) {
    if (status == 401) return Json{{"code", 401}, {"message", "auth err"}};
    return Json{{"code", status}, {"message", "simulated failure"}};
}

}  // namespace

Json cloudError(int code, const std::string& message) {
    return Json{{"code", code}, {"message", message}};
}

// Gives a user id as a JSON number when that loses nothing, else as the original text. "123456"
// becomes 123456, while "007" stays a string because a number would drop its zeros. Eighteen
// digits are the limit because every such value fits in a signed 64-bit integer, so std::stoll
// cannot overflow.
Json userIdValue(const std::string& userId) {
    if (userId.empty() || userId.size() > 18 || userId[0] == '0') return userId;
    for (char c : userId) {
        if (c < '0' || c > '9') return userId;
    }
    return std::stoll(userId);
}

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has; a shorter b would be read past its end.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// A clock supplied in the options replaces everything, offsets included. Otherwise both offsets
// are added to the system time: a scenario offset of 3600 and a runtime offset of -600 give a
// clock 3000 seconds ahead. It takes no mutex, so it can be called with the state mutex held, as
// stateJson() does.
double Simulator::Impl::now() const {
    if (options.clock) return options.clock();
    const double offset = clockOffset.load();
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count() + scenario.clockOffset + offset;
}

std::string Simulator::Impl::authority(const std::string& host) const {
    return authorityOf(host, port);
}

// Maps a Host name without port to a service, or to an empty string when none fits. The host is
// compared as passed in against lower-cased names, so it must already be in lower case to match.
std::string Simulator::Impl::serviceOfHost(const std::string& host) const {
    const Hosts& h = scenario.hosts;
    const std::string api = lower(h.api);
    if (host == api) return "cloud";
    // Accepts exactly one label before the API host. The first dot must be the one just before the
    // API name, so "de." in front of it matches and "a.b." does not, which is also the reach of
    // the certificate's wildcard.
    if (host.size() > api.size() + 1 && host.compare(host.size() - api.size(), api.size(), api) == 0 &&
        host[host.size() - api.size() - 1] == '.' &&
        host.find('.') == host.size() - api.size() - 1) {
        return "cloud";
    }
    if (host == lower(h.token)) return "token";
    if (host == lower(h.account)) return "account";
    if (host == lower(h.stats)) return "stats";
    if (host == lower(h.router)) return "router";
    if (host == lower(h.web)) return "web";
    if (host == lower(h.channel)) return "channel";
    return "";
}

// The number is assigned and the entry appended under the same lock, so log order and "seq" order
// agree even when handlers finish at the same time.
void Simulator::Impl::record(Json entry) {
    std::lock_guard lock(mutex);
    entry["seq"] = nextSeq++;
    log.push_back(std::move(entry));
    while (log.size() > kMaxLoggedRequests) log.pop_front();
}

// Answers one request from either the TLS or the channel listener, on a worker thread. The log
// entry is built up along the way and the serve methods may add to it. Each return comes after a
// record() call, and a new early exit must keep to that or the request will be absent from the
// log.
void Simulator::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    const std::string host = hostWithoutPort(req.get_header_value("Host"));
    std::string service = serviceOfHost(host);
    if (service == "account" && lower(scenario.hosts.account) == lower(scenario.hosts.token) &&
        req.path.rfind("/sts", 0) == 0) {
        service = "token";
    }
    Json entry{{"time", now()}, {"service", service}, {"host", host}, {"method", req.method},
               {"path", req.path}};
    if (req.has_header("User-Agent")) entry["userAgent"] = req.get_header_value("User-Agent");
    // The header follows the simulated clock, so a client that reads server time from it sees the
    // configured offsets.
    res.set_header("Date", httpDate(now()));

    std::optional<Fault> fault;
    // Requests for an unknown host never ask for a fault, so they cannot use one up.
    if (!service.empty()) fault = faults.take(service, req.method, req.path);
    if (fault) {
        entry["fault"] = fault->id;
        // The wait happens without the state mutex, so it holds up this worker but not the other
        // requests. A fault with only a delay then goes on to the normal service.
        if (fault->delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
        }
        if (fault->drop == "before") {
            // Recorded first: once the connection is gone the client may
            // already be asking what was received.
            res.status = 500;
            // Zero in the log marks a request that got no HTTP reply; the 500 set above is not
            // what the log reports.
            entry["status"] = 0;
            entry["outcome"] = "dropped";
            record(std::move(entry));
            dropConnection(req);
            return;
        }
        // A status fault answers before any serve method runs, so the request leaves accounts and
        // devices as they were.
        if (fault->status != 0) {
            res.status = fault->status;
            if (fault->body) {
                res.set_content(*fault->body, "application/json");
            } else {
                res.set_content(defaultFaultBody(fault->status).dump(), "application/json");
            }
            entry["status"] = fault->status;
            entry["outcome"] = "fault status";
            record(std::move(entry));
            return;
        }
    }

    Reply reply;
    try {
        // A null ssl pointer tells the plain listener from the TLS one, since both share this
        // handler.
        if (req.ssl == nullptr && service != "channel") {
            // The plain listener serves the encrypted channel only.
            reply = Reply::ofJson(cloudError(-1, "plain HTTP is not served on host " + host), 421);
            entry["outcome"] = "plain HTTP refused";
        } else if (service == "channel" || (service == "account" && req.path == "/ca/getTokenCA")) {
            // The channel host has two roles: over the plain listener it carries channel traffic,
            // over TLS it hands out the channel token. The account path can only arrive here over
            // TLS, as the check above has refused it otherwise.
            reply = req.ssl == nullptr ? serveChannel(req, entry) : serveChannelToken(req, entry);
        } else if (service == "cloud") {
            reply = req.path == "/app/stat/stat_info"             ? serveStat(req, entry)
                    : req.path == "/app/thirdlogin/weixintoken" ? serveSocialToken(req, entry)
                                                                 : serveCloud(req, entry);
        } else if (service == "account") {
            reply = serveAccount(req, entry);
        } else if (service == "token") {
            reply = serveToken(req, entry);
        } else if (service == "stats") {
            reply = serveAnalytics(req, entry);
        } else if (service == "router") {
            reply = serveRouter(req, entry);
        } else if (service == "web") {
            // On true the response has been written straight into res, so the reply shaping below
            // is skipped. That is why the mid-body drop has to be passed in here.
            if (serveWebFile(req, res, entry, fault && fault->drop == "midBody")) {
                record(std::move(entry));
                return;
            }
            reply = serveWeb(req, entry);
        } else {
            reply = Reply::ofJson(cloudError(-1, "no simulated service on host " + host), 421);
            entry["outcome"] = "unknown host";
        }
    } catch (const std::exception& e) {
        reply = Reply::ofJson(cloudError(-1, std::string("simulator failure: ") + e.what()), 500);
        entry["outcome"] = "simulator failure";
    }

    // The order matters: field changes need the JSON tree, malformed JSON needs its text, and the
    // prefix goes in front of either. Encryption then covers all of that, and truncation comes
    // last so that it cuts the bytes actually sent. A factor of 0.5 on 301 bytes leaves 150.
    if (fault && reply.hasJson) applyReplyFaults(*fault, reply.json);
    std::string text = reply.hasJson ? reply.json.dump() : reply.text;
    if (fault && fault->malformedJson) text = malformJson(text);
    text = reply.prefix + text;
    if (reply.encryptWith) {
        auto coder = Rc4DropCoder::fromBase64Key(*reply.encryptWith);
        if (coder) text = coder->encryptToBase64(text);
    }
    if (fault && fault->truncate > 0) {
        text.resize(static_cast<std::size_t>(static_cast<double>(text.size()) * fault->truncate));
    }
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.status = reply.status;
    if (fault && fault->drop == "midBody") {
        // The provider runs after this method has returned, so the lambda shares ownership of the
        // body.
        auto body = std::make_shared<std::string>(std::move(text));
        res.set_content_provider(
            body->size(), reply.contentType,
            [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // The full size is announced but only half is written: for 101 bytes the client
                // gets 50. The offset test keeps a repeated call from sending the first half
                // again.
                if (offset == 0 && body->size() > 1) sink.write(body->data(), body->size() / 2);
                return false;  // the rest never comes: the connection closes
            });
        entry["outcome"] = "dropped in the body";
    } else {
        res.set_content(text, reply.contentType);
    }
    entry["status"] = reply.status;
    // Serve methods may have set a more precise outcome, so the default only fills a gap.
    if (!entry.contains("outcome")) entry["outcome"] = reply.status < 400 ? "ok" : "error";
    // Taken after the response is filled in, so the copied headers include those set above. The
    // key is stored along with an encrypted reply, since the body in the log is cipher text.
    if (options.recordReplies) {
        Json headers = Json::array();
        for (const auto& [name, value] : res.headers) headers.push_back(Json::array({name, value}));
        constexpr std::size_t kMaxRecordedBody = 64 * 1024;
        Json recorded{{"status", reply.status}, {"headers", std::move(headers)},
                      {"contentType", reply.contentType}, {"body", text.substr(0, kMaxRecordedBody)}};
        if (reply.encryptWith) recorded["key"] = *reply.encryptWith;
        entry["reply"] = std::move(recorded);
    }
    record(std::move(entry));
}

// An empty service or pattern means no filter on that field. Entries are copied under the lock, so
// the result is a snapshot that later requests do not change.
Json Simulator::Impl::filteredLog(const std::string& service, const std::string& pattern) const {
    std::lock_guard lock(mutex);
    Json out = Json::array();
    for (const auto& entry : log) {
        if (!service.empty() && entry.value("service", "") != service) continue;
        if (!pathMatches(pattern, entry.value("path", ""))) continue;
        out.push_back(entry);
    }
    return out;
}

// Builds the whole snapshot under one lock, so accounts, devices and subscriptions belong to the
// same moment. now() runs inside it, so a custom clock must not call back into methods that take
// this mutex.
Json Simulator::Impl::stateJson() const {
    std::lock_guard lock(mutex);
    Json accountsJson = Json::array();
    for (const auto& [userId, account] : accounts) {
        Json tokens = Json::object();
        for (const auto& [sid, list] : account.tokens) {
            Json items = Json::array();
            for (const auto& token : list) {
                // An expiry of 0 means the token does not expire; otherwise it is valid only while
                // the expiry is strictly later than now.
                items.push_back({{"expiresAt", token.expiresAt},
                                 {"valid", token.expiresAt == 0 || token.expiresAt > now()}});
            }
            tokens[sid] = items;
        }
        Json push = Json::object();
        for (const auto& [deviceId, pushId] : account.pushBindings) push[deviceId] = pushId;
        accountsJson.push_back({{"userId", userId},
                                {"country", account.spec.country},
                                {"passTokenRevoked", account.passTokenRevoked},
                                {"logins", account.logins},
                                {"serviceTokens", tokens},
                                {"pushBindings", push}});
    }
    Json devicesJson = Json::array();
    for (const auto& device : devices) {
        devicesJson.push_back({{"did", device.spec.did},
                               {"model", device.spec.model},
                               {"online", device.spec.online},
                               {"props", device.spec.props},
                               {"name", device.spec.name},
                               {"owner", device.spec.owner},
                               {"sharedWith", device.spec.sharedWith},
                               {"firmwareState", device.firmwareState},
                               {"location", device.location}});
    }
    Json scenesJson = Json::array();
    for (const auto& [id, scene] : scenes) scenesJson.push_back(scene);
    Json subscriptionsJson = Json::object();
    for (const auto& [user, records] : subscriptions) {
        Json mine = Json::object();
        for (const auto& [did, record] : records) mine[did] = record;
        subscriptionsJson[user] = mine;
    }
    return {{"accounts", accountsJson},
            {"devices", devicesJson},
            {"scenes", scenesJson},
            {"subscriptions", subscriptionsJson},
            {"statUploads", statUploads},
            {"storeStatUploads", storeStatUploads},
            {"analytics", analyticsForms},
            {"faults", faults.list()}};
}

// ---- Simulator ----

Simulator::Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The listener threads use a raw pointer to Impl, and destroying a joinable std::thread ends the
// process, so they must be joined before the members go.
Simulator::~Simulator() { stop(); }

// Returns null on failure. The failure returns all come before the first thread is launched, so
// there is nothing to stop or join on those paths; a new step that can fail belongs before the
// launches too.
std::unique_ptr<Simulator> Simulator::start(Options options, std::string* error) {
    std::signal(SIGPIPE, SIG_IGN);  // a dropped connection must not end the process
    auto impl = std::make_unique<Impl>();

    if (options.scenario) {
        impl->scenario = *options.scenario;
    } else if (!options.scenarioFile.empty()) {
        auto scenario = loadScenario(options.scenarioFile, error);
        if (!scenario) return nullptr;
        impl->scenario = std::move(*scenario);
    }

    // The first source given wins: PEM data, then files, then the data directory, then a fresh
    // authority. One of the two file names is enough to choose the file branch. caFile is set only
    // where the certificate has a path on disk.
    if (options.ca) {
        impl->ca = CertificateAuthority::fromPem(*options.ca, error);
    } else if (!options.caCertFile.empty() || !options.caKeyFile.empty()) {
        impl->ca = CertificateAuthority::fromFiles(options.caCertFile, options.caKeyFile, error);
        impl->caFile = options.caCertFile;
    } else if (!options.dataDir.empty()) {
        impl->ca = CertificateAuthority::loadOrCreateIn(options.dataDir, error);
        impl->caFile = options.dataDir / "ca.pem";
    } else {
        impl->ca = CertificateAuthority::create("Ombrik cloud-sim test authority", error);
    }
    if (!impl->ca) return nullptr;

    // impl->now() cannot be used yet: the options are moved into impl further down, so it would
    // miss a custom clock.
    const double start = [&] {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        double t = options.clock ? options.clock()
                                 : std::chrono::duration<double>(since).count() +
                                       impl->scenario.clockOffset;
        return t;
    }();
    for (const auto& spec : impl->scenario.accounts) {
        AccountState account;
        account.spec = spec;
        account.passToken = spec.passToken;
        account.passTokenRevoked = spec.passTokenRevoked;
        // With a start time of 1000, a lifetime of 3600 gives 4600. A lifetime of zero or less
        // gives 0, the mark for a token without expiry.
        double expires = spec.serviceTokenLifetime > 0 ? start + spec.serviceTokenLifetime : 0;
        account.tokens[impl->scenario.cloudSid].push_back({spec.serviceToken, expires});
        impl->accounts.emplace(spec.userId, std::move(account));
    }
    for (const auto& spec : impl->scenario.devices) impl->devices.emplace_back().spec = spec;
    for (const auto& json : impl->scenario.faults) {
        auto fault = Fault::fromJson(json, error);
        if (!fault) return nullptr;
        impl->faults.add(std::move(*fault));
    }

    // The loopback address is included so that clients connecting by IP can also verify the
    // certificate.
    auto leaf = impl->ca->issueServer(namesFor(impl->scenario), {"127.0.0.1"}, error);
    if (!leaf) return nullptr;
    X509Ptr cert = parseCertificate(leaf->certPem);
    KeyPtr key = parsePrivateKey(leaf->keyPem);
    impl->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    if (!impl->server->is_valid()) {
        if (error) *error = "cannot set up TLS";
        return nullptr;
    }
    // A worker stays with its connection during keep-alive and fault delays, so at least two are
    // needed for one client not to block another. The short keep-alive timeout below frees workers
    // held by idle connections.
    const int threads = std::max(2, options.threads);
    impl->server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    impl->server->set_keep_alive_timeout(2);
    // A reply's head and body go out in separate writes: without this the
    // body would wait for the client's delayed acknowledgement of the head.
    impl->server->set_tcp_nodelay(true);
    // Moving the unique_ptr later does not move the Impl object, so this pointer stays valid for
    // the handlers and threads until the Simulator is destroyed.
    Impl* raw = impl.get();
    auto handler = [raw](const httplib::Request& req, httplib::Response& res) { raw->handle(req, res); };
    impl->server->Get(".*", handler);
    impl->server->Post(".*", handler);
    impl->server->Put(".*", handler);
    impl->server->Delete(".*", handler);
    impl->server->Patch(".*", handler);
    impl->server->Options(".*", handler);

    // Port 0 asks the system for a free port. Binding here, before the thread starts, means the
    // real port is known and connections can queue by the time start() returns.
    if (options.port == 0) {
        impl->port = impl->server->bind_to_any_port("127.0.0.1");
    } else {
        impl->port = impl->server->bind_to_port("127.0.0.1", options.port) ? options.port : -1;
    }
    if (impl->port <= 0) {
        if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(options.port);
        return nullptr;
    }

    // A negative port turns the control listener off, 0 picks a free port, and a positive value is
    // used as given. The channel port below follows the same rule.
    if (options.controlPort >= 0) {
        impl->control = std::make_unique<httplib::Server>();
        impl->control->set_tcp_nodelay(true);
        impl->control->new_task_queue = [] { return new httplib::ThreadPool(4); };
        impl->setupControl();
        if (options.controlPort == 0) {
            impl->controlPort = impl->control->bind_to_any_port("127.0.0.1");
        } else {
            impl->controlPort =
                impl->control->bind_to_port("127.0.0.1", options.controlPort) ? options.controlPort : -1;
        }
        if (impl->controlPort <= 0) {
            if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(options.controlPort);
            return nullptr;
        }
    }
    if (options.channelPort >= 0) {
        impl->channel = std::make_unique<httplib::Server>();
        impl->channel->set_tcp_nodelay(true);
        impl->channel->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
        impl->channel->set_keep_alive_timeout(2);
        impl->channel->Get(".*", handler);
        impl->channel->Post(".*", handler);
        impl->channelPort = options.channelPort == 0
                                ? impl->channel->bind_to_any_port("127.0.0.1")
                                : (impl->channel->bind_to_port("127.0.0.1", options.channelPort) ? options.channelPort
                                                                                                  : -1);
        if (impl->channelPort <= 0) {
            if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(options.channelPort);
            return nullptr;
        }
    }
    // Must come after the last read of the local options and before the threads start, because
    // handle() reads impl->options without a lock.
    impl->options = std::move(options);

    // listen_after_bind() blocks until the listener ends. The flag set after it lets stop() go on
    // when the loop is already over and would never report itself as running.
    impl->serverThread = std::thread([raw] {
        raw->server->listen_after_bind();
        raw->serverDone = true;
    });
    if (impl->channel) {
        impl->channelThread = std::thread([raw] {
            raw->channel->listen_after_bind();
            raw->channelDone = true;
        });
    }
    if (impl->control) {
        impl->controlThread = std::thread([raw] {
            raw->control->listen_after_bind();
            raw->controlDone = true;
        });
    }
    return std::unique_ptr<Simulator>(new Simulator(std::move(impl)));
}

// The atomic exchange lets only the first call do the work, so an explicit stop() followed by the
// destructor is fine. It must not be called from a request handler: the join would wait for the
// very worker that is making the call.
void Simulator::stop() {
    if (!impl_ || impl_->stopped.exchange(true)) return;
    // A listener stops only once its accept loop runs; a stop asked before that
    // would be lost and leave the loop running.
    auto stopListener = [](httplib::Server* server, std::thread& thread, std::atomic<bool>& done) {
        // A listener that was turned off has a null server, and there is nothing to join for it.
        if (!server || !thread.joinable()) return;
        while (!done && !server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server->stop();
        thread.join();
    };
    stopListener(impl_->server.get(), impl_->serverThread, impl_->serverDone);
    stopListener(impl_->control.get(), impl_->controlThread, impl_->controlDone);
    stopListener(impl_->channel.get(), impl_->channelThread, impl_->channelDone);
}

int Simulator::port() const { return impl_->port; }
int Simulator::controlPort() const { return impl_->controlPort; }
int Simulator::channelPort() const { return impl_->channelPort; }

void Simulator::setChannelDisabledSeconds(std::int64_t seconds) {
    std::lock_guard lock(impl_->mutex);
    impl_->channelDisabledSeconds = seconds;
}

void Simulator::expireChannelTokens() {
    std::lock_guard lock(impl_->mutex);
    impl_->channelTokens.clear();
}

// The count replaces whatever is left of an earlier one and is not added to it. The same holds for
// refuseChannelTokens().
void Simulator::failChannelTokenFetches(int count) {
    std::lock_guard lock(impl_->mutex);
    impl_->channelTokenFetchFailures = count;
}

void Simulator::refuseChannelTokens(int count) {
    std::lock_guard lock(impl_->mutex);
    impl_->channelTokenRefusals = count;
}

std::size_t Simulator::channelTokenCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->channelTokens.size();
}
// The scenario is filled in start() and read here without the lock. The setters below change the
// copies held in accounts and devices, and they should keep to those.
const Hosts& Simulator::hosts() const { return impl_->scenario.hosts; }
std::vector<std::string> Simulator::hostNames() const { return hostNamesOf(impl_->scenario); }
std::string Simulator::authority(const std::string& host) const { return impl_->authority(host); }

// An empty country and "cn" both use the bare API host; another country becomes its prefix,
// exactly as passed in.
std::string Simulator::cloudBaseUrl(const std::string& country) const {
    const std::string& api = impl_->scenario.hosts.api;
    if (country.empty() || country == "cn") return "https://" + impl_->authority(api) + "/app";
    return "https://" + impl_->authority(country + "." + api) + "/app";
}

const std::string& Simulator::caCertPem() const { return impl_->ca->pem().certPem; }
std::filesystem::path Simulator::caCertFile() const { return impl_->caFile; }

double Simulator::now() const { return impl_->now(); }

// Replaces the previous runtime offset; it comes on top of the scenario's own offset and has no
// effect with a custom clock.
void Simulator::setClockOffset(double seconds) { impl_->clockOffset.store(seconds); }

Json Simulator::requests() const { return impl_->filteredLog("", ""); }

Json Simulator::requests(const std::string& service, const std::string& pathPattern) const {
    return impl_->filteredLog(service, pathPattern);
}

void Simulator::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

int Simulator::addFault(const Fault& fault) { return impl_->faults.add(fault); }

std::optional<int> Simulator::addFault(const Json& json, std::string* error) {
    auto fault = Fault::fromJson(json, error);
    if (!fault) return std::nullopt;
    return impl_->faults.add(std::move(*fault));
}

bool Simulator::removeFault(int id) { return impl_->faults.remove(id); }
void Simulator::clearFaults() { impl_->faults.clear(); }
Json Simulator::faults() const { return impl_->faults.list(); }

// Moves every existing token of the account one second into the past, including those with expiry
// 0 that would otherwise last forever. At time 5000 they get 4999. Tokens added afterwards are not
// affected.
bool Simulator::expireServiceTokens(const std::string& userId) {
    const double t = now();
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->accounts.find(userId);
    if (it == impl_->accounts.end()) return false;
    for (auto& [sid, list] : it->second.tokens) {
        for (auto& token : list) token.expiresAt = t - 1;
    }
    return true;
}

bool Simulator::setPassTokenRevoked(const std::string& userId, bool revoked) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->accounts.find(userId);
    if (it == impl_->accounts.end()) return false;
    it->second.passTokenRevoked = revoked;
    return true;
}

bool Simulator::setSecurityNotice(const std::string& userId, const std::string& url) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->accounts.find(userId);
    if (it == impl_->accounts.end()) return false;
    it->second.spec.notificationUrl = url;
    // Supplies a placeholder when the scenario has no phone. Clearing the notice with an empty url
    // leaves the phone as it is.
    if (!url.empty() && it->second.spec.maskedPhone.empty()) it->second.spec.maskedPhone = "138****0000";
    return true;
}

std::optional<std::string> Simulator::passToken(const std::string& userId) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->accounts.find(userId);
    if (it == impl_->accounts.end()) return std::nullopt;
    return it->second.passToken;
}

// Returns the token added last for the service, without checking its expiry. An empty sid selects
// the scenario's cloud service.
std::optional<std::string> Simulator::serviceToken(const std::string& userId,
                                                   const std::string& sid) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->accounts.find(userId);
    if (it == impl_->accounts.end()) return std::nullopt;
    auto tokens = it->second.tokens.find(sid.empty() ? impl_->scenario.cloudSid : sid);
    if (tokens == it->second.tokens.end() || tokens->second.empty()) return std::nullopt;
    return tokens->second.back().value;
}

// The device pointer refers to shared state, so the lookup and the change have to stay under the
// same lock. An unknown did gives false and changes nothing.
bool Simulator::setDeviceOnline(const std::string& did, bool online) {
    std::lock_guard lock(impl_->mutex);
    DeviceState* device = impl_->findDevice(did);
    if (!device) return false;
    device->spec.online = online;
    return true;
}

bool Simulator::setDeviceProvisioned(const std::string& did, bool provisioned) {
    std::lock_guard lock(impl_->mutex);
    DeviceState* device = impl_->findDevice(did);
    if (!device) return false;
    device->spec.provisioned = provisioned;
    return true;
}

// The merge is shallow: each top-level key is replaced whole. Merging {"b":{"y":2}} into
// {"a":1,"b":{"x":1}} keeps a and leaves b as {"y":2}. A null value is stored as null and does not
// remove the key.
bool Simulator::mergeDeviceProps(const std::string& did, const Json& props) {
    if (!props.is_object()) return false;
    std::lock_guard lock(impl_->mutex);
    DeviceState* device = impl_->findDevice(did);
    if (!device) return false;
    for (const auto& [key, value] : props.items()) device->spec.props[key] = value;
    return true;
}

// Returns a copy, so the caller can keep using it after the lock is released, and changes to it do
// not reach the device.
std::optional<Json> Simulator::deviceProps(const std::string& did) const {
    std::lock_guard lock(impl_->mutex);
    DeviceState* device = impl_->findDevice(did);
    if (!device) return std::nullopt;
    return device->spec.props;
}

std::optional<Json> Simulator::bleDevice(const std::string& did) const {
    std::lock_guard lock(impl_->mutex);
    DeviceState* device = impl_->findDevice(did);
    if (!device) return std::nullopt;
    return Json{{"did", device->spec.did},       {"mac", device->spec.mac},       {"model", device->spec.model},
                {"owner", device->spec.owner},   {"token", device->bleToken},    {"bindKey", device->bleBindKey}};
}

Json Simulator::state() const { return impl_->stateJson(); }

}  // namespace cloudsim
