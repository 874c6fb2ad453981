// Background tasks of one owner. Each task runs on a std::jthread of its own and gets a
// Context that join() cancels; join() then waits for every task, so nothing the owner handed
// out outlives it. Tasks hand their single result back through a channel of their own.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace velkor {

class taskGroup {
public:
    taskGroup() = default;
    ~taskGroup() { join(); }
    taskGroup(const taskGroup&) = delete;
    taskGroup& operator=(const taskGroup&) = delete;

    // Starts `task` at once on its own thread; threads of tasks that have ended are joined here.
    void start(std::function<void(const Context&)> task);

    // Cancels every task's context and waits for them all. Later starts run with a
    // cancelled context.
    void join();

    // Tasks started and not yet ended.
    size_t running();

private:
    struct entry {
        std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
        std::jthread thread;
    };
    void reap();  // joins ended threads; mu_ held

    Context ctx_;
    std::mutex mu_;
    std::list<entry> tasks_;
};

}  // namespace velkor
