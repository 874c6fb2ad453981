/*
 * Keeps one process-wide record, built on first use and reset together with the clock anchor.
 */
#include "base/seams.h"

namespace velkor {

Seams& seams() {
    static Seams s;
    return s;
}

void resetSeams() {
    seams() = Seams{};
    resetClockAnchor();
}

}  // namespace velkor
