// The one process runner. Every outside program runs through it: absolute path, argument
// vector, extra environment, optional standard input, captured output with a byte cap, an
// optional own process group, and a time limit after which the whole group is killed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"

namespace velkor {

struct ProcessSpec {
    std::string path;                      // absolute program path; also argv[0]
    std::vector<std::string> args;         // arguments after argv[0]
    std::vector<std::string> env;          // extra "KEY=VALUE" entries; replace inherited ones
    std::vector<std::string> unsetEnv;     // names left out of the inherited environment
    std::optional<std::string> input;      // standard input text; /dev/null when absent
    size_t outputCap = 1 << 20;            // bytes kept per stream; the rest is read and dropped
    bool mergeOutput = false;              // standard error into the standard output buffer
    bool inheritOutput = false;            // child writes to our own standard output and error
    bool ownGroup = true;                  // child leads its own process group
    std::chrono::milliseconds timeout{0};  // 0: only the context's deadline applies
    std::string dir;                       // working directory; empty: ours
};

struct ProcessResult {
    std::string out;        // standard output (and error when merged), at most outputCap bytes
    std::string err;        // standard error when not merged
    bool started = false;   // the program could be executed
    bool timedOut = false;  // killed by us at the time limit or on cancel
    int exitCode = -1;      // exit status when it exited
    int signal = 0;         // signal that ended it
    // Empty on exit status 0. Otherwise "exit status N", "signal: killed" (and the like), or
    // the start failure.
    Status status;
};

// The absolute path of the first executable regular file called `name` (a bare name) in the
// directories of PATH; empty when there is none. Empty and relative entries of PATH are
// skipped: the process runner starts absolute paths only.
std::string lookPath(std::string_view name);

// The soft limit on open descriptors that children start with (0: as ours). Set once at start,
// before any child.
void setChildFileLimit(uint64_t soft);

// Runs the program to its end (or its time limit / the context's end) and reports it.
ProcessResult runProcess(const Context& ctx, const ProcessSpec& launch);

// The error text for a wait status: none for exit 0, "exit status N", "signal: <name>".
Status waitStatusError(int waitStatus);

// A long-lived child (mpv, the browser) started without waiting.
struct ChildProcess {
    pid_t pid = -1;
    bool ownGroup = true;
    int outputFd = -1;  // read end of its merged standard output and error, when captured
};

// Starts the program; with captureOutput its merged output is readable from outputFd (which
// the caller closes), otherwise it goes to /dev/null (or is inherited with inheritOutput).
Result<ChildProcess> startProcess(const ProcessSpec& launch, bool captureOutput);

// Blocks until the child ends and reaps it; the result is waitStatusError's.
Status waitProcess(pid_t pid);

// Sends the signal to the child's group (or the child alone when it has none of its own).
void signalProcess(const ChildProcess& child, int sig);

// A long-lived child watched by a thread of its own: the captured output goes to the watch's
// output function as it arrives, and the child's end (waitProcess's result) into `done`, once.
struct watchedProcess {
    ChildProcess child;
    Channel<Status> done{1};
    std::atomic<bool> exited{false};  // reaped: its pid may already belong to another process
};

// Starts the waiter of `child` (started with captured output; the waiter owns and closes its
// output descriptor) as a task of `tasks`. When the group is joined before the child ends,
// the waiter kills the child's group so the join never waits on a live program.
std::shared_ptr<watchedProcess> watchChild(taskGroup& tasks, ChildProcess child,
                                           std::function<void(std::string_view)> output);

}  // namespace velkor
