#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/DispatchQueue.h"

class WBFireHouseDogDelegate {
  public:
    virtual ~WBFireHouseDogDelegate() = default;
    virtual void doFireHouseDogJob() = 0;
};

// The connector's retry watchdog: a repeating timer on the delegate's queue.
// It keeps a backoff level, the number of ticks since the connection last
// counted as a success: at level 0 the next tick comes at once, at level n
// after 8 seconds doubled n - 1 times, up to kMaxInterval. Every tick raises
// the level, so a server that keeps refusing is not hammered. Stopping the
// timer keeps the level; only the connector resets it (once a connection has
// proved itself) or puts back one it saved.
class WBFireHouseDog : public std::enable_shared_from_this<WBFireHouseDog> {
  public:
    static constexpr double kInterval = 8;
    static constexpr double kMaxInterval = 256;

    void addDelegate(std::weak_ptr<WBFireHouseDogDelegate> delegate, std::shared_ptr<platform::DispatchQueue> queue);
    void removeDelegate();
    // Starts the timer (nothing when it runs): the first tick comes after the
    // delay of the current level.
    void activateFireHouseDog();
    // Stops the timer; the level stays.
    void deactivateFireHouseDog();
    bool isActive() const;

    // The gap before a tick at `level`: 0 at level 0, else 8 s doubled up to
    // the cap.
    static double delayForLevel(std::uint32_t level);
    std::uint32_t backoffLevel() const;
    void setBackoffLevel(std::uint32_t level);
    void resetBackoff() { setBackoffLevel(0); }
    // When the next tick is due (on the platform clock), while the timer runs.
    std::optional<double> nextTickDate() const;

  private:
    void schedule(const std::shared_ptr<platform::DispatchQueue>& queue, std::uint64_t generation, double delay);
    void tick(std::uint64_t generation);

    mutable std::mutex mutex_;
    std::weak_ptr<WBFireHouseDogDelegate> mDelegate_;
    std::shared_ptr<platform::DispatchQueue> mQueue_;
    bool running_ = false;
    std::uint64_t generation_ = 0;
    std::uint32_t level_ = 0;
    double nextTick_ = 0;
};
