#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/DispatchQueue.h"

class WBFireHouseDogDelegate {
  public:
    virtual ~WBFireHouseDogDelegate() = default;
    virtual void doFireHouseDogJob() = 0;
};

// The connector's retry watchdog: a repeating timer on the delegate's queue
// whose first tick comes at once. The gap between ticks starts at 8 seconds
// and doubles after every tick up to kMaxInterval, so a server that keeps
// refusing is not hammered; a new activation starts again at 8 seconds.
class WBFireHouseDog : public std::enable_shared_from_this<WBFireHouseDog> {
  public:
    static constexpr double kInterval = 8;
    static constexpr double kMaxInterval = 256;

    void addDelegate(std::weak_ptr<WBFireHouseDogDelegate> delegate, std::shared_ptr<platform::DispatchQueue> queue);
    void removeDelegate();
    void activateFireHouseDog();
    void deactivateFireHouseDog();
    bool isActive() const;
    // The gap before the next tick.
    double currentInterval() const;

  private:
    void tick(std::uint64_t generation);

    mutable std::mutex mutex_;
    std::weak_ptr<WBFireHouseDogDelegate> mDelegate_;
    std::shared_ptr<platform::DispatchQueue> mQueue_;
    bool running_ = false;
    std::uint64_t generation_ = 0;
    double interval_ = kInterval;
};
