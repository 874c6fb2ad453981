/*
 * Finds CEC adapters, asks the TV for its power state and sends it power requests by running a
 * command-line client and reading its text output. cecDiagnostics returns a cached report at once
 * and starts a background scan when that is stale, while performCEC works in the calling thread
 * and lists the adapters again before it acts. Where both locks are needed, the client lock is
 * taken first and the report lock second. The report lock is not held while the client runs, so
 * reading the cache does not wait for the adapter.
 */
#include "tv/cec.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "base/clock.h"
#include "base/digest.h"
#include "base/process.h"
#include "base/seams.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/tool_paths.h"

namespace velkor {

namespace {

constexpr const char* kTimedOut = "CEC request timed out; TV power is unconfirmed";
constexpr const char* kCannotOpen = "CEC client could not open the adapter; check its connection, driver and access permissions";
constexpr const char* kReportedError = "CEC reported an error; the TV may not have received the request";
constexpr const char* kExpired = "CEC command expired before execution";
constexpr const char* kAdapterGone = "CEC adapter is no longer available; check the connection again";
constexpr const char* kNotInstalled = "CEC tools are not installed. Install the current player package with CEC support.";
constexpr const char* kFound = "CEC interface found. Choose Check TV to query a connection.";
constexpr const char* kNoAdapter = "No CEC adapter found. HDMI video alone does not establish CEC support.";
constexpr const char* kTVAnswered = "TV responded. Test wake and standby on this combination.";
constexpr const char* kTVSilent = "TV did not respond. Check CEC settings and the HDMI connection.";
constexpr const char* kPowerSent = "Power request sent. Check the TV to confirm its reported state.";
constexpr const char* kPowerResult = "CEC request sent. The physical TV power change is unconfirmed.";

// The cached report and the two locks. The background scan's task group is the last member, so
// it is joined (its cec-client killed) before the rest goes at process exit.
struct cecState {
    std::mutex client;        // one cec-client run of a scan or command at a time
    std::mutex mu;            // the report lock: report, scanEnded, running
    CECReport report;
    TimePoint scanEnded = zeroTime;  // zero: no scan in this run yet
    bool running = false;
    taskGroup tasks;
};

// What a scan touches is made before the state, so at process exit it is destroyed only after
// the state's task group has joined a scan that was still running.
cecState& state() {
    // The lambda makes room for the seams() call ahead of the construction of made. The static is
    // initialised once, even when several threads get here together.
    static cecState& s = []() -> cecState& {
        (void)seams();
        static cecState made;
        return made;
    }();
    return s;
}

std::string clientPath() { return seams().cecClientPath.empty() ? tools::cecClient : seams().cecClientPath; }

// The client lock, given up when the context ends first (a player shutting down must not wait
// 25 s for a scan it no longer needs). Not owned on return when the context ended. Polled, not
// a std::timed_mutex: ThreadSanitizer cannot see its timed lock (pthread_mutex_clocklock).
std::unique_lock<std::mutex> lockClient(const Context& ctx) {
    std::unique_lock lock(state().client, std::defer_lock);
    // The first try comes before any look at the context, so a free lock is taken even if the
    // context has already ended.
    while (!lock.try_lock())
        if (!ctx.sleepFor(std::chrono::milliseconds(50))) break;
    return lock;
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// The moment of expiry itself already counts as expired.
bool expired(const Command& command) { return nowMillis() >= command.expiresAt; }

// The standard-input line of an action; empty for an action that is not a CEC one.
std::string actionInput(const std::string& action) {
    // Address 0 is the TV on the CEC bus, the same device parseCECTV looks for in the answer.
    if (action == "cec_scan") return "scan\n";
    if (action == "cec_wake") return "on 0\n";
    if (action == "cec_standby") return "standby 0\n";
    return "";
}

}  // namespace

ojson toJSON(const CECAdapter& a) { return writeRecord(a, kCECAdapterFields); }
Status fromJSON(const json& j, CECAdapter& a) { return readRecord(j, a, kCECAdapterFields); }
ojson toJSON(const CECReport& r) { return writeRecord(r, kCECReportFields); }
Status fromJSON(const json& j, CECReport& r) { return readRecord(j, r, kCECReportFields); }

// The id depends on the port text alone, so an adapter keeps it from scan to scan. refreshCEC uses
// that to carry results over, and performCEC to find the adapter a command names.
std::string cecAdapterID(std::string_view port) { return sha256Hex(port).substr(0, 16); }

std::vector<CECAdapter> parseCECAdapters(std::string_view output) {
    static const RE2 comPort(R"((?m)^com port:\s+([^\r\n]+))");
    std::vector<CECAdapter> adapters;
    re2::StringPiece text(output.data(), output.size()), match[2];
    size_t pos = 0;
    while (adapters.size() < kCECMaxAdapters && pos <= text.size() &&
           comPort.Match(text, pos, text.size(), RE2::UNANCHORED, match, 2)) {
        // match[0] points into the text, so the subtraction gives its offset. The search resumes
        // after the match, and the minimum step of one keeps the loop advancing.
        pos = size_t(match[0].data() - text.data()) + std::max<size_t>(match[0].size(), 1);
        std::string_view port = trimSpace(std::string_view(match[1].data(), match[1].size()));
        // runCEC passes the port as a program argument, where a leading "-" would read as an
        // option. The explicit length 3 keeps the NUL in the set; a plain C string would end
        // there.
        if (port.empty() || port.size() > kCECMaxPort || port.front() == '-' ||
            port.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
            continue;
        // A port listed twice would yield two entries with one id, so the first is kept.
        if (std::any_of(adapters.begin(), adapters.end(), [&](const CECAdapter& a) { return a.Port == port; })) continue;
        adapters.push_back({.ID = cecAdapterID(port), .Port = std::string(port), .TV = false, .Power = "unknown"});
    }
    return adapters;
}

// Keeps the adapter's id and port but resets the rest first, so no older reading passes for a new
// one.
CECAdapter parseCECTV(std::string_view output, CECAdapter adapter) {
    // The lazy match ends at the next "device #" heading or the end of the output. The power
    // status is then searched in this block alone, so another device's status is not taken for the
    // TV's.
    static const RE2 tvBlock(R"((?ms)^device #0:.*?(?:\n\s*device #|\z))");
    static const RE2 powerStatus(R"((?m)^\s*power status:\s*([^\r\n]+))");
    adapter.TV = false;
    adapter.Power = "unknown";
    adapter.CheckedAt = nowMillis();
    re2::StringPiece text(output.data(), output.size()), block;
    if (!tvBlock.Match(text, 0, text.size(), RE2::UNANCHORED, &block, 1)) {
        adapter.Message = kTVSilent;
        return adapter;
    }
    adapter.TV = true;
    adapter.Message = kTVAnswered;
    re2::StringPiece power[2];
    if (powerStatus.Match(block, 0, block.size(), RE2::UNANCHORED, power, 2)) {
        const std::string value = lowercase(trimSpace(std::string_view(power[1].data(), power[1].size())));
        // Any other value leaves the "unknown" set above.
        if (value == "on") adapter.Power = "on";
        else if (value == "standby") adapter.Power = "standby";
        else if (value == "in transition from on to standby" || value == "in transition from standby to on")
            adapter.Power = "transitioning";
    }
    return adapter;
}

// The output comes back even when the status is a failure, so a caller can still parse what was
// printed.
cecRun runCEC(const std::string&, const std::string& port, const std::string& input, const Context& ctx) {
    // LC_ALL=C asks for untranslated messages, which the parsers match. Merging the streams lets
    // the "error:" check below see the error stream too. A limit set in seams() counts only when
    // above zero.
    ProcessSpec command{.path = clientPath(),
                        .env = {"LC_ALL=C"},
                        .input = input,
                        .outputCap = kCECOutputLimit,
                        .mergeOutput = true,
                        .timeout = seams().cecLimit.count() > 0 ? seams().cecLimit : kCECLimit};
    // Without a port the client just lists adapters and the input is left with nothing to address.
    if (port.empty()) command.args = {"-l"};
    else command.args = {"-s", "-d", "1", "-t", "p", "-o", "velkor", port};
    ProcessResult r = runProcess(ctx, command);
    cecRun run{std::move(r.out), {}};
    // The timeout is tested first so that a run cut short is not reported as an adapter that
    // cannot be opened. The text is searched last, because a run that ends normally may still have
    // printed an error.
    if (r.timedOut) run.status = fail(kTimedOut);
    else if (!r.started || !r.status) run.status = fail(kCannotOpen);
    else if (lowercase(run.output).find("error:") != std::string::npos) run.status = fail(kReportedError);
    return run;
}

// Call with the client lock held, as both callers here do. It lists adapters without querying the
// TV, and a failure is returned as the report's State and Message.
CECReport refreshCEC(const std::string& root, const Context& ctx) {
    CECReport fresh{.Version = 1, .CapturedAt = nowMillis()};
    struct stat st;
    if (::stat(clientPath().c_str(), &st) != 0) {
        fresh.State = "unavailable";
        fresh.Message = kNotInstalled;
    } else if (cecRun listing = runCEC(root, "", "", ctx); !listing.status) {
        fresh.State = "error";
        fresh.Message = listing.status.error().message;
    } else {
        fresh.Adapters = parseCECAdapters(listing.output);
        fresh.State = fresh.Adapters.empty() ? "unavailable" : "ready";
        fresh.Message = fresh.Adapters.empty() ? kNoAdapter : kFound;
    }

    auto& s = state();
    std::lock_guard lock(s.mu);
    // A listing yields only ports, so the last TV reading is copied over for each adapter still
    // present. One that is gone drops out, and a failed listing leaves the cache without adapters.
    for (auto& adapter : fresh.Adapters)
        for (const auto& known : s.report.Adapters)
            if (known.ID == adapter.ID) adapter = known;
    s.report = fresh;
    // Set after a failed scan too, so cecDiagnostics waits out the interval before it retries.
    s.scanEnded = now();
    s.running = false;
    return fresh;
}

// The report returned is the one from before any scan started here; a later call sees the new
// result.
CECReport cecDiagnostics(const std::string& root) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (!s.running && (s.scanEnded == zeroTime || now() - s.scanEnded >= kCECScanInterval)) {
        // Set under the same lock as the check, so two simultaneous callers cannot both start a
        // scan.
        s.running = true;
        s.tasks.start([root](const Context& ctx) {
            auto client = lockClient(ctx);
            if (client.owns_lock()) {
                (void)refreshCEC(root, ctx);
                return;
            }
            // On the other path refreshCEC clears the flag. Left set here, it would keep clearCEC
            // waiting. scanEnded is untouched, so the next call may try again.
            std::lock_guard lock(state().mu);
            state().running = false;
        });
    }
    return s.report;
}

Result<std::string> performCEC(const std::string& root, const Command& command, const Context& ctx) {
    auto client = lockClient(ctx);
    if (!client.owns_lock()) return fail(ctx.reason());
    if (expired(command)) return fail(kExpired);
    CECReport scan = refreshCEC(root, ctx);
    // Checked again because the listing takes time too, and a late request could switch the TV
    // when nobody expects it.
    if (expired(command)) return fail(kExpired);

    if (command.action == "cec_scan" && command.payload.adapterId.empty()) {
        // A listing that failed is a failed scan, not a finished one: the dashboard sees the
        // same text either way, but only as a failure does it read as one.
        if (scan.State == "error") return fail(scan.Message);
        return scan.Message;
    }
    auto found = std::find_if(scan.Adapters.begin(), scan.Adapters.end(),
                              [&](const CECAdapter& a) { return a.ID == command.payload.adapterId; });
    // A wake or standby without an adapter id also ends here, since cecAdapterID never returns an
    // empty id.
    if (found == scan.Adapters.end()) return fail(kAdapterGone);
    const std::string input = actionInput(command.action);
    if (input.empty()) return fail("unsupported CEC action");

    cecRun run = runCEC(root, found->Port, input, ctx);
    CECAdapter adapter = *found;
    if (command.action == "cec_scan") {
        adapter = parseCECTV(run.output, adapter);
    } else {
        // The request may have changed the TV, so the earlier reading no longer holds. A later
        // cec_scan of this adapter supplies a new one.
        adapter.Power = "unknown";
        adapter.TV = false;
        adapter.CheckedAt = nowMillis();
        adapter.Message = kPowerSent;
    }
    if (!run.status) adapter.Message = run.status.error().message;

    {
        auto& s = state();
        std::lock_guard lock(s.mu);
        // Looked up again by id because the report lock was free during the run. If clearCEC
        // emptied the report meanwhile, nothing is stored.
        for (auto& cached : s.report.Adapters)
            if (cached.ID == adapter.ID) cached = adapter;
    }
    if (!run.status) return fail(run.status.error());
    return command.action == "cec_scan" ? adapter.Message : std::string(kPowerResult);
}

// Waits for a background scan to finish, since its refreshCEC would otherwise write a report over
// the cleared one. The zeroed scanEnded makes the next cecDiagnostics scan at once.
void clearCEC() {
    auto& s = state();
    for (;;) {
        {
            std::lock_guard lock(s.mu);
            if (!s.running) {
                s.report = CECReport{};
                s.scanEnded = zeroTime;
                return;
            }
        }
        // Sleeps with the report lock released, because the scan needs it to clear running.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace velkor
