// libFuzzer target for the check-in answer, from the raw body on: decoded as runCheckIn decodes
// it (commands with their payloads, acknowledged incidents, the wanted revision), written back
// and read again, and each command handed to the lifecycle as the tick hands it over. Whatever
// the backend (or whoever stands in for it) sends, only valid, unexpired ids of known actions
// may reach the recovery state, and every text the player keeps is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "commands/lifecycle.h"
#include "core/check_result.h"

using namespace velkor;

namespace {

const std::set<std::string> kKnown = {"identify", "maintenance", "reboot", "restart_application", "screenshot", "update_application"};

bool validText(const Command& c) {
    const Payload& p = c.payload;
    for (const std::string* s : {&c.id, &c.action, &p.adapterId, &p.outputId, &p.trialId, &p.mediaId, &p.url, &p.sha256, &p.version})
        if (!isValidUTF8(*s)) return false;
    return true;
}

ojson encode(const checkResult& r) {
    return ObjectWriter().field("commands", r.Commands).field("acceptedIncidentIds", r.Accepted).field("desiredRevision", r.Desired).done();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refused claims are logged; the log goes nowhere here.
    (void)openLogFile("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto tree = parseJSON(body);
    if (!tree) return 0;
    checkResult r;
    if (auto st = decodeValue(*tree, r, "check-in"); !st) {
        if (st.error().text().empty()) std::abort();
        return 0;
    }
    if (r.err) std::abort();

    // One command per element, and only from an array.
    const json* commands = tree->is_object() ? findKey(*tree, "commands") : nullptr;
    size_t listed = commands && commands->is_array() ? commands->size() : 0;
    if (r.Commands.size() != listed) std::abort();
    for (const auto& c : r.Commands)
        if (!validText(c)) std::abort();
    for (const auto& id : r.Accepted)
        if (!isValidUTF8(id)) std::abort();
    if (!isValidUTF8(r.Desired)) std::abort();

    // Written back, the answer reads the same.
    const std::string text = encodeCompact(encode(r));
    auto again = parseJSON(text);
    checkResult back;
    if (!again || !decodeValue(*again, back, "check-in")) std::abort();
    if (encodeCompact(encode(back)) != text || back.Accepted != r.Accepted || back.Desired != r.Desired) std::abort();

    // The lifecycle records what it takes; the save fails, so nothing is claimed over the network.
    std::map<std::string, Execution> executions;
    std::set<std::string> reporting;
    Config cfg;
    taskGroup tasks;
    commandHost host{
        .executions = executions,
        .reporting = reporting,
        .cfg = cfg,
        .tasks = tasks,
        .persist = [] { return Status(fail("not saved")); },
        .incident = [](const std::string&, const std::string&) {},
        .known = [](const std::string& action) { return kKnown.contains(action); },
        .perform = [](const Command&) { std::abort(); },
        .ending = [] { return false; },
        .settle = [](const commandResult&) { return false; },
    };
    const int64_t before = nowMillis();
    for (const auto& c : r.Commands) executeCommand(host, c);
    const int64_t after = nowMillis();

    // What must have been taken: the first delivery of each id that is valid, known and
    // unexpired; a later one with the same id never replaces it. A command that expired while
    // the loop ran could go either way.
    std::map<std::string, std::string> taken;
    std::set<std::string> unsure;
    for (const auto& c : r.Commands) {
        if (taken.contains(c.id) || unsure.contains(c.id)) continue;
        if (!validID(c.id) || !kKnown.contains(c.action) || c.expiresAt <= before) continue;
        if (c.expiresAt <= after) unsure.insert(c.id);
        else taken[c.id] = c.action;
    }
    for (const auto& [id, e] : executions) {
        if (!validID(id) || e.state != kClaiming || e.reported || !e.result.empty()) std::abort();
        if (!kKnown.contains(e.action) || e.updatedAt < before || e.updatedAt > after) std::abort();
        if (!unsure.contains(id) && (!taken.contains(id) || taken.at(id) != e.action)) std::abort();
    }
    for (const auto& [id, action] : taken)
        if (!executions.contains(id)) std::abort();
    return 0;
}
