#pragma once

#include <cstdint>
#include <string>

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
// The peak resident memory so far, in kB.
long peakResidentMemoryKb();
// The process's threads now; 0 when the kernel does not tell.
int threadCount();

// Keeps the allocator to at most `arenas` arenas (each thread that allocates
// would otherwise get one of its own, whose free pages stay with it), and
// lets it return free memory at the top of the heap sooner.
void limitMallocArenas(int arenas);
// Hands the allocator's free pages back to the system, those between blocks
// still in use included (the heap otherwise keeps every page it ever wrote).
void releaseFreeMemory();

// Stop signals (SIGINT, SIGTERM) for programs that end cleanly on Ctrl-C:
// blockStopSignals() keeps them from every thread started afterwards (call it
// first thing in main); waitForStopSignal() then waits for the next one on
// the calling thread.
void blockStopSignals();
void waitForStopSignal();

}  // namespace platform::process
