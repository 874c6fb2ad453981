// TV control over HDMI-CEC: the adapters on this machine, whether a TV answers on one and what
// power state it reports, and wake or standby requests. Every request is one run of cec-client.
// The messages go to the dashboard as they stand and never claim more than CEC can confirm:
// a power request is "sent", never "done".
//
// Two process-wide locks: the client lock, held for every cec-client run of a scan or a
// command (one talker on the bus at a time), and the report lock, held only to copy or replace
// the cached report. Always client lock first.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "commands/command.h"

namespace velkor {

inline constexpr std::chrono::seconds kCECLimit{25};          // one cec-client run
inline constexpr std::chrono::seconds kCECScanInterval{300};  // between background scans
inline constexpr size_t kCECOutputLimit = 32768;              // bytes kept of its output
inline constexpr size_t kCECMaxAdapters = 8;
inline constexpr size_t kCECMaxPort = 200;

struct CECAdapter {
    std::string ID;     // first 16 hex digits of the SHA-256 of the port: stable per port
    std::string Port;   // as cec-client names it
    bool TV = false;    // a TV answered the last check
    std::string Power;  // "on", "standby", "transitioning" or "unknown"
    int64_t CheckedAt = 0;
    std::string Message;
};

struct CECReport {
    int64_t Version = 0;  // 1 once a scan has completed in this run
    std::string State;    // "ready", "unavailable", "error"; empty before the first scan
    std::string Message;
    std::vector<CECAdapter> Adapters;  // never absent in JSON, at most 8
    int64_t CapturedAt = 0;           // when the scan began
};

inline constexpr auto kCECAdapterFields = std::tuple{
    recordField("id", &CECAdapter::ID),
    recordField("port", &CECAdapter::Port),
    recordField("tv", &CECAdapter::TV),
    recordField("power", &CECAdapter::Power),
    recordField("checkedAt", &CECAdapter::CheckedAt, omitWhenEmpty),
    recordField("message", &CECAdapter::Message, omitWhenEmpty),
};
inline constexpr auto kCECReportFields = std::tuple{
    recordField("version", &CECReport::Version),
    recordField("state", &CECReport::State),
    recordField("message", &CECReport::Message),
    recordField("adapters", &CECReport::Adapters),
    recordField("capturedAt", &CECReport::CapturedAt),
};
ojson toJSON(const CECAdapter& a);
Status fromJSON(const json& j, CECAdapter& a);
ojson toJSON(const CECReport& r);
Status fromJSON(const json& j, CECReport& r);

// What one cec-client run left: its merged output (first 32768 bytes) and the error, if any.
struct cecRun {
    std::string output;
    Status status;
};

// A copy of the cached report; never waits for cec-client. When no scan runs and the last one
// ended 300 s ago (or none has run), starts one in the background.
CECReport cecDiagnostics(const std::string& root);

// Lists the adapters, updates the cache (keeping earlier check results of adapters that are
// still there) and returns the new report. The caller holds the client lock.
CECReport refreshCEC(const std::string& root, const Context& ctx);

// The cec_scan, cec_wake and cec_standby actions: the success text, or the error the dashboard
// sees. Waits for the client lock while a scan or another command talks to the bus.
Result<std::string> performCEC(const std::string& root, const Command& command, const Context& ctx);

// Runs cec-client once: a listing with an empty port, otherwise one command from `input` on
// that adapter.
cecRun runCEC(const std::string& root, const std::string& port, const std::string& input, const Context& ctx);

// The adapters of a listing ("com port:" lines): valid ports only, each once, at most 8.
std::vector<CECAdapter> parseCECAdapters(std::string_view output);

// The adapter after a "scan" on it: whether device #0 (the TV) answered and its power state.
CECAdapter parseCECTV(std::string_view output, CECAdapter adapter);

// The adapter id of a port.
std::string cecAdapterID(std::string_view port);

// Tests: waits for a background scan to end, then forgets the report and the scan time.
void clearCEC();

}  // namespace velkor
