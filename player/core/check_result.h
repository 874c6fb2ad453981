// What a check-in brings back from the backend: the commands to run, the incidents it took
// and the revision it wants on screen.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "commands/command.h"

namespace velkor {

struct checkResult {
    std::vector<Command> Commands;
    std::vector<std::string> Accepted;  // acceptedIncidentIds
    std::string Desired;                // desiredRevision
    std::optional<Error> err;           // why the check-in failed
};

Status fromJSON(const json& j, checkResult& r);

}  // namespace velkor
