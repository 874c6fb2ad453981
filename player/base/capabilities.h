// What this build of the player can do. The check-in announces a capability only when it is
// set here, so each one is switched on in the change that brings it, and in no other place.
#pragma once

namespace velkor {

struct capabilities {
    bool layoutPlayback = true;       // browser layouts on outputs (layoutVersion 9 when a browser is found)
    bool performanceCapture = true;   // the performance_diagnostics command (performanceDiagnostics 1)
    bool networkDiagnostics = true;   // the cached network report in every check-in
    bool cec = true;                  // TV control over HDMI-CEC and its report
};

inline constexpr capabilities kCapabilities{};

}  // namespace velkor
