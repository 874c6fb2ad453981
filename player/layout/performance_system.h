// The machine a performance capture runs on, read once a second from the kernel's text files:
// CPU use (whole system and busiest core), load, memory, CPU temperature and the timing of the
// last display query. Nothing is run. A value this machine does not provide is named in
// `Unsupported` and left out, so the dashboard can tell "not available" from zero.
//
// Called only from a capture's sampling task, which owns its cpuCounters between readings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_record.h"
#include "layout/performance_network.h"

namespace velkor {

inline constexpr const char* kPerformancePlatform = "linux/amd64";
inline constexpr const char* kPerformanceCPUScope = "whole-system";
inline constexpr const char* kDisplayQueryCachedMode = "cached-current";
inline constexpr size_t kMaxThermalZones = 32;

// One system reading.
struct PerformanceSample {
    int64_t SampledAt = 0;
    std::optional<double> CPUPercent;      // whole system since the previous reading
    std::optional<double> MaxCorePercent;  // the busiest core since the previous reading
    std::optional<double> Load1;
    std::optional<uint64_t> MemoryAvailableBytes;
    std::optional<double> TemperatureC;  // hottest CPU-related thermal zone
    int64_t DisplayQueryAt = 0;          // start of the last display query; 0: none yet
    std::optional<double> DisplayQueryMs;
    std::string DisplayQueryMode;  // "cached-current" once a display query was recorded
};

// A reading with what the machine is. It extends the sample's record (and its JSON object)
// rather than holding one, so a capture can keep the sample part of each reading as it is.
struct PerformanceSystem : PerformanceSample {
    std::string Platform;
    std::string PlayerVersion;
    std::string CPUModel;
    int LogicalCPUs = 0;
    std::string CPUScope;
    std::optional<uint64_t> MemoryTotalBytes;
    std::string TemperatureSource;  // type of the thermal zone that gave TemperatureC
    // From "gpuAcceleration", "cpuModel", "cpuPercent", "maxCorePercent", "load1", "memory",
    // "temperature".
    std::vector<std::string> Unsupported;
    std::optional<PerformanceNetwork> Network;  // attached by the capture
};

inline constexpr auto kPerformanceSampleFields = std::tuple{
    recordField("sampledAt", &PerformanceSample::SampledAt),
    recordField("cpuPercent", &PerformanceSample::CPUPercent, omitWhenEmpty),
    recordField("maxCorePercent", &PerformanceSample::MaxCorePercent, omitWhenEmpty),
    recordField("load1", &PerformanceSample::Load1, omitWhenEmpty),
    recordField("memoryAvailableBytes", &PerformanceSample::MemoryAvailableBytes, omitWhenEmpty),
    recordField("temperatureC", &PerformanceSample::TemperatureC, omitWhenEmpty),
    recordField("displayQueryAt", &PerformanceSample::DisplayQueryAt, omitWhenEmpty),
    recordField("displayQueryMs", &PerformanceSample::DisplayQueryMs, omitWhenEmpty),
    recordField("displayQueryMode", &PerformanceSample::DisplayQueryMode, omitWhenEmpty),
};
inline constexpr auto kPerformanceSystemFields = std::tuple_cat(
    kPerformanceSampleFields,
    std::tuple{
        recordField("platform", &PerformanceSystem::Platform),
        recordField("playerVersion", &PerformanceSystem::PlayerVersion),
        recordField("cpuModel", &PerformanceSystem::CPUModel, omitWhenEmpty),
        recordField("logicalCPUs", &PerformanceSystem::LogicalCPUs),
        recordField("cpuScope", &PerformanceSystem::CPUScope),
        recordField("memoryTotalBytes", &PerformanceSystem::MemoryTotalBytes, omitWhenEmpty),
        recordField("temperatureSource", &PerformanceSystem::TemperatureSource, omitWhenEmpty),
        recordField("unsupported", &PerformanceSystem::Unsupported),
        recordField("network", &PerformanceSystem::Network, omitWhenEmpty),
    });

ojson toJSON(const PerformanceSample& s);
Status fromJSON(const json& j, PerformanceSample& s);
ojson toJSON(const PerformanceSystem& s);
Status fromJSON(const json& j, PerformanceSystem& s);

// The sample part of a reading.
PerformanceSample sampleOf(const PerformanceSystem& system);

// A new capture's system record before its first reading: everything it will measure is still
// unsupported.
PerformanceSystem initialPerformanceSystem(TimePoint start);

// Total and idle jiffies of one line of /proc/stat.
struct cpuTimes {
    uint64_t total = 0;
    uint64_t idle = 0;  // idle + iowait
};

// The counters of the previous reading, kept by the sampling task between readings.
struct cpuCounters {
    cpuTimes whole;
    bool valid = false;  // whole holds a reading
    std::map<std::string, cpuTimes> cores;  // "cpu0", "cpu1", ...
};

// Reads the machine now, against the previous counters, which it then replaces. Never fails.
// Files: /proc/cpuinfo, /proc/stat, /proc/loadavg, /proc/meminfo and
// /sys/class/thermal/thermal_zone*/{type,temp}, under seams().systemRoot.
PerformanceSystem samplePerformanceSystem(TimePoint now, cpuCounters& counters);

// ---- the readers, over text ------------------------------------------------------------------

// The processor name of a /proc/cpuinfo text: the rest of the first "model name" or "Hardware"
// line, trimmed; empty when there is none.
std::string parseCPUModel(std::string_view cpuinfo);

// The whole-system counters: the first line of a /proc/stat text, "cpu" and at least four
// counters (at most eight are used); absent when it does not read so.
std::optional<cpuTimes> parseCPUCounters(std::string_view stat);

// The counters of every "cpuN" line of a /proc/stat text.
std::map<std::string, cpuTimes> parseCoreCounters(std::string_view stat);

// Busy share of the time between two readings, percent; absent unless time went forward and
// neither counter went backwards.
std::optional<double> cpuBusyPercent(const cpuTimes& previous, const cpuTimes& current);

struct coreUse {
    std::string name;
    double percent = 0;
};

// The busiest core among those in both readings (the first in name order on ties).
std::optional<coreUse> busiestCore(const std::map<std::string, cpuTimes>& previous,
                                   const std::map<std::string, cpuTimes>& current);

// The one-minute load of a /proc/loadavg text; absent unless it is a number ≥ 0.
std::optional<double> parseLoad1(std::string_view loadavg);

struct memoryInfo {
    std::optional<uint64_t> totalBytes;
    std::optional<uint64_t> availableBytes;
};

// MemTotal and MemAvailable of a /proc/meminfo text, in bytes.
memoryInfo parseMemory(std::string_view meminfo);

// One thermal zone as read: its type and temp files (either empty when unreadable).
struct thermalZoneText {
    std::string type;
    std::string temp;
};

struct temperatureReading {
    double celsius = 0;
    std::string source;  // the zone's type, trimmed
};

// The hottest zone whose type names the CPU ("cpu", "pkg" or "soc" in any letter case) with a
// temperature between 0 and 150 °C; the earlier zone on ties.
std::optional<temperatureReading> hottestCPUZone(const std::vector<thermalZoneText>& zones);

}  // namespace velkor
