/*
 * Runs a program through fork and exec and follows it by pid_, which is positive only from a
 * successful start until the exit status has been collected. That one field makes start() refuse a
 * second child and makes wait() and stop() return at once when there is none. stop() relies on
 * wait() for the grace period after TERM.
 */
#include "testing/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace ombrik::test {

bool ChildProcess::start(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty() || pid_ > 0) return false;
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a child of a threaded process.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        // Inherited variables named in the options are dropped first, so an override never appears
        // twice and a value of none simply stays out.
        if (options.environment.count(std::string(name)) == 0) env.emplace_back(entry);
    }
    for (const auto& [name, value] : options.environment)
        if (value) env.push_back(name + "=" + *value);
    // These arrays point into the strings of env and argv, so env must not change once they are
    // filled.
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child's copies on 1 and 2 made by dup2 don't inherit close-on-exec, so they survive the
    // exec while this descriptor closes.
    const int output = options.outputFile.empty()
                           ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                           : ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        if (output >= 0) ::close(output);
        return false;
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended before prctl took effect, no death signal would come, so a changed
        // parent id ends the child here.
        if (::getppid() != parent) ::_exit(127);
        if (output >= 0) {
            ::dup2(output, 1);
            ::dup2(output, 2);
        }
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (output >= 0) ::close(output);
    return true;
}

std::optional<int> ChildProcess::wait(double timeoutSeconds) {
    if (pid_ <= 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs, so even a time-out of zero checks
        // once.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            // For example, a child ended by SIGTERM (15) gives 143.
            return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait(2.0)) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace ombrik::test
