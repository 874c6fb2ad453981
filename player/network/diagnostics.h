// The network diagnostics report: network hardware from /sys, kernel network messages,
// NetworkManager's device view, package versions and the saved Wi-Fi profiles. It is collected
// in the background at most every 5 minutes and the cached copy goes with every check-in, so a
// player that goes quiet has already said what its network looked like.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_record.h"

namespace velkor {

inline constexpr std::chrono::seconds kDiagnosticsInterval{300};      // between collections
inline constexpr std::chrono::seconds kDiagnosticsLimit{12};          // one whole collection
inline constexpr std::chrono::seconds kDiagnosticCommandLimit{3};     // each command
inline constexpr size_t kDiagnosticOutputLimit = 16384;               // bytes kept of each output

// The outcome of one read-only command: state "ok", "unavailable" or "timeout", and its standard
// output (first 16,384 bytes, trimmed).
struct diagnosticResult {
    std::string state;
    std::string text;
};
json toJSON(const diagnosticResult& r);

// The cached report, or null before the first collection ends. Never blocks: when no collection
// runs and the last ended 5 minutes ago (or never), it starts one in the background.
std::shared_ptr<const json> networkDiagnostics();

// Makes the next networkDiagnostics() start a collection (after a Wi-Fi change).
void forgetNetworkDiagnosticsTime();

// Tests: waits for a running collection to end, then forgets the report and its time.
void clearNetworkDiagnostics();

// A fresh report, all of it within 12 seconds of `ctx` (keys in alphabetical order).
json collectNetworkDiagnostics(const Context& ctx);

// The kernel lines worth sending: network, firmware and platform messages without command
// lines, each cut to 500 bytes with hardware addresses hidden; the last 40 of them.
std::string kernelWarnings(const std::string& text);

// Runs `program` (found on PATH) with LC_ALL=C under its own 3-second limit within `ctx`.
diagnosticResult diagnosticCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

// The first 256 bytes of a file, trimmed; empty when it cannot be read.
std::string diagnosticRead(const std::string& path);
// The driver bound to a /sys device directory (last element of its `driver` link), or empty.
std::string diagnosticDriver(const std::string& devicePath);

// The saved Wi-Fi profiles and what NetworkManager lets this user do: `supported`, `canTest`
// and `networks`. Without a bus or a profile listing: both false and no networks.
json wifiReport(const Context& ctx);

}  // namespace velkor
