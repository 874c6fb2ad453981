// The command actions: one table row per action the player knows (its name, how it runs, its
// handler). The lifecycle asks the table whether an action exists; the controller's perform
// runs the row of a claimed command.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "commands/command.h"

namespace velkor {

struct controller;

// How a row's handler relates to the command's completion.
enum class actionRun {
    quick,   // runs on the tick; perform completes the command with its error or "Completed"
    task,    // starts a background task whose result completes the command; an error means
             // it could not start and completes it at once
    ending,  // ends this run (restart, reboot, quit): an error completes the command, success
             // leaves the record to the handler and to the next process
};

struct actionRow {
    std::string_view name;
    actionRun run;
    std::optional<Error> (*handler)(controller& c, const Command& command);
};

// Every action, in the order the backend's documentation lists them.
std::span<const actionRow> actionTable();

// The row of `name`, or nullptr when the player does not know it.
const actionRow* findAction(std::string_view name);

}  // namespace velkor
