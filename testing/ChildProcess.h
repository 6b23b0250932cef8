#pragma once

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ombrik::test {

// A program a test starts and ends: a daemon it needs, or another copy of
// itself run elsewhere. Ended (TERM, then KILL) when the object goes; a test
// that crashes takes its children with it.
class ChildProcess {
public:
    struct Options {
        // Variables to set in the child's environment; a value of none removes
        // the variable.
        std::map<std::string, std::optional<std::string>> environment;
        // Where standard output and error go; /dev/null when empty.
        std::string outputFile;
    };

    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (looked up on PATH); false when it can't be forked.
    bool start(const std::vector<std::string>& argv, const Options& options = {});
    // Waits (real time) for the child to end: its exit status, 128 + the
    // signal that ended it, or none when it still runs after the time-out.
    std::optional<int> wait(double timeoutSeconds);
    // Ends it: TERM, and KILL when it is not gone after two seconds.
    void stop();

private:
    pid_t pid_ = -1;
};

}  // namespace ombrik::test
