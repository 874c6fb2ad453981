#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    bind(fd, reinterpret_cast<sockaddr*>(&addr), socklen_t(offsetof(sockaddr_un, sun_path) + name.size()));
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::string receive(int fd) {
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

TEST(Heartbeat, WritesHealthAndNotifiesTheServiceManager) {
    TestDir t;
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
    EXPECT_LT(text->find("maintenanceUntil"), text->find("\"pid\""));
    EXPECT_LT(text->find("\"pid\""), text->find("progressAt"));
}

TEST(Heartbeat, NoNotificationWhenHealthCannotBeWritten) {
    TestDir t;
    ASSERT_TRUE(atomicWrite(t.path + "/data", "a file, not a directory"));
    std::string name = t.path + "/notify";
    int fd = bindNotify(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    timeval tv{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    heartbeat(t.path, 5);
    EXPECT_EQ(receive(fd), "");
    unsetenv("NOTIFY_SOCKET");
    close(fd);
}

}  // namespace
}  // namespace velkor
