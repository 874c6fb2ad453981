// The setup script the player runs before it starts while it is not paired (or when asked to).
#pragma once

#include <string>

#include "base/error.h"

namespace velkor {

// Runs app/onboard.py --settings --root <root> unless the player has a token and `force` is
// off. Returns whether the run must stop (the script ended with status 2) or the failure.
Result<bool> configurePlayer(const std::string& root, bool force);

}  // namespace velkor
