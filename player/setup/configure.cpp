#include "setup/configure.h"

#include <unistd.h>

#include <cerrno>

#include "base/context.h"
#include "base/file_store.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/tool_paths.h"
#include "content/config.h"

namespace velkor {

namespace {

constexpr const char* kReasonVariable = "VELKOR_SETUP_REASON";

}  // namespace

Result<bool> configurePlayer(const std::string& root, setupReason reason) {
    Config cfg;
    if (!readJSON(configPath(root), cfg)) cfg = Config{};
    if (!cfg.token.empty() && reason == setupReason::none) return false;
    // python3 answers a missing script with status 2, which would read as "do not start" and
    // end every run without a word: a missing script is an error of its own.
    const std::string script = setupScriptPath(root);
    if (::access(script.c_str(), R_OK) != 0) return fail(osError("setup script " + script, errno));
    ProcessSpec launch;
    launch.path = tools::python3;
    launch.args = {script, "--settings", "--root", root};
    launch.inheritOutput = true;
    launch.ownGroup = false;
    switch (reason) {
        case setupReason::configure: launch.env = {std::string(kReasonVariable) + "=configure"}; break;
        case setupReason::repairConnection: launch.env = {std::string(kReasonVariable) + "=repair-connection"}; break;
        case setupReason::none: launch.unsetEnv = {kReasonVariable}; break;
    }
    auto res = runProcess(Context(), launch);
    if (!res.started) return fail(res.status.error());
    if (res.exitCode == 0) return false;
    if (res.exitCode == 2) return true;
    return fail(res.status.error());
}

}  // namespace velkor
