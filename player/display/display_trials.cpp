/*
 * Changes an output's resolution on trial and takes it back unless someone confirms it.
 * configureDisplay saves the old mode before it applies the new one; confirmDisplay then keeps the
 * trial, or restoreExpiredDisplays undoes it after the deadline or a failure. They share
 * host.trials, with one trial per output id, and host.displays, which refreshDisplay replaces, so
 * pointers into that list do not survive a refresh. Mode changes go through displayOps().
 */
#include "display/display_trials.h"

#include <charconv>
#include <cstdio>

#include "base/file_store.h"
#include "base/seams.h"
#include "display/displays_internal.h"
#include "display/modes.h"

namespace velkor {

namespace {

const char* const msgDifferentScreen =
    "Connected to a different screen. Using its detected resolution; saved custom settings remain with the original screen.";
// The 90 seconds in this text repeat displayTrialWindow; change both together.
const char* const msgCheckScreen = "Check the physical screen, then choose Keep resolution within 90 seconds.";
const char* const msgNotConfirmed = "Resolution was not confirmed; reverting to the previous output mode.";
const char* const msgRegionOutside =
    "Content area is outside the current output. Using the whole screen; check its width, height and position.";

// The functions are assigned by position, so their order must follow the members of
// displayOperations: query, capture, apply, restore.
displayOperations realOperations() {
    return displayOperations{
        [] { return displays(); },
        [](const Display& d) { return captureDisplayMode(d); },
        [](const DisplaySettings& s, const Display& d) { return applyDisplayMode(s, d); },
        [](std::string_view saved, const Display& d) { return restoreDisplayMode(saved, d); },
    };
}

// Position and refresh are not shown: a region of 800 by 600 at x 100 reads "region 800 × 600". A
// very long kind is cut to the buffer.
std::string requestedText(const DisplaySettings& s) {
    if (s.kind.empty() || s.kind == "auto") return "Automatic";
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s %lld \u00d7 %lld", s.kind.c_str(), (long long)s.width, (long long)s.height);
    return buf;
}

// Applies the mode and reads the display back; a driver that settles on another size fails.
Status applyAndCheck(displayTrialHost& host, const DisplaySettings& s, Display& current) {
    // The display is read again even when apply failed, so that the caller reports and rolls back
    // from the size it has now. The apply error still wins over a size mismatch.
    Status applied = displayOps().apply(s, current);
    current = refreshDisplay(host, current);
    if (!applied) return applied;
    if (current.Width != s.width || current.Height != s.height) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "driver reported %d \u00d7 %d after the change", current.Width, current.Height);
        return fail(buf);
    }
    return ok();
}

}  // namespace

// Filled only when the slot is empty, so operations a test has put there stay in force.
displayOperations& displayOps() {
    auto& slot = seams().displayOps;
    if (!slot) slot = std::make_shared<displayOperations>(realOperations());
    return *slot;
}

ojson toJSON(const DisplayReport& r) {
    return ObjectWriter()
        .field("id", r.ID)
        .field("width", r.Width)
        .field("height", r.Height)
        .field("requested", r.Requested)
        .field("message", r.Message)
        .omitEmpty("trialId", r.TrialID)
        .omitEmpty("confirmBy", r.ConfirmBy)
        .done();
}

Status fromJSON(const json& j, DisplayReport& r) {
    ObjectReader rd(j);
    rd.field("id", r.ID)
        .field("width", r.Width)
        .field("height", r.Height)
        .field("requested", r.Requested)
        .field("message", r.Message)
        .field("trialId", r.TrialID)
        .field("confirmBy", r.ConfirmBy);
    return rd.status();
}

// The hash covers every field that toJSON writes, so a new refresh rate or follow value also makes
// a new request. The display id keeps equal settings on two screens apart.
std::string displaySettingKey(const std::string& displayID, const DisplaySettings& s) {
    return sha256Hex(displayID + encodeCompact(toJSON(s)));
}

// Replaces host.displays as a side effect, even when the display is no longer listed. Pass a copy
// if the argument would otherwise refer into that list.
Display refreshDisplay(displayTrialHost& host, const Display& d) {
    auto listed = displayOps().query();
    if (!listed) return d;
    host.displays = std::move(*listed);
    for (const auto& x : host.displays) {
        if (x.ID == d.ID) return x;
    }
    return d;
}

// The trial comes by value because callers pass the very map entry that is overwritten below. An
// error means that either the restore or the save failed.
Status restoreDisplayTrial(displayTrialHost& host, const std::string& outputId, DisplayTrial trial, const Display& d) {
    if (!trial.Restored) {
        if (auto st = displayOps().restore(trial.Previous.dump(), d); !st) return st;
    }
    // Set before the save, so if only the save fails the entry in memory is already marked and
    // another call with it just saves again.
    trial.Restored = true;
    refreshDisplay(host, d);
    host.trials[outputId] = std::move(trial);
    return host.persist();
}

// Runs in a fixed order: choose the settings that count for this display, roll back a trial they
// no longer match, open or re-apply the mode, then report from the stored trial. Errors end up in
// report.Message, and the display is returned in each case.
Display configureDisplay(displayTrialHost& host, const displayOutput& out, TimePoint now, const Display& d,
                         const std::function<void()>& stopPlayer, DisplayReport& report) {
    report = DisplayReport{};
    report.ID = d.ID;
    report.Width = d.Width;
    report.Height = d.Height;
    report.Requested = requestedText(out.settings);

    Display current = d;
    // Early exits pass false so that the region warning cannot replace their error message.
    auto finish = [&](bool checkRegion, const DisplaySettings& s) {
        report.Width = current.Width;
        report.Height = current.Height;
        if (checkRegion && s.kind == "region" && !regionFits(s, current)) report.Message = msgRegionOutside;
        return current;
    };

    DisplaySettings s = out.settings;
    if (!boundTo(out, d)) {
        // Another monitor on this output keeps its own mode; the saved request waits for its own.
        s = DisplaySettings{};
        s.kind = "auto";
        report.Message = msgDifferentScreen;
    }
    // Made from the settings in effect, not the saved ones: on a different screen this is the key
    // of "auto", and a trial still open on that screen is rolled back below.
    const std::string key = displaySettingKey(d.ID, s);

    auto found = host.trials.find(out.id);
    // Confirmed trials are included: switching from "mode" to "auto" or to another size first
    // brings back the mode from before the trial. A trial of another display is not restored here,
    // because its saved mode does not belong to this one.
    if (found != host.trials.end() && found->second.DisplayID == d.ID && (s.kind != "mode" || found->second.Key != key)) {
        if (auto st = restoreDisplayTrial(host, out.id, found->second, current); !st) {
            report.Message = "Could not restore previous mode: " + st.error().text();
            return finish(false, s);
        }
        host.trials.erase(out.id);
        (void)host.persist();  // a failed save only leaves a restored trial on disk
        current = refreshDisplay(host, current);
    }

    if (s.kind == "mode") {
        auto it = host.trials.find(out.id);
        // A trial with the same key is not started again, even after it failed. A refused mode is
        // therefore not retried on every pass; the request has to change first.
        if (it == host.trials.end() || it->second.Key != key) {
            // Without a readable previous mode there would be nothing to return to, so the screen
            // is left as it is.
            auto captured = displayOps().capture(current);
            Result<json> previous = captured ? parseJSON(*captured) : Result<json>(fail(captured.error()));
            if (!previous) {
                report.Message = "Could not read the current output mode: " + previous.error().text();
                return finish(false, s);
            }
            DisplayTrial trial;
            trial.Key = key;
            trial.ID = randomID();
            trial.DisplayID = d.ID;
            trial.Previous = std::move(*previous);
            // Started at 1000000 ms, the trial must be confirmed before 1090000 ms.
            trial.Deadline = unixMillis(now) + displayTrialWindow.count();
            host.trials[out.id] = trial;
            // Saved before the mode changes, so that a crash or a restart on an unreadable screen
            // still finds the way back. If saving fails, the trial is dropped and the mode stays.
            if (!host.persist()) {
                host.trials.erase(out.id);
                report.Message = "Could not save the resolution recovery settings.";
                return finish(false, s);
            }
            if (stopPlayer) stopPlayer();
            if (auto st = applyAndCheck(host, s, current); !st) {
                trial.Failed = true;
                trial.Message = "Requested resolution could not be applied: " + st.error().text();
                // Stored as failed before the rollback, so a rollback that fails leaves an entry
                // restoreExpiredDisplays picks up again. A successful one overwrites it with
                // Restored set.
                host.trials[out.id] = trial;
                if (auto rs = restoreDisplayTrial(host, out.id, trial, current); !rs) {
                    trial.Message += "; rollback failed: " + rs.error().text();
                    host.trials[out.id] = trial;
                    (void)host.persist();
                }
            }
            // Also runs after a failure, so the dashboard soon hears of either outcome.
            if (host.checkInSoon) host.checkInSoon();
        } else if (it->second.Confirmed && (current.Width != s.width || current.Height != s.height)) {
            if (auto st = applyAndCheck(host, s, current); !st) {
                DisplayTrial trial = it->second;
                trial.Confirmed = false;
                trial.Failed = true;
                trial.Message = "Saved resolution is unavailable: " + st.error().text();
                host.trials[out.id] = trial;
                // A failed restore is retried by the expiry pass.
                (void)restoreDisplayTrial(host, out.id, trial, current);
            }
        }

        // Looked up again because the branches above may have added or replaced the entry.
        it = host.trials.find(out.id);
        if (it != host.trials.end()) {
            const DisplayTrial& trial = it->second;
            // The rollback refreshed host.displays but not this local copy, which may still hold
            // the rejected size.
            if (trial.Restored) {
                for (const auto& x : host.displays) {
                    if (x.ID == d.ID) current = x;
                }
            }
            // Only an undecided trial gives the dashboard an id and a deadline; a confirmed one
            // leaves both out and adds no message.
            if (!trial.Failed && !trial.Confirmed) {
                report.TrialID = trial.ID;
                report.ConfirmBy = trial.Deadline;
                report.Message = msgCheckScreen;
            } else if (trial.Failed) {
                report.Message = trial.Message + (trial.Restored ? " Previous output mode restored." : "");
            }
        }
    }
    return finish(true, s);
}

Status confirmDisplay(displayTrialHost& host, const std::string& outputId, const std::string& trialID, TimePoint now) {
    auto it = host.trials.find(outputId);
    // The id check stops a late confirmation of an earlier trial from accepting the current one.
    // At exactly the deadline it is too late, which matches the expiry pass, where the same
    // instant counts as expired.
    if (it == host.trials.end() || it->second.ID != trialID || it->second.Failed || it->second.Restored ||
        unixMillis(now) >= it->second.Deadline)
        return fail("resolution test expired or changed");
    it->second.Confirmed = true;
    // A confirmation that is not saved would be lost on restart and the mode rolled back, so it is
    // withdrawn and the caller gets the error.
    if (auto st = host.persist(); !st) {
        it->second.Confirmed = false;
        return st;
    }
    if (host.checkInSoon) host.checkInSoon();
    return ok();
}

void restoreExpiredDisplays(displayTrialHost& host, TimePoint now) {
    std::vector<std::string> outputs;
    // The ids are copied first because the loop body writes to host.trials.
    for (const auto& [id, trial] : host.trials) outputs.push_back(id);
    for (const auto& outputId : outputs) {
        auto it = host.trials.find(outputId);
        if (it == host.trials.end()) continue;
        DisplayTrial trial = it->second;
        if (trial.Confirmed || trial.Restored) continue;
        // A failed trial does not wait for its deadline; its rollback is tried on each pass.
        if (!trial.Failed && unixMillis(now) < trial.Deadline) continue;
        trial.Failed = true;
        // An earlier, more precise reason such as a driver error is kept.
        if (trial.Message.empty()) trial.Message = msgNotConfirmed;
        it->second = trial;

        const Display* on = nullptr;
        for (const auto& x : host.displays) {
            if (x.ID == trial.DisplayID) on = &x;
        }
        // With its display unplugged, the trial stays failed but not restored and is rolled back
        // once the display is listed again.
        if (!on) continue;
        // A copy, because restoreDisplayTrial replaces host.displays and the pointer would then
        // dangle.
        const Display d = *on;
        if (auto st = restoreDisplayTrial(host, outputId, trial, d); !st) {
            trial.Message = "Could not restore the previous output mode: " + st.error().text();
            // The local trial still has Restored false, so storing it makes the next pass try
            // again.
            host.trials[outputId] = trial;
            (void)host.persist();
        }
    }
}

// An output with no display id or with several is bound to none, so configureDisplay treats it as
// "auto".
bool boundTo(const displayOutput& out, const Display& d) { return out.displayIds.size() == 1 && out.displayIds[0] == d.ID; }

// Touching the edge is allowed: x 960 with width 960 fits a display 1920 wide. The sums stay small
// for settings that passed validDisplaySettings.
bool regionFits(const DisplaySettings& s, const Display& d) {
    return int64_t(d.Width) >= s.x + s.width && int64_t(d.Height) >= s.y + s.height;
}

}  // namespace velkor
