// Faults that the simulator switches on per path: delays, dropped connections,
// status codes, malformed or mistyped JSON and truncated bodies.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud-sim/Scenario.h"

namespace cloudsim {

struct Fault {
    int id = 0;
    std::string service;  // "cloud", "account", "token", "stats"; "" for any
    std::string path;     // exact path, or a prefix ending in "*"; "" for any
    std::string method;   // "" for any
    int skip = 0;         // matching requests let through before it fires
    int count = -1;       // how many times it fires; -1 for always
    int delayMs = 0;      // wait before answering
    int status = 0;       // answer with this status and `body` instead of serving
    std::optional<std::string> body;
    std::string drop;     // "before": close without a reply; "midBody": close inside the body
    bool malformedJson = false;  // the reply's JSON text is cut in half
    bool wrongTypes = false;     // every value but "code"/"status" gets a wrong type
    Json patch = Json::array();  // [{"pointer": "/result/list/0/isOnline", "value": "abc"}]
    double truncate = 0;         // keep only this share of the body (0 < t < 1)

    int seen = 0;   // matching requests so far
    int fired = 0;  // times it fired so far

    bool matches(const std::string& service, const std::string& method,
                 const std::string& path) const;
    bool changesReply() const { return malformedJson || wrongTypes || !patch.empty(); }

    Json toJson() const;
    static std::optional<Fault> fromJson(const Json& json, std::string* error);
};

// Changes a reply object as the fault asks: wrong types, then the patch.
void applyReplyFaults(const Fault& fault, Json& reply);
// Half of the text, which no longer parses as an object.
std::string malformJson(const std::string& text);

class FaultSet {
public:
    int add(Fault fault);
    bool remove(int id);
    void clear();
    Json list() const;
    // The first fault that fires for this request, counted as fired.
    std::optional<Fault> take(const std::string& service, const std::string& method,
                              const std::string& path);

private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    int nextId_ = 1;
};

}  // namespace cloudsim
