// Context: a deadline and a cancel flag carried into every blocking call (HTTP, child
// processes, sleeps). Copies share the cancel flag; a child context adds its own deadline and
// is cancelled when its parent is.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace velkor {

class Context {
public:
    using SteadyPoint = std::chrono::steady_clock::time_point;

    // A context with no deadline that is never cancelled unless cancel() is called.
    Context();

    // A child of `parent` that ends `timeout` from now (or at the parent's deadline if sooner).
    static Context withTimeout(const Context& parent, std::chrono::milliseconds timeout);
    static Context withTimeout(std::chrono::milliseconds timeout) { return withTimeout(Context(), timeout); }

    // A context that counts as cancelled, with its children, once `flag` is true. For a stop
    // that a signal handler requests: the handler may store to a lock-free atomic, but must
    // not call cancel(), which takes a lock. `flag` must outlive the context.
    static Context stoppedBy(const std::atomic<bool>& flag);

    // Cancels this context and every child made from it. Safe from any thread.
    void cancel() const;

    bool cancelled() const;
    bool expired() const;
    // Cancelled or past its deadline.
    bool done() const { return cancelled() || expired(); }

    bool hasDeadline() const { return deadline_ != SteadyPoint::max(); }
    SteadyPoint deadline() const { return deadline_; }
    // Time left until the deadline (zero when passed; a very long time without a deadline).
    std::chrono::milliseconds remaining() const;

    // Sleeps for `d` or until the context is done; returns false when woken by done().
    bool sleepFor(std::chrono::milliseconds d) const;

    // "context canceled" or "context deadline exceeded", the texts of a finished context.
    const char* reason() const;

private:
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool cancelled = false;
        const std::atomic<bool>* stopFlag = nullptr;  // see stoppedBy
        std::shared_ptr<Shared> parent;
    };
    bool chainCancelled() const;

    std::shared_ptr<Shared> shared_;
    SteadyPoint deadline_ = SteadyPoint::max();
};

}  // namespace velkor
