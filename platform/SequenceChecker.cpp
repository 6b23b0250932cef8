#include "platform/SequenceChecker.h"

#include <cstdio>
#include <cstdlib>

#include "platform/DispatchQueue.h"

namespace platform {

namespace {

// The calling sequence: the serial or main queue running the caller, else
// the thread (a thread-local's address is unique while the thread lives).
std::uintptr_t currentSequence() {
    if (auto queue = DispatchQueue::current(); queue && queue->isSerial()) {
        return reinterpret_cast<std::uintptr_t>(queue.get());
    }
    thread_local char marker;
    return reinterpret_cast<std::uintptr_t>(&marker) | 1u;
}

}  // namespace

#ifndef NDEBUG
bool SequenceChecker::calledOnValidSequence() const {
    const std::uintptr_t here = currentSequence();
    std::uintptr_t expected = 0;
    if (bound_.compare_exchange_strong(expected, here, std::memory_order_relaxed)) return true;
    return expected == here;
}
#endif

void sequenceCheckFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: %s used off its sequence\n", file, line, what);
    std::abort();
}

}  // namespace platform
