/*
 * Plays the service manager's side of the NOTIFY_SOCKET protocol and checks what heartbeat and
 * notifyService send to it. Each test binds a datagram socket first, then names it in the
 * environment and makes the call, so a message waits in the queue until receive reads it. The
 * variable is shared by the whole process and is unset again after use.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/file_store.h"
#include "test_dir.h"
#include "base/service.h"

namespace velkor {
namespace {

// Binds a datagram socket at `name`; a leading "@" means the abstract namespace.
int bindNotify(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // name must fit in sun_path; no terminating zero is copied, as the length passed to bind marks
    // its end. In the abstract namespace every counted byte belongs to the name, so passing sizeof
    // addr would bind a different, zero-padded one.
    memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    bind(fd, reinterpret_cast<sockaddr*>(&addr), socklen_t(offsetof(sockaddr_un, sun_path) + name.size()));
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Reads one datagram. A timeout or an error gives "", which the tests take as nothing having
// arrived.
std::string receive(int fd) {
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

TEST(Heartbeat, WritesHealthAndNotifiesTheServiceManager) {
    TestDir t;
    // Abstract names are not tied to a directory, so the random part keeps runs at the same time
    // apart.
    for (std::string name : {"@velkor-test-" + randomHex(6), t.path + "/notify"}) {
        int fd = bindNotify(name);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        heartbeat(t.path, 0);
        EXPECT_EQ(receive(fd), "READY=1\nWATCHDOG=1") << name;
        close(fd);
    }
    unsetenv("NOTIFY_SOCKET");
    auto text = readFile(t.path + "/data/health.json");
    ASSERT_TRUE(text);
    auto j = parseJSON(*text);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["maintenanceUntil"], 0) << "the key is always present";
    EXPECT_EQ((*j)["pid"], getpid());
    // Order is checked on the raw text, since looking up keys in the parsed object says nothing
    // about it.
    EXPECT_LT(text->find("maintenanceUntil"), text->find("\"pid\""));
    EXPECT_LT(text->find("\"pid\""), text->find("progressAt"));
}

TEST(Heartbeat, NoNotificationWhenHealthCannotBeWritten) {
    TestDir t;
    // With a plain file named data, data/health.json cannot be created.
    ASSERT_TRUE(atomicWrite(t.path + "/data", "a file, not a directory"));
    std::string name = t.path + "/notify";
    int fd = bindNotify(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    // Silence is the expected result here, so the usual 2 second wait is cut to 0.3.
    timeval tv{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    heartbeat(t.path, 5);
    EXPECT_EQ(receive(fd), "");
    unsetenv("NOTIFY_SOCKET");
    close(fd);
}

// A service manager that stops reading must not stall the caller: the socket's queue fills
// after a few datagrams, and a send without a limit then waits for ever.
TEST(NotifyService, ASocketNobodyReadsCostsAtMostAboutASecond) {
    TestDir t;
    std::string name = t.path + "/notify";
    int fd = bindNotify(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    // std::thread has no join with a time limit, so the future provides one.
    std::promise<void> finished;
    auto done = finished.get_future();
    auto begin = std::chrono::steady_clock::now();
    std::thread sender([&] {
        for (int i = 0; i < 50; i++) notifyService("WATCHDOG=1");
        finished.set_value();
    });
    bool inTime = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    auto took = std::chrono::steady_clock::now() - begin;
    if (!inTime) close(fd);  // wakes the waiting sender, so the thread can be joined
    sender.join();
    ASSERT_TRUE(inTime) << "50 notifications to a full queue did not finish within 5 seconds";
    // 3 seconds over 50 calls is 60 ms each on average, so the calls cannot each wait a full
    // second.
    EXPECT_LT(took, std::chrono::seconds(3));

    // Once the manager reads again, notifications get through again.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int queued = 0;
    while (receive(fd) == "WATCHDOG=1") queued++;
    EXPECT_GT(queued, 0);
    // Earlier sends that ran out of time must not turn notifications off for good.
    notifyService("READY=1");
    EXPECT_EQ(receive(fd), "READY=1");
    close(fd);
    unsetenv("NOTIFY_SOCKET");
}

TEST(NotifyService, ARelativeSocketNameIsNotUsed) {
    TestDir t;
    int fd = bindNotify(t.path + "/notify");
    timeval tv{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // From this directory "notify" does lead to the bound socket; elsewhere, silence would prove
    // nothing.
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    setenv("NOTIFY_SOCKET", "notify", 1);
    notifyService("READY=1");
    unsetenv("NOTIFY_SOCKET");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(receive(fd), "") << "\"notify\" named a file relative to wherever the player runs";
    close(fd);
}

}  // namespace
}  // namespace velkor
