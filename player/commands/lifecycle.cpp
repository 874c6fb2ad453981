// The command lifecycle on the controller: until it is built, commands are noted and left
// alone, so a later build can still take them (nothing is recorded for them).
#include "base/log.h"
#include "core/controller.h"

namespace velkor {

void controller::execute(const Command& command) {
    logLine("Command " + command.id + " (" + command.action + ") received; remote commands are not available in this build");
}

void controller::flushCommands() {}

void controller::completeMessage(const std::optional<Error>&, const std::string&, const Command&) {}

void controller::perform(const Command&) {}

Status controller::quit() { return fail("quit is not available in this build"); }

}  // namespace velkor
