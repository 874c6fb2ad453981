/*
 * Collects a network and hardware snapshot of the machine as one JSON report and serves it from a
 * process-wide cache. networkDiagnostics hands back the stored report at once and, when that is
 * missing or old, starts a background task that builds a new one from small system files, bounded
 * commands and NetworkManager over D-Bus. A source that fails leaves an empty text, an empty list
 * or a state such as "unavailable" in its section, so the remaining sections are still delivered.
 * The lock in the cache covers the swap of the report, not the collection, so callers do not wait
 * for slow commands.
 */
#include "network/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "base/clock.h"
#include "base/process.h"
#include "base/seams.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "network/nm.h"

namespace velkor {

namespace {

namespace fs = std::filesystem;

// Caps on what one report can hold: bytes for one attribute file, bytes for the saved boot file,
// bytes for a kernel line before masking, then the number of lines and list entries kept.
constexpr size_t kFileLimit = 256;
constexpr size_t kBootFileLimit = 32768;
constexpr size_t kKernelLineLimit = 500;
constexpr size_t kKernelLines = 40;
constexpr size_t kMaxInterfaces = 16, kMaxPCI = 16, kMaxUSB = 24, kMaxRadios = 16;

// /sys, /proc or /run path as read on this machine (or in a test's fixture tree).
std::string systemPath(const std::string& path) { return seams().systemRoot + path; }

// Entry names of a directory in lexical order; none when it cannot be listed.
std::vector<std::string> entries(const std::string& dir) {
    // Directory order is unspecified, so the names are sorted: lists cut at a cap then keep the
    // same entries from one report to the next. An error part way through keeps the names read so
    // far.
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Reads at most `limit` bytes.
std::optional<std::string> readPrefix(const std::string& path, size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a path that turns out to be a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string out(limit, '\0');
    size_t got = 0;
    // Reads until the limit, end of file or an error, since one read may return less than asked
    // and the sizes stated by /sys and /proc files cannot be relied on. An error after some bytes
    // still returns those bytes.
    while (got < limit) {
        ssize_t n = ::read(fd, out.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

json interfacesList() {
    json list = json::array();
    const std::string dir = systemPath("/sys/class/net");
    for (const auto& name : entries(dir)) {
        if (name == "lo") continue;
        // Tested after the loopback skip, so "lo" does not use up one of the 16 places.
        if (list.size() >= kMaxInterfaces) break;
        const std::string entry = dir + "/" + name;
        std::error_code ec;
        list.push_back({{"name", validUTF8(name)},
                        {"type", fs::exists(entry + "/wireless", ec) ? "wifi" : "ethernet"},
                        {"state", diagnosticRead(entry + "/operstate")},
                        {"carrier", diagnosticRead(entry + "/carrier")},
                        {"driver", diagnosticDriver(entry + "/device")},
                        {"modalias", diagnosticRead(entry + "/device/modalias")}});
    }
    return list;
}

json pciList() {
    json list = json::array();
    const std::string dir = systemPath("/sys/bus/pci/devices");
    for (const auto& slot : entries(dir)) {
        if (list.size() >= kMaxPCI) break;
        const std::string entry = dir + "/" + slot;
        const std::string cls = diagnosticRead(entry + "/class");
        // PCI base class 02 is network controllers: "0x020000" (Ethernet) passes, "0x030000"
        // (display) does not. Only devices that pass count towards kMaxPCI.
        if (!cls.starts_with("0x02")) continue;
        list.push_back({{"slot", validUTF8(slot)},
                        {"class", cls},
                        {"vendor", diagnosticRead(entry + "/vendor")},
                        {"device", diagnosticRead(entry + "/device")},
                        {"subsystemVendor", diagnosticRead(entry + "/subsystem_vendor")},
                        {"subsystemDevice", diagnosticRead(entry + "/subsystem_device")},
                        {"driver", diagnosticDriver(entry)}});
    }
    return list;
}

json usbList() {
    json list = json::array();
    const std::string dir = systemPath("/sys/bus/usb/devices");
    for (const auto& name : entries(dir)) {
        if (list.size() >= kMaxUSB) break;
        const std::string entry = dir + "/" + name;
        const std::string vendor = diagnosticRead(entry + "/idVendor");
        if (vendor.empty() || vendor == "1d6b") continue;  // interfaces have no idVendor; 1d6b: Linux root hubs
        list.push_back({{"vendor", vendor},
                        {"device", diagnosticRead(entry + "/idProduct")},
                        {"product", diagnosticRead(entry + "/product")}});
    }
    return list;
}

json radiosList() {
    json list = json::array();
    const std::string dir = systemPath("/sys/class/rfkill");
    for (const auto& name : entries(dir)) {
        if (list.size() >= kMaxRadios) break;
        const std::string entry = dir + "/" + name;
        list.push_back({{"name", diagnosticRead(entry + "/name")},
                        {"type", diagnosticRead(entry + "/type")},
                        {"soft", diagnosticRead(entry + "/soft")},
                        {"hard", diagnosticRead(entry + "/hard")}});
    }
    return list;
}

json platformObject() {
    const std::string dir = systemPath("/sys/class/dmi/id/");
    json p = json::object();
    // All four keys are present in the result; one that cannot be read is an empty string.
    for (const char* key : {"sys_vendor", "product_name", "bios_version", "bios_date"}) p[key] = diagnosticRead(dir + key);
    return p;
}

diagnosticResult bootWarnings(const Context& ctx) {
    diagnosticResult r = diagnosticCommand(ctx, "dmesg", {"--level=emerg,alert,crit,err,warn"});
    if (r.state != "ok") {
        // Reading the kernel ring buffer may be restricted; the journal keeps the same lines.
        r = diagnosticCommand(ctx, "journalctl", {"--dmesg", "--boot", "--no-pager", "--lines=200", "--output=cat"});
        // journalctl can succeed and still have nothing to show. Either form of that is reported
        // as unavailable, not as a boot without warnings; a timeout that produced no text ends up
        // here too.
        if (r.text == "-- No entries --" || r.text.empty()) r.state = "unavailable";
    }
    // Lines saved at boot by another component, before the ring buffer wrapped, are better.
    if (auto raw = readPrefix(systemPath("/run/velkor-diagnostics/boot.json"), kBootFileLimit)) {
        // Parses without exceptions: malformed text gives a discarded value, which fails is_object
        // below. A file longer than kBootFileLimit arrives cut off, so it does not parse and the
        // command's result stands.
        json boot = json::parse(*raw, nullptr, false);
        const std::string bootId = diagnosticRead(systemPath("/proc/sys/kernel/random/boot_id"));
        // The file counts only if it carries the ID of the running boot. The empty check stops an
        // unreadable boot_id from matching a file whose own ID is empty.
        if (boot.is_object() && boot.contains("bootId") && boot["bootId"].is_string() && !bootId.empty() &&
            boot["bootId"].get<std::string>() == bootId) {
            r.state = "ok";
            // A matching file replaces the command's result even when it has no warnings text; the
            // state is then "ok" with an empty text.
            r.text = boot.contains("warnings") && boot["warnings"].is_string() ? boot["warnings"].get<std::string>() : "";
        }
    }
    r.text = kernelWarnings(r.text);
    return r;
}

// The cache, behind one lock. The collection task's group is the last member, so it is joined
// (its collection cancelled) before the rest goes at process exit.
struct diagnosticsCache {
    std::mutex mu;
    // A caller holding the previous report can go on reading it without the lock while a new one
    // takes its place.
    std::shared_ptr<const json> report;  // replaced whole, never modified
    TimePoint endedAt = zeroTime;        // zero: never
    bool running = false;
    taskGroup tasks;
};

// What a collection touches is made before the cache, so at process exit it is destroyed only
// after the cache's task group has joined a collection that was still running.
diagnosticsCache& cache() {
    static diagnosticsCache& c = []() -> diagnosticsCache& {
        (void)seams();
        (void)kernelWarnings("");
        // Function-local statics are destroyed in reverse order of construction, so this one must
        // come after the two calls above. The call with an empty text is made only to construct
        // the pattern inside kernelWarnings.
        static diagnosticsCache made;
        return made;
    }();
    return c;
}

}  // namespace

json toJSON(const diagnosticResult& r) { return json{{"state", r.state}, {"text", r.text}}; }

// An unreadable file and an empty one both give "". The UTF-8 step comes after the cut at
// kFileLimit, which can split a character, and JSON output throws on invalid UTF-8.
std::string diagnosticRead(const std::string& path) {
    auto raw = readPrefix(path, kFileLimit);
    return raw ? validUTF8(trimSpace(*raw)) : "";
}

std::string diagnosticDriver(const std::string& devicePath) {
    std::error_code ec;
    // The driver entry is a symbolic link, and the last part of its target is the name: a link to
    // /sys/bus/pci/drivers/e1000e gives "e1000e". A device with no driver bound has no link and
    // gives "".
    fs::path target = fs::canonical(devicePath + "/driver", ec);
    if (ec) return "";
    return validUTF8(target.filename().string());
}

diagnosticResult diagnosticCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    const std::string path = lookPath(program);
    if (path.empty()) return {"unavailable", ""};
    auto limited = Context::withTimeout(ctx, kDiagnosticCommandLimit);
    // LC_ALL=C keeps messages untranslated, which the comparison with "-- No entries --" in
    // bootWarnings depends on.
    ProcessSpec command{.path = path, .args = args, .env = {"LC_ALL=C"}, .outputCap = kDiagnosticOutputLimit};
    ProcessResult r = runProcess(limited, command);
    diagnosticResult out;
    // The timeout is tested first, so a command stopped by its limit is not taken for one that
    // could not start. Text printed before the stop is still returned.
    if (r.timedOut || limited.done()) out.state = "timeout";
    else if (!r.started || !r.status) out.state = "unavailable";
    else out.state = "ok";
    out.text = validUTF8(trimSpace(r.out));
    return out;
}

std::string kernelWarnings(const std::string& text) {
    // Matched anywhere in the lowercased line, so "rtw" also takes in names such as "rtw88";
    // entries added here must be lowercase.
    static constexpr std::string_view wanted[] = {"acpi", "bios", "firmware", "iwlwifi", "rtw", "rtl", "ath",
                                                  "brcm", "mt76", "rfkill", "ethernet", "network", "wlan"};
    static const RE2 hardwareAddress(R"(\b[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}\b)");
    std::vector<std::string> kept;
    size_t start = 0;
    // With "a\nb" (size 3) start goes 0, 2, 4 and the loop ends. An empty text gives one empty
    // line, which matches no wanted word and is dropped.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // Lines that quote the kernel's command line are dropped before the word test, because
        // boot parameters can contain a wanted word.
        if (lower.find("command line") != std::string::npos || lower.find("cmdline") != std::string::npos) continue;
        if (std::none_of(std::begin(wanted), std::end(wanted), [&](std::string_view w) { return lower.find(w) != std::string::npos; }))
            continue;
        if (line.size() > kKernelLineLimit) line.resize(kKernelLineLimit);
        RE2::GlobalReplace(&line, hardwareAddress, "[hardware address]");
        kept.push_back(validUTF8(line));
    }
    std::string out;
    // Keeps the last lines, which are the latest ones: with 45 kept, output starts at index 5 and
    // holds 40.
    for (size_t i = kept.size() > kKernelLines ? kept.size() - kKernelLines : 0; i < kept.size(); i++) {
        if (!out.empty()) out += '\n';
        out += kept[i];
    }
    return out;
}

json wifiReport(const Context& ctx) {
    // These defaults are also the answer when the bus or the profiles cannot be reached, so the
    // report has the same shape either way.
    json report = {{"supported", false}, {"canTest", false}, {"networks", json::array()}};
    auto bus = connectSystemBus();
    if (!bus) return report;
    auto profiles = wifiProfiles(ctx, **bus);
    if (!profiles) return report;
    std::map<std::string, std::string> permissions;
    // If this call fails, both flags stay false but the networks are still listed.
    if (nmCall(ctx, **bus, kNMPath, kNMInterface, "GetPermissions", nullptr,
               [&](sdbus::MethodReply& reply) { reply >> permissions; })) {
        auto yes = [&](const char* name) {
            auto it = permissions.find(std::string("org.freedesktop.NetworkManager.") + name);
            // NetworkManager can also answer "auth", meaning someone would have to authenticate;
            // that counts as no here.
            return it != permissions.end() && it->second == "yes";
        };
        report["supported"] = yes("settings.modify.system");
        report["canTest"] = yes("checkpoint-rollback") && yes("network-control");
    }
    for (const auto& [uuid, profile] : *profiles)
        report["networks"].push_back({{"id", uuid}, {"ssid", validUTF8(settingSSID(profile.settings))}, {"active", profile.active}});
    return report;
}

json collectNetworkDiagnostics(const Context& parent) {
    // One deadline spans all the commands below, on top of each command's own limit. The file
    // readers do not look at it.
    auto ctx = Context::withTimeout(parent, kDiagnosticsLimit);
    json report = json::object();
    report["interfaces"] = interfacesList();
    report["pci"] = pciList();
    report["usb"] = usbList();
    report["radios"] = radiosList();
    report["platform"] = platformObject();
    report["networkManager"] = toJSON(diagnosticCommand(
        ctx, "nmcli",
        {"--terse", "--fields",
         "GENERAL.DEVICE,GENERAL.TYPE,GENERAL.STATE,GENERAL.REASON,GENERAL.DRIVER,GENERAL.FIRMWARE-VERSION,"
         "GENERAL.NM-MANAGED,GENERAL.CONNECTION,IP4.ADDRESS,IP4.GATEWAY",
         "device", "show"}));
    report["bootWarnings"] = toJSON(bootWarnings(ctx));
    report["wifi"] = wifiReport(ctx);
    report["schema"] = 1;
    report["capturedAt"] = nowMillis();
    report["firmware"] = toJSON(diagnosticCommand(
        ctx, "dpkg-query",
        {"-W", "-f=${binary:Package} ${db:Status-Status} ${Version}\n", "firmware-*", "wpasupplicant", "network-manager",
         "wireless-regdb"}));
    return report;
}

// Returns null until the first collection has finished, and the previous report while a later one
// runs.
std::shared_ptr<const json> networkDiagnostics() {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    // The interval counts from the end of the last collection. Testing and setting running under
    // the same lock keeps two callers from starting two collections.
    if (!c.running && (c.endedAt == zeroTime || now() - c.endedAt >= kDiagnosticsInterval)) {
        c.running = true;
        c.tasks.start([](const Context& ctx) {
            // Collected before the lock is taken; holding it here would block callers for as long
            // as the commands run.
            auto report = std::make_shared<const json>(collectNetworkDiagnostics(ctx));
            auto& c = cache();
            std::lock_guard lock(c.mu);
            c.report = std::move(report);
            c.endedAt = now();
            c.running = false;
        });
    }
    return c.report;
}

void forgetNetworkDiagnosticsTime() {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    // The old report stays available; the next networkDiagnostics call starts a collection without
    // waiting for the interval. One already running sets the time again when it ends.
    c.endedAt = zeroTime;
}

void clearNetworkDiagnostics() {
    auto& c = cache();
    for (;;) {
        {
            std::lock_guard lock(c.mu);
            if (!c.running) {
                c.report.reset();
                c.endedAt = zeroTime;
                return;
            }
        }
        // Sleeps with the lock released, since the running collection needs it to store its result
        // and clear running. For the same reason this must not be called from the collection task,
        // where it would wait forever.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace velkor
