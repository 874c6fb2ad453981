// Display settings of an output put into effect: resolution trials that the dashboard must
// confirm within 90 seconds (the saved mode is put back otherwise), the display part of the
// output report, and content-area options for mpv.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_record.h"
#include "display/display_settings.h"
#include "display/display_trial.h"
#include "display/displays.h"

namespace velkor {

inline constexpr std::chrono::milliseconds displayTrialWindow{90000};

// The "display" object of an output's report, rebuilt on every configuration pass.
struct DisplayReport {
    std::string ID;
    int Width = 0;
    int Height = 0;
    std::string Requested;  // "Automatic", or e.g. "mode 1920 × 1080"
    std::string Message;    // empty when all is well
    std::string TrialID;    // a pending trial's id; left out when empty
    int64_t ConfirmBy = 0;  // its deadline, Unix ms; left out when 0

    bool operator==(const DisplayReport&) const = default;
};

ojson toJSON(const DisplayReport& r);
Status fromJSON(const json& j, DisplayReport& r);

// The mode operations and the display query, replaceable process-wide (a seam, see
// base/seams.h) so tests of the trial logic need no X server.
struct displayOperations {
    std::function<Result<std::vector<Display>>()> query;
    std::function<Result<std::string>(const Display&)> capture;
    std::function<Status(const DisplaySettings&, const Display&)> apply;
    std::function<Status(std::string_view saved, const Display&)> restore;
};
// The operations in force: the seam's, made from the real functions on first use.
displayOperations& displayOps();

// What the trial logic borrows from its owner, the controller.
struct displayTrialHost {
    std::map<std::string, DisplayTrial>& trials;  // recovery state: trials by output id
    std::vector<Display>& displays;               // the current display list
    std::function<Status()> persist;              // saves the recovery state
    std::function<void()> checkInSoon;            // clears the last check-in time
};

// The parts of a manifest output that the display logic reads.
struct displayOutput {
    std::string id;
    std::vector<std::string> displayIds;
    DisplaySettings settings;
    std::string fit;       // "stretch" distorts the picture to the reference size
    int64_t rotation = 0;  // degrees
};

// Names one request on one display: SHA-256 of the display id and the settings' JSON.
std::string displaySettingKey(const std::string& displayID, const DisplaySettings& s);

// Queries the displays again; on success the list is replaced and the display with the same
// id returned. Otherwise (or when it is gone) the given display comes back.
Display refreshDisplay(displayTrialHost& host, const Display& d);

// Puts back the trial's previous mode (unless already done), marks it restored, stores it
// under the output and saves the recovery state.
Status restoreDisplayTrial(displayTrialHost& host, const std::string& outputId, DisplayTrial trial, const Display& d);

// Puts the output's display settings into effect on its display before its player starts:
// opens, re-applies or rolls back resolution trials, writes the report and returns the display
// as it is afterwards. stopPlayer is called just before a new mode is applied.
Display configureDisplay(displayTrialHost& host, const displayOutput& out, TimePoint now, const Display& d,
                         const std::function<void()>& stopPlayer, DisplayReport& report);

// The dashboard keeps the trial's mode. Error: "resolution test expired or changed".
Status confirmDisplay(displayTrialHost& host, const std::string& outputId, const std::string& trialID, TimePoint now);

// Rolls back every trial that failed or was not confirmed in time; retried on every tick
// until the previous mode is back.
void restoreExpiredDisplays(displayTrialHost& host, TimePoint now);

// Whether the output names exactly this display.
bool boundTo(const displayOutput& out, const Display& d);

// Whether the region lies inside the display.
bool regionFits(const DisplaySettings& s, const Display& d);

}  // namespace velkor
