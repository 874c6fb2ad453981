// The command line: 15 flags, one or two leading dashes, "=" or the next argument for text
// flags, presence or "=true"/"=false" for booleans; parsing stops at the first non-flag.
#pragma once

#include <string>
#include <vector>

namespace velkor {

struct Flags {
    std::string root, backend, name;
    bool watchdog = false, applyUpdate = false, supervise = false, setup = false;
    bool repairConnect = false, repairConnection = false, pairConnect = false, enrollStdin = false;
    bool configure = false, autostart = false, resumeRecovery = false, version = false;
};

enum class FlagOutcome { Run, Help, Error };

struct FlagParse {
    FlagOutcome outcome = FlagOutcome::Run;
    Flags flags;
    std::string error;  // the flag error, for FlagOutcome::Error
};

// Parses the arguments after the program name.
FlagParse parseFlags(const std::vector<std::string>& args);

// The usage list: every flag with its default and help text.
std::string usageText(const std::string& program);

}  // namespace velkor
