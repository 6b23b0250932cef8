/*
 * Keeps strong references to account requests in two process-wide sets, one for each request type,
 * so that a request lives on while nothing else owns it. Adding and removing go through one shared
 * mutex, and the snapshot calls copy a set under that same mutex. An entry stays until it is
 * removed, so each add needs a matching remove.
 */
#include "account/KNPassportRequestMemoryHolder.h"

#include <mutex>
#include <set>

namespace {

struct RequestSet {
    std::mutex mutex;
    std::set<std::shared_ptr<KNPassportRequest>> requests;
    std::set<std::shared_ptr<KNPassportCARequest>> caRequests;
};

RequestSet& requestSet() {
    // Never destroyed: connections may still finish while the process exits.
    static auto* set = new RequestSet;
    return *set;
}

}  // namespace

std::vector<std::shared_ptr<KNPassportRequest>> KNPassportRequestMemoryHolder::sharedRequestSet() {
    auto& set = requestSet();
    std::lock_guard lock(set.mutex);
    // The copy holds strong references of its own: the caller can walk it without the lock, and a
    // request removed meanwhile stays alive until the copy goes.
    return {set.requests.begin(), set.requests.end()};
}

std::shared_ptr<KNPassportRequest> KNPassportRequestMemoryHolder::addKNPassportRequest(
    std::shared_ptr<KNPassportRequest> request) {
    if (!request) return request;
    auto& set = requestSet();
    std::lock_guard lock(set.mutex);
    // Adding a request twice leaves one entry, so a single remove undoes both.
    set.requests.insert(request);
    return request;
}

void KNPassportRequestMemoryHolder::removeKNPassportRequest(const std::shared_ptr<KNPassportRequest>& request) {
    if (!request) return;
    // Declared before the lock guard and therefore destroyed after it, so a request's destructor
    // never runs while the mutex is held.
    std::shared_ptr<KNPassportRequest> last;
    auto& set = requestSet();
    std::lock_guard lock(set.mutex);
    auto it = set.requests.find(request);
    if (it == set.requests.end()) return;
    // The request may go with it: let it go outside the lock.
    last = *it;
    set.requests.erase(it);
}

std::vector<std::shared_ptr<KNPassportCARequest>> KNPassportRequestMemoryHolder::sharedCARequestSet() {
    auto& set = requestSet();
    std::lock_guard lock(set.mutex);
    return {set.caRequests.begin(), set.caRequests.end()};
}

void KNPassportRequestMemoryHolder::addKNPassportCARequest(std::shared_ptr<KNPassportCARequest> request) {
    if (!request) return;
    auto& set = requestSet();
    std::lock_guard lock(set.mutex);
    set.caRequests.insert(std::move(request));
}

void KNPassportRequestMemoryHolder::removeKNPassportCARequest(const std::shared_ptr<KNPassportCARequest>& request) {
    if (!request) return;
    std::shared_ptr<KNPassportCARequest> last;
    auto& set = requestSet();
    std::lock_guard lock(set.mutex);
    auto it = set.caRequests.find(request);
    if (it == set.caRequests.end()) return;
    last = *it;
    set.caRequests.erase(it);
}
