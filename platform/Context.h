#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

namespace platform {

// A composition root: the shared instances of one running program (or of
// one test), at most one object per type. The accessors of the shared
// objects (`sharedInstance()` and the like) answer the current context's
// object, made on first use by the factory the accessor names, or put there
// beforehand by whoever built the context.
//
// A program makes its context once and installs it; a test makes a fresh one
// and installs it for its own length (CurrentContext), so nothing is reset in
// place. When no context was installed, a process-wide one is made on first
// use. A context lets its objects go in the reverse order of their making,
// when the last holder of the context lets it go.
class Context {
public:
    Context() = default;
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    static std::shared_ptr<Context> create() { return std::make_shared<Context>(); }

    // The installed context; never null.
    static std::shared_ptr<Context> current();
    // Installs `context` (nullptr: a fresh process-wide one on next use) and
    // answers the one it replaces.
    static std::shared_ptr<Context> makeCurrent(std::shared_ptr<Context> context);

    // The object of type T, made by `make` on first use. Answered by value: a
    // caller keeps what it got even if the context goes.
    template <typename T, typename Make>
    std::shared_ptr<T> instance(Make&& make) {
        const std::type_index key(typeid(T));
        // An object already made is answered without waiting for one being
        // made elsewhere: a factory may wait for a queue whose work asks for
        // an object made long before (the statistics manager made on the main
        // thread waits for its store's queue while the network queue's work
        // looks up the network engine).
        if (auto found = find<T>()) return found;
        // Objects are made one at a time. The factory may ask for other
        // objects of this context (the making lock is recursive); what it
        // makes is kept only once it is whole.
        std::lock_guard making(makingMutex_);
        if (auto found = find<T>()) return found;
        std::shared_ptr<T> made = make();
        std::lock_guard lock(mutex_);
        auto [slot, inserted] = slots_.emplace(key, made);
        if (inserted) order_.push_back(made);
        return std::static_pointer_cast<T>(slot->second);
    }

    template <typename T>
    std::shared_ptr<T> instance() {
        return instance<T>([] { return std::make_shared<T>(); });
    }

    // Puts the object of type T before anything asks for it; answers false
    // (and changes nothing) when the context already has one.
    template <typename T>
    bool put(std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        auto [slot, inserted] = slots_.emplace(std::type_index(typeid(T)), object);
        if (inserted) order_.push_back(std::move(object));
        return inserted;
    }

    // The object of type T if one was made; nothing is made.
    template <typename T>
    std::shared_ptr<T> find() const {
        std::lock_guard lock(mutex_);
        auto found = slots_.find(std::type_index(typeid(T)));
        return found == slots_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
    }

private:
    std::recursive_mutex makingMutex_;  // held while an object is made
    mutable std::mutex mutex_;          // held only to look up or add
    std::map<std::type_index, std::shared_ptr<void>> slots_;
    std::vector<std::shared_ptr<void>> order_;
};

// Installs a context for the length of a scope and puts the previous one back.
class CurrentContext {
public:
    explicit CurrentContext(std::shared_ptr<Context> context = Context::create())
        : context_(context), previous_(Context::makeCurrent(std::move(context))) {}
    ~CurrentContext() { Context::makeCurrent(std::move(previous_)); }
    CurrentContext(const CurrentContext&) = delete;
    CurrentContext& operator=(const CurrentContext&) = delete;

    const std::shared_ptr<Context>& context() const { return context_; }

private:
    std::shared_ptr<Context> context_;
    std::shared_ptr<Context> previous_;
};

}  // namespace platform
