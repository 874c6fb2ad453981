// Test helpers that act as another local user: a forked child that gives up root for `uid` and
// talks to a loopback server with plain system calls.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace velkor {

constexpr uid_t kNobody = 65534;

// Runs `body` in a child that has become `uid` (group nogroup, no supplementary groups) and
// returns its exit status; -1 when it was killed by a signal or did not end within `limit`.
inline int runAsUser(uid_t uid, const std::function<int()>& body, std::chrono::seconds limit = std::chrono::seconds(10)) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(uid) != 0) ::_exit(90);
        ::_exit(body());
    }
    if (pid < 0) return -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum rawOutcome { closedUnanswered = 0, answered = 1, noAnswerInTime = 2, noConnection = 3 };

// Connects to 127.0.0.1:port, sends `request` and reads: did the server answer, or close the
// connection without a byte? Plain system calls only, so it may run in a forked child.
inline rawOutcome rawExchange(int port, std::string_view request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return noConnection;
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    int err = errno;
    ::close(fd);
    if (n > 0) return answered;
    if (n == 0 || err == ECONNRESET) return closedUnanswered;
    return noAnswerInTime;
}

}  // namespace velkor
