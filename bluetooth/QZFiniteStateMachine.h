#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

// A small table-driven state machine: the legal states, the current state and
// callbacks keyed by (old state, new state); transitions without a callback
// of their own go to a general callback. A callback may transfer again; that
// transfer runs at once, nested. Not thread-safe: used on the main thread.
class QZFiniteStateMachineCore {
public:
    // (old state, new state, info: a value or null).
    using TransferCallback = std::function<void(std::int64_t, std::int64_t, const platform::Value&)>;

    // "Not started": never a legal state.
    static constexpr std::int64_t kNotStarted = -10;

    explicit QZFiniteStateMachineCore(std::vector<std::int64_t> states) : states_(std::move(states)) {}
    static std::shared_ptr<QZFiniteStateMachineCore> initWithStates(std::vector<std::int64_t> states) {
        return std::make_shared<QZFiniteStateMachineCore>(std::move(states));
    }

    // Clears the trace and sets the current state to -10; no callback runs.
    void start();
    // Ignored for a state that is not legal; otherwise the current state
    // becomes `state` before the callback for (old, state) runs.
    void transfer(std::int64_t state, const platform::Value& info = platform::Value());
    // Replaces the callback of the pair; an empty callback registers nothing.
    void setCallback(TransferCallback callback, std::int64_t oldState, std::int64_t newState);
    // The pair's callback, else the general one; may be empty.
    TransferCallback callbackFromOldState(std::int64_t oldState, std::int64_t newState) const;
    const TransferCallback& generalTransferCallback() const { return general_; }
    void setGeneralTransferCallback(TransferCallback callback) { general_ = std::move(callback); }

    std::int64_t currentState() const { return current_; }
    const std::vector<std::int64_t>& states() const { return states_; }

    // Diagnostics: states recorded by addTrace (nothing records them itself).
    void addTrace(std::int64_t state);
    void clearTrace() { trace_.reset(); }
    // "(null)->a->b"; none without entries.
    std::optional<std::string> trace() const;

    // The callback key of a pair: old × 10000 + new.
    static std::int64_t keyOf(std::int64_t oldState, std::int64_t newState) { return oldState * 10000 + newState; }

private:
    std::vector<std::int64_t> states_;
    std::int64_t current_ = 0;
    std::optional<std::vector<std::int64_t>> trace_;
    std::optional<std::map<std::int64_t, TransferCallback>> callbacks_;
    TransferCallback general_;
};

// The base of the Bluetooth procedures: a core made from the class's states,
// whose unregistered transitions reach generalCallback. Made in two steps
// (create, then init through the class's own create) so that the class's own
// states and start are used.
class QZFiniteStateMachine : public std::enable_shared_from_this<QZFiniteStateMachine> {
public:
    using Info = platform::Value;

    virtual ~QZFiniteStateMachine() = default;

    // A machine of class T, initialised.
    template <typename T>
    static std::shared_ptr<T> create() {
        auto machine = std::shared_ptr<T>(new T());
        machine->init();
        return machine;
    }

    // The legal states of the class; none here.
    virtual std::vector<std::int64_t> states() const { return {}; }

    virtual void generalCallback(const Info& info, std::int64_t oldState, std::int64_t newState) {}
    virtual void start();
    virtual void restart() { start(); }
    virtual void cancelWithCallback(std::function<void()> callback) {}

    const std::shared_ptr<QZFiniteStateMachineCore>& core() const { return core_; }
    void setCore(std::shared_ptr<QZFiniteStateMachineCore> core) { core_ = std::move(core); }
    std::int64_t currentState() const { return core_ ? core_->currentState() : 0; }

protected:
    QZFiniteStateMachine() = default;
    // Builds the core from states(), routes unregistered transitions to
    // generalCallback (the machine held weakly) and starts. Subclasses call
    // it first from their own init.
    virtual void init();
    // Registers a callback for (old, new) that runs `step` on this machine
    // while it lives.
    template <typename T>
    void on(std::int64_t oldState, std::int64_t newState, void (T::*step)(const Info&)) {
        std::weak_ptr<QZFiniteStateMachine> weak = weak_from_this();
        core_->setCallback(
            [weak, step](std::int64_t, std::int64_t, const Info& info) {
                if (auto self = std::static_pointer_cast<T>(weak.lock())) ((*self).*step)(info);
            },
            oldState, newState);
    }
    void transfer(std::int64_t state, const Info& info = Info()) { core_->transfer(state, info); }

private:
    std::shared_ptr<QZFiniteStateMachineCore> core_;
};
