// The check-in: every 30 seconds (5 while a resolution trial waits) the whole player's state
// goes to the backend, and commands, acknowledged incidents and the wanted revision come back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "commands/command.h"
#include "content/config.h"
#include "core/check_result.h"

namespace velkor {

struct controller;

// The check-in interval: 5 seconds while a resolution trial is pending, otherwise 30.
std::chrono::seconds checkInInterval(const controller& c);

// The request body, keys in alphabetical order, built from what the tick holds in memory.
ojson checkInBody(const controller& c);

// Runs the check-in request (20-second limit) and returns its decoded result.
checkResult runCheckIn(const Config& cfg, const ojson& body, const Context& parent = Context());

// Takes a finished check-in in: acknowledged incidents dropped, a new wanted revision asks for
// a sync, and the commands go to `execute` in order.
void takeCheckResult(controller& c, checkResult r);

}  // namespace velkor
