#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

// The process-wide duplicate filter of push message ids: remembers the last
// 21 ids. Each look-up with its update is one atomic step.
class KNXmppMessageFilter {
  public:
    static constexpr std::size_t kCapacity = 21;

    static const std::shared_ptr<KNXmppMessageFilter>& sharedSingleton();

    // True when the id was seen (a duplicate); otherwise remembers it,
    // dropping the oldest beyond 21, and answers false.
    bool select(const std::string& messageId);

  private:
    std::mutex mutex_;
    std::deque<std::string> arrList_;
};
