// Background tasks and watched children: join cancels and waits, and a child still running
// when its owner goes away is killed instead of waited on forever.
#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "base/process.h"
#include "base/task_send.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, JoinCancelsEveryTaskAndWaitsForIt) {
    std::atomic<int> cancelledSeen{0};
    {
        taskGroup tasks;
        for (int i = 0; i < 3; i++)
            tasks.start([&](const Context& ctx) {
                // Would sleep a minute unless join cancels the context.
                if (!ctx.sleepFor(60s)) cancelledSeen++;
            });
        // Each task sleeps for up to a minute, so none can have ended by itself yet.
        EXPECT_EQ(tasks.running(), 3u);
        auto before = std::chrono::steady_clock::now();
        tasks.join();
        // Far below the 60 s sleep, so passing means the cancel woke the tasks.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
        EXPECT_EQ(cancelledSeen.load(), 3);
        EXPECT_EQ(tasks.running(), 0u);
    }
}

TEST(Tasks, EndedTasksAreReapedAndResultsArrive) {
    taskGroup tasks;
    Channel<int> results(4);
    for (int i = 0; i < 4; i++) tasks.start([&results, i](const Context&) { results.send(i); });
    int sum = 0;
    for (int i = 0; i < 4; i++) {
        // The time limit turns a lost result into a failed assertion instead of a hang.
        auto v = results.receiveFor(5s);
        ASSERT_TRUE(v);
        sum += *v;
    }
    // The tasks may finish in any order, so only the sum is compared.
    EXPECT_EQ(sum, 0 + 1 + 2 + 3);
    // A result can arrive just before its task ends, so the count may lag; this polls for about a
    // second (100 * 10 ms).
    for (int i = 0; i < 100 && tasks.running() > 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(tasks.running(), 0u);
}

TEST(Tasks, SendIntoAFullSharedQueueGivesUpWhenTheTaskIsCancelled) {
    Channel<int> full(1);
    full.send(1);
    taskGroup tasks;
    // -1 means sendFromTask has not returned, 0 that it gave up, 1 that it delivered.
    std::atomic<int> outcome{-1};
    tasks.start([&](const Context& ctx) { outcome = sendFromTask(full, 2, ctx) ? 1 : 0; });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(outcome.load(), -1) << "waits while there is no room";
    auto before = std::chrono::steady_clock::now();
    tasks.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(outcome.load(), 0);
    // Still only the first value: the 2 that was given up must not have slipped into the queue.
    EXPECT_EQ(full.size(), 1u);

    // With room it hands the value over.
    ASSERT_TRUE(full.tryReceive());
    EXPECT_TRUE(sendFromTask(full, 3, Context()));
    EXPECT_EQ(full.tryReceive(), 3);
}

// A failed start is recorded as a test failure and yields an empty ChildProcess, so the caller
// carries on with that.
ChildProcess startShell(const std::string& script) {
    ProcessSpec launch;
    launch.path = "/bin/sh";
    launch.args = {"-c", script};
    auto child = startProcess(launch, true);
    EXPECT_TRUE(child);
    return child ? *child : ChildProcess{};
}

TEST(WatchChild, DeliversOutputThenTheEnd) {
    taskGroup tasks;
    // The output callback may run on another thread, so it and the final check both take this
    // lock.
    std::mutex mu;
    std::string seen;
    auto watched = watchChild(tasks, startShell("echo hello; exit 3"), [&](std::string_view bytes) {
        std::lock_guard lock(mu);
        seen.append(bytes);
    });
    auto end = watched->done.receiveFor(10s);
    // Two layers: the outer value says an end arrived within 10 s, the inner one is an error
    // because the script exits with 3.
    ASSERT_TRUE(end);
    ASSERT_FALSE(*end);
    EXPECT_EQ(end->error().message, "exit status 3");
    EXPECT_TRUE(watched->exited.load());
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, "hello\n");
}

TEST(WatchChild, JoiningTheOwnerKillsAChildThatStillRuns) {
    auto tasks = std::make_unique<taskGroup>();
    // With exec the shell becomes the sleep itself, so killing the child leaves no separate sleep
    // process running.
    auto watched = watchChild(*tasks, startShell("exec sleep 600"), nullptr);
    auto before = std::chrono::steady_clock::now();
    tasks.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    // Does not wait: the end must already be queued when the group's destructor returns. The
    // watched handle is still usable after the group is gone.
    auto end = watched->done.tryReceive();
    ASSERT_TRUE(end);
    ASSERT_FALSE(*end);
    EXPECT_EQ(end->error().message, "signal: killed");
}

}  // namespace
}  // namespace velkor
