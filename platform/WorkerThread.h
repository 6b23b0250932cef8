#pragma once

#include <functional>
#include <string>

namespace platform {

// Runs `work` on a new detached thread named `name` (at most 15 characters
// are kept). The thread owns what `work` captures and ends with it.
void startWorkerThread(std::string name, std::function<void()> work);

}  // namespace platform
