// Channel<T>: a bounded queue that hands results from background tasks to the tick. Senders
// block while it is full; the tick takes without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace velkor {

template <class T>
class Channel {
public:
    explicit Channel(size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Blocks until there is room.
    void send(T value) {
        std::unique_lock lock(mu_);
        notFull_.wait(lock, [&] { return items_.size() < capacity_; });
        items_.push_back(std::move(value));
        notEmpty_.notify_one();
    }

    // Puts the value in only when there is room; false when full.
    bool trySend(T value) {
        std::lock_guard lock(mu_);
        if (items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        notEmpty_.notify_one();
        return true;
    }

    // Takes the oldest value without waiting, or nothing.
    std::optional<T> tryReceive() {
        std::lock_guard lock(mu_);
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return v;
    }

    // Waits up to `timeout` for a value.
    std::optional<T> receiveFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        if (!notEmpty_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return v;
    }

    size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }
    size_t capacity() const { return capacity_; }

private:
    const size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notFull_, notEmpty_;
    std::deque<T> items_;
};

}  // namespace velkor
