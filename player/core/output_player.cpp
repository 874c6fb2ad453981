/*
 * Empties the output's socket path; its report, revision and hold time stay unchanged.
 */
#include "core/output_player.h"

namespace velkor {

void stop(outputPlayer& p) { p.socket.clear(); }

}  // namespace velkor
