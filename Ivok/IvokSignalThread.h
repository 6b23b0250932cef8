#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/Thread.h"

// One named signal: a run-loop source whose perform runs the handler on the
// thread that owns the loop. Signalled several times before the loop's next
// pass, it runs once.
class IvokSignal {
public:
    IvokSignal(std::string identifier, std::function<void()> handler);

    const std::string& identifier() const { return identifier_; }
    void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
    // Runs the handler, when there is one.
    void handle();

    // The source on its thread's loop; none until the signal is added to a
    // running loop.
    std::shared_ptr<platform::RunLoopSource> runLoopSource() const;
    void setRunLoopSource(std::shared_ptr<platform::RunLoopSource> source);

private:
    std::string identifier_;
    std::function<void()> handler_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::RunLoopSource> source_;
};

// A thread with its own run loop and a table of named signals. Signals fired
// before the loop has started wait in a queue, in firing order, and are fired
// when it starts.
//
// A subclass overrides main() for its own set-up and then calls the base
// body. The thread runs until quit(); destroying the object quits and joins
// it (a subclass whose handlers use its own members calls stopThread() in its
// destructor).
class IvokSignalThread {
public:
    // The name is the thread's, for debuggers.
    explicit IvokSignalThread(std::string name = "ivok.signal");
    virtual ~IvokSignalThread();
    IvokSignalThread(const IvokSignalThread&) = delete;
    IvokSignalThread& operator=(const IvokSignalThread&) = delete;

    // Starts the thread body; a second call does nothing.
    void start();

    // Registers the signal under its identifier (a non-empty one), replacing
    // an earlier one of that name; its source joins the loop now when the
    // loop runs, else when it starts.
    void addSignal(const std::shared_ptr<IvokSignal>& signal);
    // Takes the signal's source out of the loop; the signal stays in the
    // table and firing it no longer does anything.
    void removeSignalIdentifier(const std::string& identifier);
    // Fires a signal; safe from any thread. Before the loop is ready the
    // identifier is queued; afterwards the signal's source is signalled. An
    // empty or unknown identifier does nothing.
    void invokeSignalIdentifier(const std::string& identifier);
    // Takes every source out of the loop and ends the body when the loop's
    // current run returns.
    void quit();

    // Whether start() has started the thread (which may not be ready yet).
    bool isStarted() const;
    bool ready() const;
    std::shared_ptr<platform::RunLoop> runLoop() const;
    std::vector<std::string> preLoopSignalQueue() const;

    // Seconds the body pauses between runs of its loop.
    static constexpr double kPauseBetweenRuns = 0.1;

protected:
    // The thread body: sets the loop, adds the signals' sources, and runs the
    // loop once at a time, pausing between runs, until quit().
    virtual void main();
    // quit(), then waits for the body to end. Idempotent.
    void stopThread();

private:
    // Makes the thread ready at its loop's first entry: fires what was
    // queued before.
    void enterLoop();
    bool hasActiveSources() const;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<IvokSignal>> signals_;
    std::vector<std::string> preLoopSignalQueue_;
    bool ready_ = false;
    std::shared_ptr<platform::RunLoop> runLoop_;
    std::atomic<bool> needStop_{false};
    std::condition_variable pause_;
    const std::string name_;
    mutable std::mutex threadMutex_;
    platform::Thread thread_;
};

// A search thread: commands "startSearch" and "stopSearch" queued under the
// object's lock and run on the thread by the signal "maniSignal". The command
// queue and the signal are made with the object, so a command given before
// the thread's loop has started waits and is not lost.
class IvokSearchThread : public IvokSignalThread {
public:
    static constexpr const char* kSignalIdentifier = "maniSignal";
    static constexpr const char* kCommandStart = "startSearch";
    static constexpr const char* kCommandStop = "stopSearch";

    explicit IvokSearchThread(std::string name = "ivok.search");
    ~IvokSearchThread() override;

    // Nothing while a search runs; else marks it running, clears the results
    // and queues "startSearch".
    void startSearch();
    // Marks the search stopped and queues "stopSearch".
    void stopSearch();

    bool isSearching() const { return isSearching_.load(); }
    void setIsSearching(bool searching) { isSearching_.store(searching); }
    // The commands waiting for the thread.
    std::vector<std::string> maniQueue() const;

protected:
    // Run on the thread, under the object's lock.
    virtual void startSearchOnThread() = 0;
    virtual void stopSearchOnThread() = 0;
    // Run by startSearch on the caller's thread.
    virtual void clearResults() {}
    // Queues a command and fires the signal.
    void queueCommand(const char* command);

    mutable std::recursive_mutex commandMutex_;

private:
    void runCommands();

    std::vector<std::string> maniQueue_;
    std::atomic<bool> isSearching_{false};
};
