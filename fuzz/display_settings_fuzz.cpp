// libFuzzer target for the display records: an output's display settings (also inside every
// manifest, where manifest_fuzz reads them in passing) judged against their validity rule, the
// custom CVT timing made for a valid mode, and the two records the recovery state keeps for a
// resolution trial (the trial and the saved mode inside it). Each is read from the same JSON,
// written back and read again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "display/cvt.h"
#include "display/display_settings.h"
#include "display/display_trial.h"
#include "display/display_trials.h"
#include "display/modes.h"

using namespace velkor;

namespace {

// The validity rule written out again on its own, in wide integers.
bool expectedValid(const DisplaySettings& s) {
    if (s.kind.empty() || s.kind == "auto") return true;
    bool sides = s.width >= 16 && s.width <= 8192 && s.height >= 16 && s.height <= 8192;
    if (s.kind == "mode") return sides && s.refresh >= 24 && s.refresh <= 120;
    if (s.kind != "region") return false;
    return sides && s.x >= 0 && s.y >= 0 && __int128(s.x) + s.width <= 16384 && __int128(s.y) + s.height <= 16384;
}

int number(const std::string& s) {
    size_t used = 0;
    int v = std::stoi(s, &used);
    if (used != s.size()) std::abort();
    return v;
}

// Reads the record from `tree`, writes it, reads that again: the same record and the same text.
template <class T>
bool roundTrip(const json& tree, T& out) {
    if (!decodeValue(tree, out, "record")) return false;
    const std::string text = encodeCompact(toJSON(out));
    auto again = parseJSON(text);
    T back{};
    if (!again || !decodeValue(*again, back, "record")) std::abort();
    if (encodeCompact(toJSON(back)) != text) std::abort();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = parseJSON(text);
    if (!tree) return 0;

    DisplaySettings s;
    if (roundTrip(*tree, s)) {
        DisplaySettings back;
        if (!decodeValue(*parseJSON(encodeCompact(toJSON(s))), back, "displaySettings") || !(back == s)) std::abort();
        const bool valid = validDisplaySettings(s);
        if (valid != expectedValid(s)) std::abort();
        // Equal settings on the same display name the same request.
        const std::string key = displaySettingKey("x11-port-HDMI-1", s);
        if (key.size() != 64 || key != displaySettingKey("x11-port-HDMI-1", back)) std::abort();

        auto timing = cvtTiming(s);
        if (timing && (s.kind != "mode" || !valid || s.width % 8 != 0)) std::abort();
        if (!timing && s.kind == "mode" && valid && s.width % 8 == 0) std::abort();
        if (timing) {
            const auto& t = *timing;
            const int w = number(t[1]), hs = number(t[2]), he = number(t[3]), ht = number(t[4]);
            const int h = number(t[5]), vs = number(t[6]), ve = number(t[7]), vt = number(t[8]);
            // What X accepts as a mode line: the active area first, then sync inside the blanking.
            if (w != s.width || h != s.height) std::abort();
            if (!(w <= hs && hs <= he && he <= ht) || !(h < vs && vs < ve && ve < vt)) std::abort();
            if (std::stod(t[0]) <= 0 || t[9] != "-hsync" || t[10] != "+vsync") std::abort();
        }
    }

    xMode m;
    if (roundTrip(*tree, m)) {
        xMode back;
        if (!decodeValue(*parseJSON(encodeCompact(toJSON(m))), back, "mode") || !(back == m)) std::abort();
    }

    DisplayTrial trial;
    if (roundTrip(*tree, trial)) {
        DisplayTrial back;
        if (!decodeValue(*parseJSON(encodeCompact(toJSON(trial))), back, "trial")) std::abort();
        if (back.Previous != trial.Previous || back.Key != trial.Key || back.ID != trial.ID || back.Deadline != trial.Deadline ||
            back.pending() != trial.pending())
            std::abort();
        if (trial.pending() && (trial.Confirmed || trial.Failed || trial.Restored)) std::abort();
    }
    return 0;
}
