// A private system bus with the fake NetworkManager of tests/fakes/networkmanager.py on it
// (python3-dbusmock, run with /usr/bin/python3). DBUS_SYSTEM_BUS_ADDRESS points at it while the
// fake lives, so the code under test finds it as it would find the real one; the machine's own
// bus and network are never touched. Missing tools fail the test: CI bootstraps them.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "base/process.h"
#include "network/nm.h"
#include "network_test_support.h"
#include "test_dir.h"

namespace velkor {

class fakeNetworkManager {
public:
    explicit fakeNetworkManager(const json& parameters) {
        old_ = getenv("DBUS_SYSTEM_BUS_ADDRESS") ? getenv("DBUS_SYSTEM_BUS_ADDRESS") : "";
        const std::string socket = dir_.path + "/system_bus_socket";
        // A system-like bus: EXTERNAL authentication, and anyone may own, send and receive
        // (the player refuses to run as root; Debian's session policy refuses other users).
        writeFile(dir_.path + "/bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n  <type>system</type>\n  <listen>unix:path=" + socket + "</listen>\n"
                  "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
                  "    <allow own=\"*\"/>\n    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
                  "  </policy>\n</busconfig>\n");
        auto daemon = startProcess(ProcessSpec{.path = "/usr/bin/dbus-daemon",
                                               .args = {"--config-file=" + dir_.path + "/bus.conf", "--nofork", "--nopidfile"}},
                                   false);
        if (!daemon) {
            error_ = "dbus-daemon could not start (scripts/bootstrap installs it): " + daemon.error().message;
            return;
        }
        daemon_ = *daemon;
        if (!eventually([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(5))) {
            error_ = "dbus-daemon made no socket";
            return;
        }
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        auto mock = startProcess(ProcessSpec{.path = "/usr/bin/python3",
                                             .args = {"-m", "dbusmock", "--system", "-t",
                                                      std::string(VELKOR_SOURCE_DIR) + "/tests/fakes/networkmanager.py", "-p",
                                                      parameters.dump()}},
                                 false);
        if (!mock) {
            error_ = "python3 could not start: " + mock.error().message;
            return;
        }
        mock_ = *mock;
        if (!eventually([&] { return describe().is_object(); }, std::chrono::seconds(10)))
            error_ = "the fake NetworkManager did not answer (is python3-dbusmock installed? scripts/bootstrap installs it)";
    }
    ~fakeNetworkManager() {
        for (ChildProcess* c : {&mock_, &daemon_}) {
            if (c->pid <= 0) continue;
            signalProcess(*c, SIGKILL);
            (void)waitProcess(c->pid);
        }
        setenv("DBUS_SYSTEM_BUS_ADDRESS", old_.c_str(), 1);
    }
    fakeNetworkManager(const fakeNetworkManager&) = delete;
    fakeNetworkManager& operator=(const fakeNetworkManager&) = delete;

    // Empty when the fake runs; else why it does not.
    const std::string& error() const { return error_; }

    // The fake's state: active profile per interface, device states, profiles (with their
    // stored password), open checkpoints, and how many were destroyed or rolled back.
    json describe() const {
        auto bus = connectSystemBus();
        if (!bus) return nullptr;
        std::string text;
        auto ctx = Context::withTimeout(std::chrono::seconds(5));
        if (!nmCall(ctx, **bus, kNMPath, "com.velkor.Fake", "Describe", nullptr, [&](sdbus::MethodReply& r) { r >> text; }))
            return nullptr;
        return json::parse(text, nullptr, false);
    }

private:
    TestDir dir_;
    std::string old_;
    std::string error_;
    ChildProcess daemon_, mock_;
};

// One Wi-Fi adapter on "HomeNet" (profile "home"), a wired adapter, saved profiles "cafe" (in
// range, right password) and "far" (out of range), and an open network nobody may change.
inline json homeNetwork() {
    return json::parse(R"({
      "devices": [{"iface": "wlan0", "type": 2, "profile": "home"}, {"iface": "eth0", "type": 1}],
      "profiles": [
        {"uuid": "home", "id": "Home", "ssid": "HomeNet", "psk": "homepass1"},
        {"uuid": "cafe", "id": "Cafe", "ssid": "Cafe", "psk": "cafepass1"},
        {"uuid": "far", "id": "Far", "ssid": "FarAway", "psk": "farpass11"},
        {"uuid": "open-1", "id": "Open", "ssid": "Open", "keyMgmt": "none"}],
      "air": {"HomeNet": "homepass1", "Cafe": "cafepass1", "Office": "officepass"},
      "permissions": {
        "org.freedesktop.NetworkManager.settings.modify.system": "yes",
        "org.freedesktop.NetworkManager.network-control": "yes",
        "org.freedesktop.NetworkManager.checkpoint-rollback": "auth"}
    })");
}

}  // namespace velkor
