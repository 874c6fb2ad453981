#include "base/tasks.h"

#include "base/bell.h"

#include <utility>

namespace velkor {

void taskGroup::reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->ended->load()) it = tasks_.erase(it);  // the jthread joins as it goes
        else ++it;
    }
}

void taskGroup::start(std::function<void(const Context&)> task) {
    std::lock_guard lock(mu_);
    reap();
    entry e;
    e.thread = std::jthread([task = std::move(task), ctx = ctx_, ended = e.ended] {
        task(ctx);
        ended->store(true);
    });
    tasks_.push_back(std::move(e));
}

void taskGroup::join() {
    ctx_.cancel();
    std::list<entry> all;
    {
        std::lock_guard lock(mu_);
        all.swap(tasks_);
    }
    all.clear();  // joins every thread outside the lock, so a task may still start another
}

bell& tickBell() {
    static bell b;
    return b;
}

size_t taskGroup::running() {
    std::lock_guard lock(mu_);
    reap();
    return tasks_.size();
}

}  // namespace velkor
