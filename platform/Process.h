#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class FileWatch;
class RunLoop;
}  // namespace platform

namespace platform::process {

// Facts about this process, from Linux.

// The process id.
std::int64_t id();
// The program's short name (its file name, as it was started).
std::string name();
// The parent process's command name as the kernel keeps it (at most 15
// characters); the empty text when it cannot be read.
std::string parentName();
// The process's own memory in kB: the private pages of its mappings (heap,
// stacks, written data), without the clean pages of shared libraries that
// other processes map too. 0 when the kernel does not tell.
long privateMemoryKb();
// The dirty part of it in kB (pages the process wrote; the measure a phone
// holds a widget to). 0 when the kernel does not tell.
long privateDirtyMemoryKb();
// Both at once, from one reading of the kernel's account (which walks every
// mapping of the process, so costs a few hundred microseconds a reading).
struct PrivateMemory {
    long totalKb = 0;
    long dirtyKb = 0;
};
PrivateMemory privateMemory();
// The peak resident memory so far, in kB.
long peakResidentMemoryKb();
// The process's threads now; 0 when the kernel does not tell.
int threadCount();

// The process's limit on open descriptors: the soft one that applies now and
// the hard one it may be raised to.
struct DescriptorLimit {
    long soft = 0;
    long hard = 0;
};
// None when the kernel does not tell.
std::optional<DescriptorLimit> descriptorLimit();
// Raises the soft limit to the hard one (an unlimited hard limit raises it
// to the most the kernel allows a process to open) and answers the limit
// that applies afterwards; none when it can't be read.
std::optional<DescriptorLimit> raiseDescriptorLimit();
// Sets the soft limit (at most the hard one); false when refused.
bool setSoftDescriptorLimit(long soft);
// The descriptors open now; 0 when the kernel does not tell.
int openDescriptorCount();

// Keeps the allocator to at most `arenas` arenas (each thread that allocates
// would otherwise get one of its own, whose free pages stay with it), and
// lets it return free memory at the top of the heap sooner.
void limitMallocArenas(int arenas);
// Hands the allocator's free pages back to the system, those between blocks
// still in use included (the heap otherwise keeps every page it ever wrote).
void releaseFreeMemory();
// Hands the whole pages of `bytes`' block beyond its size back to the system
// (a buffer that shrank where it is, a reply decoded in place, say): they
// count as the process's memory again only once written. The block stays
// the vector's, with its capacity; what lay beyond the size is gone.
void releaseSpareCapacity(std::vector<std::uint8_t>& bytes);

// Stop signals (SIGINT, SIGTERM) for programs that end cleanly on Ctrl-C.
// blockStopSignals() keeps them from the calling thread and from every thread
// it starts afterwards: called first thing in main, before any thread starts,
// it leaves them pending for the whole process, for a StopSignalWatch to read.
void blockStopSignals();

// From now on a stop signal ends the program at once with `status`, whatever
// its threads are doing (for a second Ctrl-C while a program stops in order):
// the calling thread takes the stop signals again, those already pending
// included, and exits on the first. The other threads keep them blocked.
void exitOnStopSignal(int status);

// Reports the stop signals that reach the process (which has them blocked in
// every thread, see blockStopSignals) on a run loop, one call per signal with
// its number, through a descriptor the loop watches: no thread of its own.
// A signal sent while one of its kind is still unreported is reported once.
class StopSignalWatch {
public:
    // None when the signals can't be watched.
    [[nodiscard]] static std::unique_ptr<StopSignalWatch> start(const std::shared_ptr<RunLoop>& loop,
                                                                std::function<void(int signal)> received);
    // Stops reporting; may go from any thread, also from its own callback.
    ~StopSignalWatch();
    StopSignalWatch(const StopSignalWatch&) = delete;
    StopSignalWatch& operator=(const StopSignalWatch&) = delete;

private:
    explicit StopSignalWatch(std::shared_ptr<FileWatch> watch) : watch_(std::move(watch)) {}

    std::shared_ptr<FileWatch> watch_;
};

}  // namespace platform::process
