/*
 * Takes one reading of the machine from /proc and /sys and keeps what a later reading needs for
 * comparison. CPU use is a difference between two readings, so the caller passes the same
 * cpuCounters to successive samplePerformanceSystem calls; the first call on fresh counters yields
 * no percentages. The other values stand on their own. Each source is read and parsed
 * independently, and one that fails leaves its field unset and adds a name to Unsupported. The
 * parsers take text alone and hold no state.
 */
#include "layout/performance_system.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "base/file_store.h"
#include "base/seams.h"
#include "base/text.h"
#include "base/version.h"
#include "display/displays.h"

namespace velkor {

namespace {

namespace fs = std::filesystem;

// Far above any real /proc or /sys file, so only a broken one is refused.
constexpr size_t kSystemFileLimit = 4 << 20;
constexpr uint64_t kMemoryKBLimit = uint64_t(1) << 54;  // × 1024 still fits 64 bits
// 150 °C in the thousandths of a degree that thermal zones report; a higher reading is taken for a
// broken sensor.
constexpr double kMaxMilliCelsius = 150000;

// Paths are given as on a live system, with the leading slash, and are placed under systemRoot, so
// another directory tree can stand in for the real one.
std::optional<std::string> readSystemFile(const std::string& path) {
    auto text = readFile(seams().systemRoot + path, kSystemFileLimit);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Digits only: no sign, no space, no base prefix.
std::optional<uint64_t> parseUnsigned(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number followed by anything else is refused, as is one too large for 64 bits, which
    // from_chars reports through ec.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parseNumber(std::string_view s) {
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars accepts "inf" and "nan" as doubles, and they would slip through or upset later
    // comparisons. A minus sign is accepted too, so callers check the range themselves.
    if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A "cpu" line's counters: user, nice, system, idle, iowait, irq, softirq, steal (guest time is
// already inside user and nice).
std::optional<cpuTimes> lineCounters(const std::vector<std::string_view>& fields) {
    // Field 0 is the label and field 4 is idle; a line that ends before idle can't give a busy
    // share.
    if (fields.size() <= 4) return std::nullopt;
    cpuTimes t;
    // Stops after steal so that guest time is not counted twice. A line with fewer columns is
    // summed as far as it goes.
    size_t count = std::min<size_t>(fields.size() - 1, 8);
    for (size_t i = 1; i <= count; ++i) {
        auto v = parseUnsigned(fields[i]);
        if (!v) return std::nullopt;
        // Tested before adding, since an unsigned sum would wrap silently. The idle sum needs no
        // test of its own because it is part of total.
        if (t.total > UINT64_MAX - *v) return std::nullopt;
        t.total += *v;
        // Time spent waiting for I/O leaves the CPU free, so iowait counts as idle along with idle
        // itself.
        if (i == 4 || i == 5) t.idle += *v;
    }
    return t;
}

bool isCoreName(std::string_view name) {
    // The length test keeps out the bare "cpu" line, whose counters are the sum over the cores.
    if (name.size() <= 3 || !name.starts_with("cpu")) return false;
    return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int logicalCPUs() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it can't tell; one CPU is then assumed, so the count is at least 1.
    return n > 0 ? int(n) : 1;
}

// Thermal zone temp files in sorted path order, the first 32, as glob(3) would list them.
std::vector<thermalZoneText> readThermalZones() {
    const std::string dir = seams().systemRoot + "/sys/class/thermal";
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing directory or a failed step ends the loop instead of throwing;
    // names gathered so far are kept.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename();
        if (name.starts_with("thermal_zone")) names.push_back(std::move(name));
    }
    // Directory order is arbitrary, and sorting makes the cut at the limit and the winner between
    // equal temperatures repeatable. The order is by text: thermal_zone10 comes before
    // thermal_zone2.
    std::sort(names.begin(), names.end());
    std::vector<thermalZoneText> zones;
    for (const auto& name : names) {
        if (zones.size() >= kMaxThermalZones) break;
        const std::string zone = dir + "/" + name;
        std::error_code exists;
        // A zone without a temp file is passed over before it takes up a place under the limit.
        if (!fs::exists(zone + "/temp", exists)) continue;
        thermalZoneText z;
        // A failed read leaves the text empty, and hottestCPUZone then skips the zone: an empty
        // type matches no name and an empty temp is no number.
        if (auto t = readFile(zone + "/type", kSystemFileLimit)) z.type = std::move(*t);
        if (auto t = readFile(zone + "/temp", kSystemFileLimit)) z.temp = std::move(*t);
        zones.push_back(std::move(z));
    }
    return zones;
}

}  // namespace

ojson toJSON(const PerformanceSample& s) { return writeRecord(s, kPerformanceSampleFields); }
Status fromJSON(const json& j, PerformanceSample& s) { return readRecord(j, s, kPerformanceSampleFields); }
ojson toJSON(const PerformanceSystem& s) { return writeRecord(s, kPerformanceSystemFields); }
Status fromJSON(const json& j, PerformanceSystem& s) { return readRecord(j, s, kPerformanceSystemFields); }

// Copies just the base part, so the fixed facts about the machine are not repeated in each sample.
PerformanceSample sampleOf(const PerformanceSystem& system) { return static_cast<const PerformanceSample&>(system); }

PerformanceSystem initialPerformanceSystem(TimePoint start) {
    PerformanceSystem s;
    s.SampledAt = unixMillis(start);
    s.Platform = kPerformancePlatform;
    s.PlayerVersion = kVersion;
    s.LogicalCPUs = logicalCPUs();
    s.CPUScope = kPerformanceCPUScope;
    // Nothing has been measured yet, so each measured item starts out as unsupported; facts known
    // without reading /proc are filled in above.
    s.Unsupported = {"cpuModel", "cpuPercent", "maxCorePercent", "load1", "memory", "temperature", "gpuAcceleration"};
    return s;
}

PerformanceSystem samplePerformanceSystem(TimePoint now, cpuCounters& counters) {
    PerformanceSystem s;
    s.SampledAt = unixMillis(now);
    s.Platform = kPerformancePlatform;
    s.PlayerVersion = kVersion;
    s.LogicalCPUs = logicalCPUs();
    s.CPUScope = kPerformanceCPUScope;
    if (auto query = lastDisplayQuery()) {
        s.DisplayQueryAt = query->at;
        s.DisplayQueryMs = query->ms;
        s.DisplayQueryMode = kDisplayQueryCachedMode;
    }
    // The browser's GPU use cannot be read from the kernel's files.
    s.Unsupported = {"gpuAcceleration"};

    if (auto cpuinfo = readSystemFile("/proc/cpuinfo")) s.CPUModel = parseCPUModel(*cpuinfo);
    if (s.CPUModel.empty()) s.Unsupported.push_back("cpuModel");

    // Read once for both the total and the cores, so the two percentages cover the same stretch of
    // time.
    auto stat = readSystemFile("/proc/stat");
    std::optional<cpuTimes> whole;
    std::map<std::string, cpuTimes> cores;
    if (stat) {
        whole = parseCPUCounters(*stat);
        cores = parseCoreCounters(*stat);
    }
    // The comparison must come before the counters are overwritten below. The flag guards the
    // total alone; the cores need none, because an empty earlier map has no core to match.
    if (whole && counters.valid) s.CPUPercent = cpuBusyPercent(counters.whole, *whole);
    if (!s.CPUPercent) s.Unsupported.push_back("cpuPercent");
    if (auto busiest = busiestCore(counters.cores, cores)) s.MaxCorePercent = busiest->percent;
    if (!s.MaxCorePercent) s.Unsupported.push_back("maxCorePercent");
    // If the file could not be read, the old counters stay and the next percentage spans the
    // longer gap. If it was read but had no usable total, valid becomes false and the next sample
    // has no total percentage either.
    if (stat) {
        counters.valid = whole.has_value();
        counters.whole = whole.value_or(cpuTimes{});
        counters.cores = std::move(cores);
    }

    if (auto loadavg = readSystemFile("/proc/loadavg")) s.Load1 = parseLoad1(*loadavg);
    if (!s.Load1) s.Unsupported.push_back("load1");

    memoryInfo memory;
    if (auto meminfo = readSystemFile("/proc/meminfo")) memory = parseMemory(*meminfo);
    s.MemoryTotalBytes = memory.totalBytes;
    s.MemoryAvailableBytes = memory.availableBytes;
    // One missing value is enough to report memory as unsupported, though the other is still
    // passed on.
    if (!memory.totalBytes || !memory.availableBytes) s.Unsupported.push_back("memory");

    if (auto hottest = hottestCPUZone(readThermalZones())) {
        s.TemperatureC = hottest->celsius;
        s.TemperatureSource = hottest->source;
    } else {
        s.Unsupported.push_back("temperature");
    }
    return s;
}

std::string parseCPUModel(std::string_view cpuinfo) {
    std::string model;
    forEachLine(cpuinfo, [&](std::string_view line) {
        size_t colon = line.find(':');
        std::string_view key = trimSpace(line.substr(0, colon));
        // x86 kernels write "model name", while some ARM kernels write "Hardware". The first such
        // line decides, even when its value is empty.
        if (key != "model name" && key != "Hardware") return true;
        if (colon != std::string_view::npos) model = trimSpace(line.substr(colon + 1));
        return false;
    });
    return model;
}

std::optional<cpuTimes> parseCPUCounters(std::string_view stat) {
    // The total is expected on the first line; a "cpu" line further down is not searched for.
    std::vector<std::string_view> fields = textFields(stat.substr(0, stat.find('\n')));
    if (fields.size() <= 4 || fields[0] != "cpu") return std::nullopt;
    return lineCounters(fields);
}

std::map<std::string, cpuTimes> parseCoreCounters(std::string_view stat) {
    std::map<std::string, cpuTimes> cores;
    forEachLine(stat, [&](std::string_view line) {
        std::vector<std::string_view> fields = textFields(line);
        if (fields.size() > 4 && isCoreName(fields[0])) {
            // A damaged core line loses that core alone, and the others are still compared.
            if (auto t = lineCounters(fields)) cores[std::string(fields[0])] = *t;
        }
        return true;
    });
    return cores;
}

std::optional<double> cpuBusyPercent(const cpuTimes& previous, const cpuTimes& current) {
    // Equal totals would divide by zero, and counters that went backwards would wrap in the
    // unsigned subtraction below. Neither gives a percentage.
    if (previous.total >= current.total || current.idle < previous.idle) return std::nullopt;
    uint64_t total = current.total - previous.total;
    uint64_t idle = current.idle - previous.idle;
    if (total < idle) return std::nullopt;
    // From total 1000, idle 800 to total 1200, idle 850, the CPU had 200 ticks of which 50 were
    // idle: 100 × 150 / 200 = 75 percent.
    return 100.0 * double(total - idle) / double(total);
}

std::optional<coreUse> busiestCore(const std::map<std::string, cpuTimes>& previous,
                                   const std::map<std::string, cpuTimes>& current) {
    std::optional<coreUse> busiest;
    for (const auto& [name, now] : current) {
        auto before = previous.find(name);
        // A core brought online since the last reading has nothing to compare with and is left out
        // until the next one.
        if (before == previous.end()) continue;
        auto percent = cpuBusyPercent(before->second, now);
        // The strict comparison keeps the first of equally busy cores in the map's text order,
        // where cpu10 precedes cpu2.
        if (percent && (!busiest || *percent > busiest->percent)) busiest = coreUse{name, *percent};
    }
    return busiest;
}

std::optional<double> parseLoad1(std::string_view loadavg) {
    std::vector<std::string_view> fields = textFields(loadavg);
    if (fields.empty()) return std::nullopt;
    auto load = parseNumber(fields[0]);
    // The first field is the one-minute average: "0.42 0.35 0.30 1/512 4242" gives 0.42. A
    // negative load is refused.
    if (!load || *load < 0) return std::nullopt;
    return load;
}

memoryInfo parseMemory(std::string_view meminfo) {
    memoryInfo m;
    forEachLine(meminfo, [&](std::string_view line) {
        std::vector<std::string_view> fields = textFields(line);
        if (fields.size() != 3 || fields[2] != "kB") return true;
        std::optional<uint64_t>* target = fields[0] == "MemTotal:"       ? &m.totalBytes
                                          : fields[0] == "MemAvailable:" ? &m.availableBytes
                                                                         : nullptr;
        // The first valid value for a key stands. A line whose number was refused leaves the
        // target unset, so a later one can still fill it.
        if (!target || *target) return true;
        auto kb = parseUnsigned(fields[1]);
        // The limit is tested before multiplying, so the product can't wrap: 16384 kB becomes
        // 16777216 bytes.
        if (kb && *kb < kMemoryKBLimit) *target = *kb * 1024;
        return true;
    });
    return m;
}

std::optional<temperatureReading> hottestCPUZone(const std::vector<thermalZoneText>& zones) {
    std::optional<temperatureReading> hottest;
    for (const auto& zone : zones) {
        std::string type(trimSpace(zone.type));
        std::string lower = type;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        // Zone types are free text from drivers, so they are matched by part and without regard to
        // case: "x86_pkg_temp" and "CPU-therm" both count. The source is reported in its original
        // spelling.
        if (lower.find("cpu") == std::string::npos && lower.find("pkg") == std::string::npos &&
            lower.find("soc") == std::string::npos)
            continue;
        auto milli = parseNumber(trimSpace(zone.temp));
        if (!milli || *milli < 0 || *milli > kMaxMilliCelsius) continue;
        // The file holds thousandths of a degree, so 47500 is 47.5 °C. On a tie the earlier zone
        // stays.
        double celsius = *milli / 1000;
        if (!hottest || celsius > hottest->celsius) hottest = temperatureReading{celsius, type};
    }
    return hottest;
}

}  // namespace velkor
