// The setup script the player runs before it starts while it is not paired (or when asked to).
#pragma once

#include <string>

#include "base/error.h"

namespace velkor {

// Why the setup script runs. With a reason it runs even for a paired player, and it learns the
// reason from VELKOR_SETUP_REASON ("configure", "repair-connection"); without one the variable
// is kept out of its environment, so an inherited value never reaches it.
enum class setupReason { none, configure, repairConnection };

// Runs app/onboard.py --settings --root <root> unless the player has a token and there is no
// reason. Returns whether the run must stop (the script ended with status 2) or the failure.
Result<bool> configurePlayer(const std::string& root, setupReason reason);

}  // namespace velkor
