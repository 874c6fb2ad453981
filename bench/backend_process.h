// The test backend of a bench, in a child process forked before any thread exists, so that the
// bench process's resident memory and CPU time stay the player's alone.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "test_backend.h"

namespace velkor::bench {

struct BackendProcess {
    pid_t pid = -1;
    std::string origin;  // "https://127.0.0.1:<port>"

    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// `configure` scripts the backend inside the child; the child then serves until stopped.
inline BackendProcess forkBackend(const std::function<void(devbackend::TestBackend&)>& configure) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::close(fds[0]);
        devbackend::TestBackend backend;
        configure(backend);
        int port = backend.port();
        if (::write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
        ::close(fds[1]);
        ::pause();
        _exit(0);
    }
    ::close(fds[1]);
    int port = 0;
    if (::read(fds[0], &port, sizeof port) != sizeof port) std::abort();
    ::close(fds[0]);
    return BackendProcess{pid, "https://127.0.0.1:" + std::to_string(port)};
}

}  // namespace velkor::bench
