/*
 * Keeps one current state and, after each accepted change, runs the callback that matches it, if
 * there is one. transfer looks the (old, new) pair up in callbacks_ and falls back to the general
 * callback, which QZFiniteStateMachine::init points at generalCallback of the owning machine. init
 * must run before start or transfer, because it makes the core they use.
 */
#include "bluetooth/QZFiniteStateMachine.h"

#include <algorithm>

void QZFiniteStateMachineCore::start() {
    clearTrace();
    current_ = kNotStarted;
}

void QZFiniteStateMachineCore::transfer(std::int64_t state, const platform::Value& info) {
    if (std::find(states_.begin(), states_.end(), state) == states_.end()) return;
    const std::int64_t old = current_;
    // Set before the callback, so a nested transfer sees this state as its old one.
    current_ = state;
    // A copy: the callback may replace its own registration while it runs.
    TransferCallback callback = callbackFromOldState(old, state);
    if (callback) callback(old, state, info);
}

void QZFiniteStateMachineCore::setCallback(TransferCallback callback, std::int64_t oldState, std::int64_t newState) {
    if (!callback) return;
    if (!callbacks_) callbacks_.emplace();
    (*callbacks_)[keyOf(oldState, newState)] = std::move(callback);
}

QZFiniteStateMachineCore::TransferCallback QZFiniteStateMachineCore::callbackFromOldState(std::int64_t oldState,
                                                                                          std::int64_t newState) const {
    if (callbacks_) {
        // From the start, going to state 0 looks up -10 × 10000 + 0 = -100000.
        auto it = callbacks_->find(keyOf(oldState, newState));
        if (it != callbacks_->end()) return it->second;
    }
    return general_;
}

void QZFiniteStateMachineCore::addTrace(std::int64_t state) {
    if (!trace_) trace_.emplace();
    trace_->push_back(state);
}

std::optional<std::string> QZFiniteStateMachineCore::trace() const {
    if (!trace_ || trace_->empty()) return std::nullopt;
    std::string text = "(null)";
    for (auto state : *trace_) text += "->" + std::to_string(state);
    return text;
}

void QZFiniteStateMachine::init() {
    core_ = QZFiniteStateMachineCore::initWithStates(states());
    // The machine owns the core and the core owns this lambda, so a strong pointer here would keep
    // the machine alive for good.
    std::weak_ptr<QZFiniteStateMachine> weak = weak_from_this();
    core_->setGeneralTransferCallback([weak](std::int64_t oldState, std::int64_t newState, const Info& info) {
        if (auto self = weak.lock()) self->generalCallback(info, oldState, newState);
    });
    start();
}

void QZFiniteStateMachine::start() { core_->start(); }
