/*
 * Cancellation lives in a shared block that links to the parent's block, while the deadline is a
 * plain value in each copy. A child is not told of its parent's cancel, because cancel() notifies
 * only waiters on its own block. Checks therefore walk the chain upwards, and sleepFor wakes
 * regularly to repeat them.
 */
#include "base/context.h"

#include <algorithm>

namespace velkor {

Context::Context() : shared_(std::make_shared<Shared>()) {}

Context Context::withTimeout(const Context& parent, std::chrono::milliseconds timeout) {
    Context c;
    c.shared_->parent = parent.shared_;
    c.deadline_ = std::min(parent.deadline_, std::chrono::steady_clock::now() + timeout);
    return c;
}

Context Context::stoppedBy(const std::atomic<bool>& flag) {
    Context c;
    c.shared_->stopFlag = &flag;
    return c;
}

void Context::cancel() const {
    {
        std::lock_guard lock(shared_->mu);
        shared_->cancelled = true;
    }
    shared_->cv.notify_all();
}

bool Context::chainCancelled() const {
    for (auto s = shared_; s; s = s->parent) {
        if (s->stopFlag && s->stopFlag->load()) return true;
        std::lock_guard lock(s->mu);
        if (s->cancelled) return true;
    }
    return false;
}

bool Context::cancelled() const { return chainCancelled(); }

bool Context::expired() const { return std::chrono::steady_clock::now() >= deadline_; }

std::chrono::milliseconds Context::remaining() const {
    if (!hasDeadline()) return std::chrono::hours(24 * 365);
    auto left = deadline_ - std::chrono::steady_clock::now();
    if (left <= left.zero()) return std::chrono::milliseconds(0);
    // Rounded up, so 0.3 ms left is reported as 1 ms and not as an expired deadline.
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

bool Context::sleepFor(std::chrono::milliseconds d) const {
    auto until = std::chrono::steady_clock::now() + d;
    while (true) {
        if (done()) return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        // Wake at least every 50 ms so a parent's cancel is noticed too.
        auto step = std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50));
        // The wait also ends at the deadline; the max turns a deadline passed since done() into a
        // zero wait instead of a negative one.
        step = std::min<std::chrono::steady_clock::duration>(step, std::max(deadline_ - now, now - now));
        std::unique_lock lock(shared_->mu);
        // Checked again under the lock: a cancel that came after done() has already notified, and
        // this wait would miss it.
        if (shared_->cancelled) return false;
        shared_->cv.wait_for(lock, step);
    }
}

const char* Context::reason() const {
    return chainCancelled() ? "context canceled" : "context deadline exceeded";
}

}  // namespace velkor
