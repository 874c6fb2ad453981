/*
 * Builds a small machine out of files and shell scripts in a temporary directory and checks what
 * the network report makes of it. The fixture points the systemRoot seam at that directory, and
 * tests that run commands put the script directory on PATH with searchPath, which must stay alive
 * while commands may run. Tests ask for a whole report with collectNetworkDiagnostics, for its
 * pieces with diagnosticCommand and kernelWarnings, or for the copy cached in the background with
 * networkDiagnostics. The cache and the seams outlive a single test, so the fixture's TearDown
 * clears both.
 */
#include "network/diagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/seams.h"
#include "core/checkin.h"
#include "core/controller.h"
#include "network_test_support.h"
#include "test_dir.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

// A machine in a directory: /sys, /proc and /run as the report reads them, and the four
// commands as scripts on the search path.
struct DiagnosticsFixture : ::testing::Test {
    // Declared before bin, whose initializer reads dir.path; members are built in the order they
    // are declared.
    TestDir dir;
    std::string bin = dir.path + "/bin";
    void SetUp() override {
        seams().systemRoot = dir.path;
        fs::create_directories(bin);
    }
    void TearDown() override {
        // A report left in the cache would be handed to the next test, so it is dropped here,
        // before the seams it was collected under are reset.
        clearNetworkDiagnostics();
        resetSeams();
    }
    // The path starts with a slash and is appended as text. Joining it with fs::path's slash
    // operator would discard dir.path, because the right side is absolute.
    void file(const std::string& path, const std::string& content) { writeFile(dir.path + path, content); }
    // Arguments come in the order of ln -s. A relative target is resolved from the directory that
    // holds the link, and create_symlink throws if the link already exists, so each link is made
    // once per test.
    void link(const std::string& target, const std::string& path) {
        fs::create_directories(fs::path(dir.path + path).parent_path());
        fs::create_symlink(target, dir.path + path);
    }
    // Writing a command again replaces its script, since writeFile truncates the file.
    void command(const std::string& name, const std::string& body) { writeScript(bin + "/" + name, body); }

    void machine() {
        // A wired adapter with its PCI device and driver, a Wi-Fi adapter, a bridge, loopback.
        file("/sys/devices/pci0000:00/0000:00:1f.6/modalias", "pci:v00008086d000015BCsv\n");
        // The .keep file only brings the directory into being, so that the driver links have
        // something to point at. The name e1000e stands in no file's content; it can only come
        // from the link.
        file("/sys/bus/pci/drivers/e1000e/.keep", "");
        link("../../../bus/pci/drivers/e1000e", "/sys/devices/pci0000:00/0000:00:1f.6/driver");
        // Three steps up from /sys/class/net/eno1 lead to /sys, then down to the PCI device. The
        // modalias and driver of eno1 are thus reached through this link, the driver through a
        // second one behind it.
        link("../../../devices/pci0000:00/0000:00:1f.6", "/sys/class/net/eno1/device");
        file("/sys/class/net/eno1/operstate", "up\n");
        file("/sys/class/net/eno1/carrier", "1\n");
        // wlp2s0 has a wireless directory and is expected as wifi; br0 has none and is expected as
        // ethernet. Neither has a carrier file or a device link, so those values must come out as
        // empty strings, not as missing keys.
        file("/sys/class/net/wlp2s0/wireless/.keep", "");
        file("/sys/class/net/wlp2s0/operstate", "dormant\n");
        file("/sys/class/net/br0/operstate", "down\n");
        // Loopback is present here but must not appear among the interfaces.
        file("/sys/class/net/lo/operstate", "unknown\n");
        // PCI: a display controller (not listed), the wired and a wireless controller.
        file("/sys/bus/pci/devices/0000:00:02.0/class", "0x030000\n");
        // Both classes begin with 0x02, the PCI base class of network controllers. Only the first
        // slot gets a driver link below, so the second is expected with an empty driver.
        for (auto [slot, cls, device] : {std::tuple{"0000:00:1f.6", "0x020000", "0x15bc"}, std::tuple{"0000:02:00.0", "0x028000", "0x2723"}}) {
            const std::string d = std::string("/sys/bus/pci/devices/") + slot;
            file(d + "/class", std::string(cls) + "\n");
            file(d + "/vendor", "0x8086\n");
            file(d + "/device", std::string(device) + "\n");
            file(d + "/subsystem_vendor", "0x17aa\n");
            file(d + "/subsystem_device", "0x2292\n");
        }
        // This link lies one level deeper than the one under /sys/devices/pci0000:00, counted from
        // /sys, so it needs four steps up instead of three.
        link("../../../../bus/pci/drivers/e1000e", "/sys/bus/pci/devices/0000:00:1f.6/driver");
        // USB: a root hub (never listed), an interface entry (no idVendor) and a Wi-Fi stick.
        file("/sys/bus/usb/devices/usb1/idVendor", "1d6b\n");
        file("/sys/bus/usb/devices/1-1:1.0/bInterfaceClass", "ff\n");
        file("/sys/bus/usb/devices/1-1/idVendor", "0bda\n");
        file("/sys/bus/usb/devices/1-1/idProduct", "8179\n");
        // The spaces around the name check that values are trimmed at both ends, not just freed of
        // their newline.
        file("/sys/bus/usb/devices/1-1/product", "  802.11n NIC  \n");
        file("/sys/class/rfkill/rfkill0/name", "phy0\n");
        file("/sys/class/rfkill/rfkill0/type", "wlan\n");
        // The soft and hard values differ, so a report that swapped the two would fail the
        // comparison.
        file("/sys/class/rfkill/rfkill0/soft", "0\n");
        file("/sys/class/rfkill/rfkill0/hard", "1\n");
        file("/sys/class/dmi/id/sys_vendor", "LENOVO\n");
        file("/sys/class/dmi/id/product_name", "20L8S02D00\n");
        file("/sys/class/dmi/id/bios_version", "N22ET80W (1.57 )\n");
        file("/sys/class/dmi/id/bios_date", std::string(300, 'x'));  // only 256 bytes are read
        file("/proc/sys/kernel/random/boot_id", "6d1f0c1e-0000-4000-8000-000000000001\n");
        // Saved at an earlier boot: ignored.
        file("/run/velkor-diagnostics/boot.json", R"({"bootId":"an-earlier-boot","warnings":"wlan0: old boot"})");

        // The script prints its locale and its arguments, so the expected text pins both LC_ALL=C
        // and the exact field list. The line sent to standard error must not turn up in the text.
        command("nmcli", "echo 'GENERAL.DEVICE:wlp2s0'; echo \"LC_ALL=$LC_ALL\"; echo \"$*\"; echo 'to standard error' >&2\n");
        // The failing exit status is what sends the collection on to journalctl for the boot
        // warnings.
        command("dmesg", "echo 'dmesg: read kernel buffer failed: Operation not permitted' >&2; exit 1\n");
        // Of these five lines three are expected back: the echoed arguments, the firmware failure
        // and the wlan0 line with its address replaced. The kernel command line and the usb line
        // are filtered out.
        command("journalctl",
                "echo \"network journalctl $*\"\n"
                "echo 'Kernel command line: BOOT_IMAGE=/vmlinuz acpi=off'\n"
                "echo 'iwlwifi 0000:02:00.0: Direct firmware load for iwlwifi-cc-a0-77.ucode failed'\n"
                "echo 'wlan0: authenticate with 11:22:33:44:55:AA (try 1/3)'\n"
                "echo 'usb 1-1: new high-speed USB device number 2'\n");
        // Prints the second argument as the program received it, which shows that the ${...}
        // fields of the format reach dpkg-query unexpanded.
        command("dpkg-query", "echo 'firmware-iwlwifi install ok installed 20230210-5'; printf '%s' \"$2\"\n");
    }
};

// The report's whole form from a known machine: every list, every key, every command's text.
TEST_F(DiagnosticsFixture, ReportFormFromTheMachinesFilesAndCommands) {
    machine();
    searchPath path(bin);
    // The capture time differs on each run, so it is checked against the clock read before and
    // after, then erased. What is left can be compared as one value, where an extra key fails just
    // as a missing one does.
    const int64_t before = nowMillis();
    json report = collectNetworkDiagnostics(Context());
    ASSERT_TRUE(report["capturedAt"].is_number_integer());
    EXPECT_GE(report["capturedAt"].get<int64_t>(), before);
    EXPECT_LE(report["capturedAt"].get<int64_t>(), nowMillis());
    report.erase("capturedAt");

    // The js delimiter is needed because the text itself contains a closing parenthesis followed
    // by a quote, as in the BIOS version, which would end a plain raw string. Interfaces are
    // expected in order of name, not in the order they were created.
    json expected = json::parse(R"js({
      "bootWarnings": {"state": "ok", "text": "network journalctl --dmesg --boot --no-pager --lines=200 --output=cat\niwlwifi 0000:02:00.0: Direct firmware load for iwlwifi-cc-a0-77.ucode failed\nwlan0: authenticate with [hardware address] (try 1/3)"},
      "firmware": {"state": "ok", "text": "firmware-iwlwifi install ok installed 20230210-5\n-f=${binary:Package} ${db:Status-Status} ${Version}"},
      "interfaces": [
        {"carrier": "", "driver": "", "modalias": "", "name": "br0", "state": "down", "type": "ethernet"},
        {"carrier": "1", "driver": "e1000e", "modalias": "pci:v00008086d000015BCsv", "name": "eno1", "state": "up", "type": "ethernet"},
        {"carrier": "", "driver": "", "modalias": "", "name": "wlp2s0", "state": "dormant", "type": "wifi"}],
      "networkManager": {"state": "ok", "text": "GENERAL.DEVICE:wlp2s0\nLC_ALL=C\n--terse --fields GENERAL.DEVICE,GENERAL.TYPE,GENERAL.STATE,GENERAL.REASON,GENERAL.DRIVER,GENERAL.FIRMWARE-VERSION,GENERAL.NM-MANAGED,GENERAL.CONNECTION,IP4.ADDRESS,IP4.GATEWAY device show"},
      "pci": [
        {"class": "0x020000", "device": "0x15bc", "driver": "e1000e", "slot": "0000:00:1f.6", "subsystemDevice": "0x2292", "subsystemVendor": "0x17aa", "vendor": "0x8086"},
        {"class": "0x028000", "device": "0x2723", "driver": "", "slot": "0000:02:00.0", "subsystemDevice": "0x2292", "subsystemVendor": "0x17aa", "vendor": "0x8086"}],
      "platform": {"bios_date": ")js" + std::string(256, 'x') + R"js(", "bios_version": "N22ET80W (1.57 )", "product_name": "20L8S02D00", "sys_vendor": "LENOVO"},
      "radios": [{"hard": "1", "name": "phy0", "soft": "0", "type": "wlan"}],
      "schema": 1,
      "usb": [{"device": "8179", "product": "802.11n NIC", "vendor": "0bda"}],
      "wifi": {"canTest": false, "networks": [], "supported": false}
    })js");
    EXPECT_EQ(report, expected) << report.dump(2);
    // Keys go out in alphabetical order at every level.
    EXPECT_EQ(ojson(report).dump().find("\"bootWarnings\""), 1u);
}

// Where the boot warnings come from: dmesg when it may read the kernel's messages, else the
// journal, and a boot.json of this very boot over both.
TEST_F(DiagnosticsFixture, BootWarningsSources) {
    const std::string journalLines = "echo 'wlan0: deauthenticating by local choice'\n";
    // A row sets up all three sources, and the expected text is the filtered one: the EXT4-fs line
    // of the first row and the "unrelated" line of boot.json must both be gone.
    struct row {
        const char* name;
        std::string dmesg, journalctl, bootJson;  // empty script: the program is missing
        diagnosticResult want;
    } rows[] = {
        {"dmesg readable", "echo 'ath10k_pci: firmware crashed'; echo 'EXT4-fs mounted'\n", journalLines, "",
         {"ok", "ath10k_pci: firmware crashed"}},
        {"dmesg refused, journal used", "exit 1\n", journalLines, "", {"ok", "wlan0: deauthenticating by local choice"}},
        {"journal has no entries", "exit 1\n", "echo '-- No entries --'\n", "", {"unavailable", ""}},
        {"neither program", "", "", "", {"unavailable", ""}},
        {"boot.json of this boot wins", "echo 'rtw88: old'\n", journalLines,
         R"({"bootId":"this-boot","warnings":"rtl8821ce: firmware 24.8 loaded\nunrelated"})", {"ok", "rtl8821ce: firmware 24.8 loaded"}},
        {"boot.json of another boot ignored", "exit 1\n", journalLines, R"({"bootId":"other-boot","warnings":"rtl: x"})",
         {"ok", "wlan0: deauthenticating by local choice"}},
    };
    // With only this directory on PATH, the real dmesg and journalctl cannot be found, so an
    // absent script really is a missing program. The scripts still run because echo and exit are
    // built into the shell.
    searchPath path(bin);
    file("/proc/sys/kernel/random/boot_id", "this-boot\n");
    for (const auto& r : rows) {
        // All three sources are removed first, or a row that leaves one out would read the
        // previous row's. fs::remove just returns false when the file is not there.
        fs::remove(bin + "/dmesg");
        fs::remove(bin + "/journalctl");
        fs::remove(dir.path + "/run/velkor-diagnostics/boot.json");
        if (!r.dmesg.empty()) command("dmesg", r.dmesg);
        if (!r.journalctl.empty()) command("journalctl", r.journalctl);
        if (!r.bootJson.empty()) file("/run/velkor-diagnostics/boot.json", r.bootJson);
        json boot = collectNetworkDiagnostics(Context())["bootWarnings"];
        EXPECT_EQ(boot["state"], r.want.state) << r.name;
        EXPECT_EQ(boot["text"], r.want.text) << r.name;
    }
}

TEST(KernelWarnings, FiltersHidesAddressesAndKeepsTheLast40) {
    // In the length row, "wlan0 " is 6 bytes and the y's are 494, together exactly 500, so the
    // address after them is cut off whole. In the first row, an address with a letter directly
    // before or after it is left as it is.
    struct row {
        const char* name;
        std::string in, want;
    } rows[] = {
        {"hardware address replaced, either case, whole words only",
         "wlan0: associated with 11:22:33:44:55:AA\nwlan0: aa:bb:cc:dd:ee:ff, 11:22:33:44:55:66a and x11:22:33:44:55:66",
         "wlan0: associated with [hardware address]\nwlan0: [hardware address], 11:22:33:44:55:66a and x11:22:33:44:55:66"},
        {"command lines dropped even when they match", "ACPI: Kernel cmdline: acpi=force\nACPI: command line x\nACPI: OK", "ACPI: OK"},
        {"unrelated lines dropped", "EXT4-fs (sda1): mounted\nBluetooth: hci0\nIWLWIFI upper case\n", "IWLWIFI upper case"},
        {"cut to 500 bytes before the address rule", "wlan0 " + std::string(494, 'y') + "11:22:33:44:55:66",
         "wlan0 " + std::string(494, 'y')},
        {"empty", "", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(kernelWarnings(r.in), r.want) << r.name;

    std::string many, last40;
    for (int i = 0; i < 60; i++) {
        many += "eth0: network line " + std::to_string(i) + "\n";
        if (i >= 20) last40 += (last40.empty() ? "" : "\n") + ("eth0: network line " + std::to_string(i));
    }
    EXPECT_EQ(kernelWarnings(many), last40);
}

// A command that hangs is ended at 3 seconds and reported as such; a missing one is unavailable.
TEST_F(DiagnosticsFixture, CommandsEndAtTheirTimeLimit) {
    // With exec the script's own process becomes sleep, so no child is left holding the output
    // open when the command is ended. The full path is needed because PATH holds only the test's
    // directory.
    command("nmcli", "echo 'GENERAL.DEVICE:eth0'; exec /bin/sleep 30\n");
    // Output printed before a failing exit is kept in the text, although the state is
    // "unavailable".
    command("failing", "echo 'half an answer'; exit 3\n");
    searchPath path(bin);
    auto started = std::chrono::steady_clock::now();
    diagnosticResult hung = diagnosticCommand(Context(), "nmcli", {});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(hung.state, "timeout");
    EXPECT_EQ(hung.text, "GENERAL.DEVICE:eth0");
    // The lower bound leaves 100 ms of slack under the 3 seconds. The upper one allows for a slow
    // machine and is still far below the 30 seconds of the sleep.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::seconds(6));

    diagnosticResult failed = diagnosticCommand(Context(), "failing", {});
    EXPECT_EQ(failed.state, "unavailable");
    EXPECT_EQ(failed.text, "half an answer");
    diagnosticResult missing = diagnosticCommand(Context(), "nosuchprogram", {});
    EXPECT_EQ(missing.state, "unavailable");
    EXPECT_EQ(missing.text, "");

    // In the whole report: the hanging nmcli says "timeout", and the collection goes on.
    json report = collectNetworkDiagnostics(Context());
    EXPECT_EQ(report["networkManager"]["state"], "timeout");
    // No dpkg-query script exists here, so the firmware entry is filled in as unavailable even
    // though nmcli timed out.
    EXPECT_EQ(report["firmware"]["state"], "unavailable");
}

// A long output keeps its first 16,384 bytes.
TEST_F(DiagnosticsFixture, OutputKeepsItsFirst16KiB) {
    // The 100,000 bytes are more than a Linux pipe holds by default, 65,536, so the script cannot
    // simply leave its output in the pipe and exit. The word "tail" lies past the limit and must
    // not appear.
    command("dpkg-query", "/usr/bin/head -c 100000 /dev/zero | /usr/bin/tr '\\0' 'a'; echo; echo tail\n");
    searchPath path(bin);
    diagnosticResult r = diagnosticCommand(Context(), "dpkg-query", {});
    EXPECT_EQ(r.state, "ok");
    EXPECT_EQ(r.text, std::string(16384, 'a'));
}

// The report is collected in the background at most every 5 minutes; check-ins carry the cached
// copy, none before the first collection has ended.
TEST_F(DiagnosticsFixture, CachedForFiveMinutesAndCarriedByCheckIns) {
    // Each run of nmcli appends one line, so the number of lines is the number of collections
    // started so far.
    const std::string runs = dir.path + "/nmcli-runs";
    command("nmcli", "echo run >> '" + runs + "'; echo 'GENERAL.DEVICE:eth0'\n");
    searchPath path(bin);
    // Atomic because the clock seam may be read from the collecting thread while the test moves
    // the time.
    std::atomic<int64_t> offsetMs{0};
    const TimePoint start = Clock::now();
    // Time stands still until the test changes the offset. The waits in eventually use
    // steady_clock and are not affected.
    seams().clock = [&] { return start + std::chrono::milliseconds(offsetMs.load()); };
    auto runCount = [&] {
        std::string s = readWhole(runs);
        return std::count(s.begin(), s.end(), '\n');
    };

    controller c = newController(dir.path, Config{"https://127.0.0.1:9", "tok", "dev", "n"});
    EXPECT_TRUE(checkInBody(c)["networkDiagnostics"].is_null()) << "the first check-in starts a collection";
    std::shared_ptr<const json> first;
    // Each poll is itself a call that could start a collection; the count of 1 below shows that
    // repeated calls do not.
    ASSERT_TRUE(eventually([&] { return (first = networkDiagnostics()) != nullptr; }));
    EXPECT_EQ(runCount(), 1);
    EXPECT_EQ(checkInBody(c)["networkDiagnostics"], ojson(*first));
    EXPECT_EQ((*first)["networkManager"]["text"], "GENERAL.DEVICE:eth0");

    // One second short of the 300. Comparing pointers shows that the very same report is returned,
    // not an equal one collected again.
    offsetMs = 299'000;
    EXPECT_EQ(networkDiagnostics(), first);
    // A collection that does not happen cannot be polled for, so a wrongly started one gets time
    // to write its line before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(runCount(), 1) << "no collection before 300 s have passed";

    // At exactly 300 seconds a new collection is due, so the limit itself already counts as
    // expired.
    offsetMs = 300'000;
    EXPECT_EQ(networkDiagnostics(), first) << "the cached copy while the next collection runs";
    std::shared_ptr<const json> second;
    // Holding first keeps the old report alive, so the new one cannot be placed at the same
    // address and be mistaken for it.
    ASSERT_TRUE(eventually([&] { return (second = networkDiagnostics()) != first; }));
    EXPECT_EQ(runCount(), 2);
    EXPECT_EQ(networkDiagnostics(), second);
    EXPECT_EQ(runCount(), 2);

    // After a Wi-Fi change the time is forgotten and the next call collects at once.
    forgetNetworkDiagnosticsTime();
    // The clock still stands where the second report was collected, so only the forgotten time can
    // make this call start a third run.
    networkDiagnostics();
    ASSERT_TRUE(eventually([&] { return networkDiagnostics() != second; }));
    EXPECT_EQ(runCount(), 3);
}

}  // namespace
}  // namespace velkor
