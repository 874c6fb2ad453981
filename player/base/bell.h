// A bell that background tasks ring when they hand a result back, so the tick that takes it in
// need not wait for its next beat. Rings are not counted: one wake-up takes them all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velkor {

class bell {
public:
    void ring() {
        {
            std::lock_guard lock(mu_);
            rung_ = true;
        }
        cv_.notify_all();
    }
    // Waits until `until` or a ring, whichever comes first; true when rung (and clears it).
    bool waitUntil(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, until, [&] { return rung_; });
        bool was = rung_;
        rung_ = false;
        return was;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool rung_ = false;
};

// The bell of the tick loop: the real tick clock sleeps on it.
bell& tickBell();

}  // namespace velkor
