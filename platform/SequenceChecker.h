#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// Debug-build check that an object is used on one sequence only: the serial
// queue (or the main queue) the call runs on, or the thread when it runs on
// no queue. The checker binds to the first sequence that calls it; detach()
// lets the next caller bind it anew (an object handed over before use).
// In release builds it is empty and every check passes.
class SequenceChecker {
public:
#ifdef NDEBUG
    bool calledOnValidSequence() const { return true; }
    void detach() {}
#else
    bool calledOnValidSequence() const;
    void detach() { bound_.store(0, std::memory_order_relaxed); }

private:
    mutable std::atomic<std::uintptr_t> bound_{0};
#endif
};

// Stops a debug build with the object's name when the check fails.
void sequenceCheckFailed(const char* what, const char* file, int line);

}  // namespace platform

#ifdef NDEBUG
#define OMBRIK_DCHECK_SEQUENCE(checker, what) ((void)0)
#else
#define OMBRIK_DCHECK_SEQUENCE(checker, what)                                          \
    do {                                                                               \
        if (!(checker).calledOnValidSequence())                                        \
            ::platform::sequenceCheckFailed((what), __FILE__, __LINE__);               \
    } while (0)
#endif
