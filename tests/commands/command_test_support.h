// Helpers shared by the command tests (tests/commands and tests/core/commands_lifecycle_test):
// the fake mpv as a child process, a one-purpose IPC stand-in that writes screenshots of a
// chosen size, polling, and command ids unique to one test.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_store.h"
#include "base/json_record.h"
#include "base/process.h"
#include "commands/command.h"
#include "core/controller.h"

namespace velkor::testing_support {

using namespace std::chrono_literals;

// Polls `cond` every 20 ms until it holds or `limit` has passed.
template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// Command ids that no other test of the same process uses, so a late answer of an earlier
// test's background step never matches a record of this one.
inline std::string uniqueId(const std::string& name) { return name + "-" + randomHex(4); }

// Discards whatever earlier tests left in the process-wide results queue.
inline void drainCommandResults() {
    while (commandResults().tryReceive()) {
    }
}

// Waits up to `limit` for a result of the command `id`, dropping results of other commands
// (late answers of earlier tests).
inline std::optional<commandResult> receiveResultFor(const std::string& id, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        auto r = commandResults().receiveFor(left);
        if (!r) return std::nullopt;
        if (r->command.id == id || r->acknowledged == id) return r;
    }
}

// Ends the test's report traffic: every record counts as reported, then the answers of the
// reports still in flight are taken in, so no task of this test answers into a later one.
inline void quiesce(controller& c) {
    for (auto& [id, e] : c.state.commands) e.reported = true;
    waitFor([&] {
        c.flushCommands();
        return c.reporting.empty();
    });
}

inline Command makeCommand(const std::string& id, const std::string& action, int64_t expiresAt, Payload payload = {}) {
    return Command{id, action, std::move(payload), expiresAt};
}

// tests/fakes/fake_mpv listening on `socket`; killed when this goes away.
class FakeMpv {
public:
    explicit FakeMpv(std::string socket) : socket_(std::move(socket)) {
        ProcessSpec launch;
        launch.path = std::string(VELKOR_SOURCE_DIR) + "/tests/fakes/fake_mpv";
        launch.args = {"--idle=yes", "--input-ipc-server=" + socket_, "--", "/media/first.png"};
        auto child = startProcess(launch, false);
        if (!child) return;
        child_ = *child;
        ready_ = waitFor([&] { return std::filesystem::exists(socket_); }, 10s);
    }
    ~FakeMpv() {
        if (child_.pid > 0) {
            signalProcess(child_, SIGKILL);
            (void)waitProcess(child_.pid);
        }
    }
    FakeMpv(const FakeMpv&) = delete;
    FakeMpv& operator=(const FakeMpv&) = delete;

    bool ready() const { return ready_; }
    const std::string& socket() const { return socket_; }

    // The "command" arrays of the requests it received, in order.
    std::vector<json> requests() const {
        std::vector<json> out;
        std::ifstream in(socket_ + ".record");
        for (std::string line; std::getline(in, line);) {
            auto v = json::parse(line, nullptr, false);
            if (v.is_object() && v["kind"] == "request") out.push_back(v["request"]["command"]);
        }
        return out;
    }

private:
    std::string socket_;
    ChildProcess child_;
    bool ready_ = false;
};

// An mpv IPC stand-in that answers every request with success and, for "screenshot-to-file",
// first writes `size` bytes (a JPEG start marker, then filler) to the requested path.
class ScreenshotStub {
public:
    ScreenshotStub(std::string socket, size_t size) : socket_(std::move(socket)), size_(size) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        socket_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        ::unlink(socket_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 8) != 0) return;
        thread_ = std::thread([this] { serve(); });
    }
    ~ScreenshotStub() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
        ::unlink(socket_.c_str());
    }
    ScreenshotStub(const ScreenshotStub&) = delete;
    ScreenshotStub& operator=(const ScreenshotStub&) = delete;

    const std::string& socket() const { return socket_; }
    int written() const { return written_; }

private:
    void serve() {
        while (!stopping_) {
            int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) return;
            std::string buf;
            char chunk[4096];
            while (buf.find('\n') == std::string::npos) {
                ssize_t n = ::read(conn, chunk, sizeof(chunk));
                if (n <= 0) break;
                buf.append(chunk, size_t(n));
            }
            auto request = json::parse(buf.substr(0, buf.find('\n')), nullptr, false);
            if (request.is_object() && request["command"].is_array() && request["command"][0] == "screenshot-to-file") {
                std::string content(size_, 'x');
                if (size_ >= 2) content[0] = char(0xFF), content[1] = char(0xD8);
                std::ofstream(request["command"][1].get<std::string>(), std::ios::binary) << content;
                written_++;
            }
            std::string reply = R"({"request_id":1,"error":"success"})" "\n";
            (void)!::write(conn, reply.data(), reply.size());
            ::close(conn);
        }
    }

    std::string socket_;
    size_t size_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> written_{0};
};

}  // namespace velkor::testing_support
