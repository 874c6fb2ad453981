/*
 * Starts programs with fork and execve, moves their input and output through pipes, and turns wait
 * statuses into error texts. runProcess and startProcess both go through spawn, which returns only
 * once the program has been executed or has failed to start. runProcess then serves the pipes and
 * reaps the child itself, while startProcess hands the pid and output descriptor to its caller,
 * who can pass them to watchChild to be drained and reaped on a task. Each start reads the limit
 * stored by setChildFileLimit, so a change reaches later children only.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace velkor {

namespace {

std::atomic<uint64_t> childFileLimit{0};

void ignoreSigpipe() {
    // A child that closes its standard input early must not kill us with SIGPIPE.
    static std::once_flag once;
    // With the signal ignored, a write to a closed pipe fails with EPIPE instead, which runProcess
    // takes as the end of the input.
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Inherited entries are filtered first and the extra ones appended after, so a name in `removed`
// does not hold back an extra entry of the same name.
std::vector<std::string> buildEnv(const std::vector<std::string>& extra, const std::vector<std::string>& removed) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        std::string key = entry.substr(0, eq);
        bool replaced = std::find(removed.begin(), removed.end(), key) != removed.end();
        for (const auto& x : extra) {
            // The "=" belongs to the comparison: key PATH is matched against the five characters
            // "PATH=", so an extra "PATHS=x" leaves the inherited PATH alone.
            if (x.compare(0, key.size() + 1, key + "=") == 0) replaced = true;
        }
        if (!replaced) env.push_back(std::move(entry));
    }
    for (const auto& x : extra) env.push_back(x);
    return env;
}

// The pointers lead into the strings of `v`, which must stay alive and unchanged until execve. The
// closing null is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// The -1 makes a second close harmless and tells the loop in runProcess that this stream is
// finished.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string signalName(int sig) {
    const char* d = strsignal(sig);
    std::string name = d ? d : ("signal " + std::to_string(sig));
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// A descriptor of -1 was never opened or is already closed. There is no destructor, so whoever
// holds the record must call closeAll. The exec pair carries the errno of a failed start from
// child to parent.
struct Pipes {
    int inR = -1, inW = -1, outR = -1, outW = -1, errR = -1, errW = -1, execR = -1, execW = -1;
    void closeAll() {
        for (int* fd : {&inR, &inW, &outR, &outW, &errR, &errW, &execR, &execW}) closeFd(*fd);
    }
};

// Forks and execs; on success the child's pid. Pipe ends the child uses are closed here.
Result<pid_t> spawn(const ProcessSpec& launch, Pipes& p, bool wantIn, bool wantOut, bool wantErr) {
    ignoreSigpipe();
    if (launch.path.empty() || launch.path[0] != '/') return fail("program path must be absolute: " + launch.path);
    auto mk = [](int& r, int& w) -> bool {
        int fds[2];
        // Close-on-exec keeps these ends out of other programs and lets a successful execve close
        // the exec pipe. The copies dup2 makes on 0, 1 and 2 do not carry the flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        r = fds[0];
        w = fds[1];
        return true;
    };
    if ((wantIn && !mk(p.inR, p.inW)) || (wantOut && !mk(p.outR, p.outW)) || (wantErr && !mk(p.errR, p.errW)) ||
        !mk(p.execR, p.execW)) {
        // errno is saved first because the closes may overwrite it.
        int e = errno;
        p.closeAll();
        return fail(osError("pipe", e));
    }

    // Whatever allocates memory is built before the fork: in the child, another thread's copy of
    // the heap lock might be held for good.
    std::vector<std::string> argStore;
    argStore.push_back(launch.path);
    for (const auto& a : launch.args) argStore.push_back(a);
    auto argv = pointers(argStore);
    auto envStore = buildEnv(launch.env, launch.unsetEnv);
    auto envp = pointers(envStore);
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    rlimit files{};
    const bool lowerFiles = childFileLimit.load() > 0 && ::getrlimit(RLIMIT_NOFILE, &files) == 0;
    // A soft limit above the hard one would be refused: 4096 asked with a hard limit of 1024 gives
    // 1024.
    if (lowerFiles) files.rlim_cur = std::min<rlim_t>(rlim_t(childFileLimit.load()), files.rlim_max);

    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        p.closeAll();
        if (devNull >= 0) ::close(devNull);
        return fail(osError("fork", e));
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        if (launch.ownGroup) ::setpgid(0, 0);
        // Blocked and ignored signals survive execve, so the program would otherwise start with
        // this thread's mask and our ignored SIGPIPE.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (lowerFiles) ::setrlimit(RLIMIT_NOFILE, &files);
        int in = wantIn ? p.inR : devNull;
        int out = wantOut ? p.outW : (launch.inheritOutput ? 1 : devNull);
        // Merged errors share the output pipe only when there is one. With mergeOutput and
        // inheritOutput both set, runProcess makes no pipe and errors go to our own descriptor 2.
        int err = wantErr ? p.errW : (launch.mergeOutput && wantOut ? p.outW : (launch.inheritOutput ? 2 : devNull));
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0 && out != 1) ::dup2(out, 1);
        if (err >= 0 && err != 2) ::dup2(err, 2);
        if (!launch.dir.empty() && ::chdir(launch.dir.c_str()) != 0) {
            int e = errno;
            ssize_t ignored = ::write(p.execW, &e, sizeof e);
            (void)ignored;
            ::_exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve failed, since success does not return. _exit skips the exit
        // handlers and buffered output copied from the parent.
        int e = errno;
        ssize_t ignored = ::write(p.execW, &e, sizeof e);
        (void)ignored;
        ::_exit(127);
    }
    if (devNull >= 0) ::close(devNull);
    // Our copies of the child's ends must go: while a write end stays open here, the matching read
    // never reports the end, and the read on execR below would hang.
    closeFd(p.inR);
    closeFd(p.outW);
    closeFd(p.errW);
    closeFd(p.execW);
    int childErr = 0;
    ssize_t n;
    do {
        // Blocks until execve closes the child's end (0 bytes) or the child sends its errno (a
        // full int), such as ENOENT for a missing program.
        n = ::read(p.execR, &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    closeFd(p.execR);
    if (n == sizeof childErr) {
        int st;
        // The failed child has a pid the caller will not learn, so it is reaped here.
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        p.closeAll();
        return fail(osError("start " + launch.path, childErr));
    }
    return pid;
}

}  // namespace

Status waitStatusError(int st) {
    if (WIFEXITED(st)) {
        if (WEXITSTATUS(st) == 0) return ok();
        return fail("exit status " + std::to_string(WEXITSTATUS(st)));
    }
    if (WIFSIGNALED(st)) return fail("signal: " + signalName(WTERMSIG(st)));
    return fail("unknown wait status " + std::to_string(st));
}

ProcessResult runProcess(const Context& ctx, const ProcessSpec& launch) {
    ProcessResult res;
    Pipes p;
    // Present but empty input still gets a pipe, which is closed before the loop; the child reads
    // an immediate end, as with /dev/null.
    bool wantIn = launch.input.has_value();
    bool wantOut = !launch.inheritOutput;
    bool wantErr = !launch.inheritOutput && !launch.mergeOutput;
    auto pid = spawn(launch, p, wantIn, wantOut, wantErr);
    if (!pid) {
        res.status = fail(pid.error());
        return res;
    }
    res.started = true;

    auto deadline = ctx.deadline();
    // The timeout can only bring the context's deadline forward, not extend it.
    if (launch.timeout.count() > 0) deadline = std::min(deadline, std::chrono::steady_clock::now() + launch.timeout);
    // Runs before the child is reaped, so the pid is still ours. timedOut is set for a cancel too,
    // and keeps later rounds from killing again.
    auto kill = [&] {
        if (launch.ownGroup) ::kill(-*pid, SIGKILL);
        ::kill(*pid, SIGKILL);
        res.timedOut = true;
    };

    // A blocking write of a large input could stall while the child itself waits for us to empty
    // its output.
    if (p.inW >= 0) ::fcntl(p.inW, F_SETFL, O_NONBLOCK);
    size_t inOff = 0;
    const std::string& input = launch.input ? *launch.input : std::string();
    if (p.inW >= 0 && input.empty()) closeFd(p.inW);

    auto append = [&](std::string& buf, const char* data, size_t n) {
        // With a cap of 10 and 8 bytes held, a read of 5 keeps 2 and drops 3. Reading goes on past
        // the cap so that the child does not block on a full pipe.
        size_t room = launch.outputCap > buf.size() ? launch.outputCap - buf.size() : 0;
        buf.append(data, std::min(room, n));
    };

    int status = 0;
    bool reaped = false;
    while (true) {
        if (!res.timedOut && (ctx.cancelled() || std::chrono::steady_clock::now() >= deadline)) kill();
        std::vector<pollfd> fds;
        if (p.outR >= 0) fds.push_back({p.outR, POLLIN, 0});
        if (p.errR >= 0) fds.push_back({p.errR, POLLIN, 0});
        if (p.inW >= 0) fds.push_back({p.inW, POLLOUT, 0});
        // The child may close its streams and run on, or have no pipes at all. Its exit is then
        // checked without blocking, so the deadline still counts.
        if (fds.empty()) {
            pid_t w = ::waitpid(*pid, &status, WNOHANG);
            if (w == *pid) {
                reaped = true;
                break;
            }
            if (res.timedOut) {
                while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
                }
                reaped = true;
                break;
            }
            ::usleep(5000);
            continue;
        }
        if (res.timedOut) {
            // Killed: stop reading; a grandchild outside the group may hold the pipes open.
            p.closeAll();
            // The next round finds no descriptors and goes on to reap the killed child.
            continue;
        }
        // Bounds how late a cancel or the deadline is noticed while the pipes are quiet.
        int waitMs = 50;
        int r = ::poll(fds.data(), fds.size(), waitMs);
        if (r < 0 && errno != EINTR) break;
        for (auto& f : fds) {
            if (!f.revents) continue;
            if (f.fd == p.inW) {
                // A write may be partial: if 65536 of 100000 bytes go through, the next one offers
                // the remaining 34464.
                ssize_t n = ::write(p.inW, input.data() + inOff, input.size() - inOff);
                if (n > 0) inOff += size_t(n);
                // Closing is what shows the child the end of its input. A child that stops reading
                // early does not make the run fail.
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || inOff >= input.size() || (f.revents & (POLLERR | POLLHUP)))
                    closeFd(p.inW);
                continue;
            }
            char buf[65536];
            // A hang-up without data also comes here: read returns 0 and the stream is closed.
            ssize_t n = ::read(f.fd, buf, sizeof buf);
            if (n > 0) {
                append(f.fd == p.outR ? res.out : res.err, buf, size_t(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (f.fd == p.outR) closeFd(p.outR);
                else closeFd(p.errR);
            }
        }
    }
    p.closeAll();
    if (!reaped) {
        while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
    res.status = waitStatusError(status);
    return res;
}

// Input, outputCap and timeout of `launch` have no effect here; stopping the child is up to the
// caller.
Result<ChildProcess> startProcess(const ProcessSpec& launch, bool captureOutput) {
    Pipes p;
    ProcessSpec s = launch;
    if (captureOutput) {
        s.mergeOutput = true;
        s.inheritOutput = false;
    }
    auto pid = spawn(s, p, false, captureOutput, false);
    if (!pid) return fail(pid.error());
    ChildProcess c;
    c.pid = *pid;
    c.ownGroup = launch.ownGroup;
    c.outputFd = p.outR;
    // Ownership has passed to `c`, so closeAll must not close this one.
    p.outR = -1;
    p.closeAll();
    return c;
}

Status waitProcess(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return fail(osError("wait", errno));
    }
    return waitStatusError(st);
}

void signalProcess(const ChildProcess& child, int sig) {
    // A pid of -1, the default, would address every process we may signal, and 0 our own group.
    if (child.pid <= 0) return;
    if (child.ownGroup) ::kill(-child.pid, sig);
    ::kill(child.pid, sig);
}

std::shared_ptr<watchedProcess> watchChild(taskGroup& tasks, ChildProcess child,
                                           std::function<void(std::string_view)> output) {
    auto watched = std::make_shared<watchedProcess>();
    const int fd = child.outputFd;
    watched->child = child;
    // The task alone owns the descriptor, so the shared record must not offer it for closing.
    watched->child.outputFd = -1;
    tasks.start([watched, fd, output = std::move(output)](const Context& ctx) {
        char buf[4096];
        while (fd >= 0) {
            pollfd pfd{fd, POLLIN, 0};
            int ready = ::poll(&pfd, 1, 250);
            if (ready < 0 && errno != EINTR) break;
            // Checked before reading, so output still waiting at a cancel is dropped.
            if (ctx.cancelled()) {
                signalProcess(watched->child, SIGKILL);
                break;
            }
            if (ready <= 0) continue;  // EINTR or no output yet
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // The view points into `buf`, which the next read overwrites: the function must copy
            // what it keeps.
            if (output) output(std::string_view(buf, size_t(n)));
        }
        if (fd >= 0) ::close(fd);
        Status st = waitProcess(watched->child.pid);
        // Set before the send, so whoever receives from `done` already sees `exited` as true.
        watched->exited = true;
        watched->done.send(st);
    });
    return watched;
}

void setChildFileLimit(uint64_t soft) { childFileLimit.store(soft); }

std::string lookPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path || name.empty() || name.find('/') != std::string_view::npos) return "";
    std::string_view rest(path);
    while (true) {
        size_t end = rest.find(':');
        std::string_view dir = rest.substr(0, end);
        // With PATH "/usr/bin::bin:/opt" only /usr/bin and /opt are searched.
        if (dir.starts_with('/')) {
            std::string candidate = std::string(dir) + "/" + std::string(name);
            struct stat st {};
            // access() alone passes a directory: searching it counts as executing.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        // Must come before the step below: npos + 1 wraps to 0 and the same entry would repeat
        // forever.
        if (end == std::string_view::npos) return "";
        rest.remove_prefix(end + 1);
    }
}

}  // namespace velkor
