/*
 * Parses the command line against one static table, which also supplies the usage text. parseFlags
 * walks the arguments from left to right, splits each into a name and an optional value, finds the
 * table row by name and writes through that row's accessor into the result's Flags. A help request
 * or an error returns at once, and flags already read stay set in the result, so callers must look
 * at outcome first. A new flag needs a field in Flags and a row in the table; the parser itself
 * stays as it is.
 */
#include "core/flags.h"

#include <algorithm>
#include <functional>

namespace velkor {

namespace {

// isText decides which accessor parseFlags calls: text when true, boolean when false. The other
// one is nullptr in the table, and calling an empty std::function throws, so a row's isText must
// agree with the accessor it fills.
struct FlagDef {
    const char* name;
    bool isText;
    const char* help;
    std::function<std::string*(Flags&)> text;
    std::function<bool*(Flags&)> boolean;
};

// Built on the first call and shared from then on. The accessors take the Flags to write to as a
// parameter, so the table holds no pointer into a particular result.
const std::vector<FlagDef>& flagTable() {
    static const std::vector<FlagDef> table = {
        {"root", true, "installation directory", [](Flags& f) { return &f.root; }, nullptr},
        {"backend", true, "HTTPS backend for first pairing", [](Flags& f) { return &f.backend; }, nullptr},
        {"name", true, "friendly player name", [](Flags& f) { return &f.name; }, nullptr},
        {"watchdog", false, "independent health check", nullptr, [](Flags& f) { return &f.watchdog; }},
        {"apply-update", false, "apply a previously verified staged release", nullptr, [](Flags& f) { return &f.applyUpdate; }},
        {"supervise", false, "Linux service supervisor", nullptr, [](Flags& f) { return &f.supervise; }},
        {"setup", false, "save first-run configuration without starting playback", nullptr, [](Flags& f) { return &f.setup; }},
        {"repair-connect", false, "replace saved credentials after screen-code approval", nullptr,
         [](Flags& f) { return &f.repairConnect; }},
        {"repair-connection", false, "open reconnection setup", nullptr, [](Flags& f) { return &f.repairConnection; }},
        {"pair-connect", false, "display a device code in native setup and await dashboard approval", nullptr,
         [](Flags& f) { return &f.pairConnect; }},
        {"enroll-stdin", false, "read a one-use dashboard setup code from standard input", nullptr,
         [](Flags& f) { return &f.enrollStdin; }},
        {"configure", false, "open player setup and startup settings", nullptr, [](Flags& f) { return &f.configure; }},
        {"autostart", false, "start only when automatic playback is enabled", nullptr, [](Flags& f) { return &f.autostart; }},
        {"resume-recovery", false, "resume recovery after a manual quit", nullptr, [](Flags& f) { return &f.resumeRecovery; }},
        {"version", false, "print version", nullptr, [](Flags& f) { return &f.version; }},
    };
    return table;
}

// The return value says whether the text was recognised, and the parsed value goes to out.
// Spellings outside the two lists, such as "yes" or "tRUE", return false and leave out untouched.
bool parseBool(const std::string& v, bool& out) {
    static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
    static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (auto y : yes)
        if (v == y) return out = true, true;
    // The comma expression stores false in out but returns true, because "false" was parsed
    // successfully.
    for (auto n : no)
        if (v == n) return out = false, true;
    return false;
}

}  // namespace

FlagParse parseFlags(const std::vector<std::string>& args) {
    FlagParse res;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // The size test comes first so that a[1] below exists even for an empty argument or a lone
        // "-".
        if (a.size() < 2 || a[0] != '-') break;  // first non-flag ("-" alone counts as one)
        size_t dashes = a[1] == '-' ? 2 : 1;
        if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
        std::string body = a.substr(dashes);
        // Catches "---x", which leaves "-x", and "-=x", which has no name before the equals sign.
        if (body.empty() || body[0] == '-' || body[0] == '=') {
            res.outcome = FlagOutcome::Error;
            res.error = "bad flag syntax: " + a;
            return res;
        }
        std::string name = body, value;
        bool hasValue = false;
        // Splits at the first "=", so "--name=a=b" gives the value "a=b". "--name=" gives an empty
        // value with hasValue set, and therefore does not take the next argument.
        if (auto eq = body.find('='); eq != std::string::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
            hasValue = true;
        }
        if (name == "h" || name == "help") {
            res.outcome = FlagOutcome::Help;
            return res;
        }
        auto& table = flagTable();
        auto def = std::find_if(table.begin(), table.end(), [&](const FlagDef& d) { return name == d.name; });
        if (def == table.end()) {
            res.outcome = FlagOutcome::Error;
            res.error = "flag provided but not defined: -" + name;
            return res;
        }
        if (def->isText) {
            if (!hasValue) {
                if (i + 1 >= args.size()) {
                    res.outcome = FlagOutcome::Error;
                    res.error = "flag needs an argument: -" + name;
                    return res;
                }
                // The next argument is taken whatever it looks like: "--root --setup" sets root to
                // "--setup" and leaves setup false. Advancing i keeps it from being parsed again
                // as a flag.
                value = args[++i];
            }
            *def->text(res.flags) = value;
        } else {
            // A boolean without "=" is true and never takes the next argument. In "--setup false",
            // setup becomes true and "false" then ends the parsing as the first non-flag.
            bool b = true;
            if (hasValue && !parseBool(value, b)) {
                res.outcome = FlagOutcome::Error;
                res.error = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
                return res;
            }
            *def->boolean(res.flags) = b;
        }
    }
    return res;
}

std::string usageText(const std::string& program) {
    // A copy, since the sort must not reorder the shared table.
    auto defs = flagTable();
    // One side is made a std::string so that the names are compared as text, not as pointers.
    std::sort(defs.begin(), defs.end(), [](const FlagDef& a, const FlagDef& b) { return std::string(a.name) < b.name; });
    std::string out = "Usage of " + program + ":\n";
    for (const auto& d : defs) {
        out += "  -";
        out += d.name;
        if (d.isText) out += " string";
        out += "\n    \t";
        out += d.help;
        out += "\n";
    }
    return out;
}

}  // namespace velkor
