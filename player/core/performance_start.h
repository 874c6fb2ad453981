// The performance_diagnostics command: a 60-second capture on one layout output, or on every
// layout output when none is named, with the local console offered once for its duration.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace velkor {

struct controller;

// Starts the captures; an output that plays media, or no layout at all, is an error.
Status startPerformance(controller& c, const std::string& outputId, TimePoint now);

}  // namespace velkor
