// Performance captures of a layout output: for 60 seconds the player samples the machine once a
// second and the page measures its own animation frames and long tasks, posting them to its
// layout server. The report lives on the server (under its lock) and travels in the output's
// status report.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json_record.h"
#include "layout/performance_system.h"

namespace velkor {

class layoutServer;

inline constexpr std::chrono::seconds kPerformanceLength{60};
inline constexpr size_t kPerformanceMaxSamples = 61;
inline constexpr int64_t kPerformanceLateMillis = 30000;  // reports taken after the end
inline constexpr size_t kPerformanceBodyLimit = 32768;
inline constexpr size_t kPerformanceSessionLimit = 128;

struct PerformanceReport {
    std::string SessionID;
    int64_t StartedAt = 0;
    int64_t EndsAt = 0;
    int64_t CompletedAt = 0;  // completion or interruption; left out when 0
    std::string State;        // "collecting", "completed" or "interrupted"
    std::string LocalConsole;
    PerformanceSystem System;
    std::vector<PerformanceSample> SystemSamples;
    std::string Browser;  // the page's last report as it posted it (JSON text); not in the table
};

inline constexpr auto kPerformanceReportFields = std::tuple{
    recordField("sessionId", &PerformanceReport::SessionID),
    recordField("startedAt", &PerformanceReport::StartedAt),
    recordField("endsAt", &PerformanceReport::EndsAt),
    recordField("completedAt", &PerformanceReport::CompletedAt, omitWhenEmpty),
    recordField("state", &PerformanceReport::State),
    recordField("localConsole", &PerformanceReport::LocalConsole, omitWhenEmpty),
    recordField("system", &PerformanceReport::System),
    recordField("systemSamples", &PerformanceReport::SystemSamples, omitWhenEmpty),
};

// The report as JSON text: with the samples and the browser's report byte for byte (`full`),
// or without both (what the page polls).
std::string encodePerformance(const PerformanceReport& r, bool full);
Status fromJSON(const json& j, PerformanceReport& r);

// A new capture's report: collecting from `start` for 60 seconds.
PerformanceReport newPerformanceReport(TimePoint start);

// The sampling task of one capture: a system reading once a second (the network once) until
// the end, a newer capture on the server, `cancel` or `task` ends it.
void samplePerformance(std::shared_ptr<layoutServer> server, Context cancel, const Context& task, std::string sessionId);

}  // namespace velkor
