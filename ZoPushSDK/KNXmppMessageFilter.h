#pragma once

#include <array>
#include <cstddef>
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
    // The ids remembered, oldest at `oldest_` once all 21 are in use; an id
    // takes the place of the one it drops (and so its memory, mostly).
    std::array<std::string, kCapacity> arrList_;
    // Each remembered id's hash, so that a look-up compares the texts of
    // those alone whose hash matches.
    std::array<std::size_t, kCapacity> hashes_{};
    std::size_t used_ = 0;
    std::size_t oldest_ = 0;
};
