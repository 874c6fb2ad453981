/*
 * Reads an output's current mode from xrandr, sets a requested one and puts a saved one back.
 * captureDisplayMode encodes an xMode as JSON, and restoreDisplayMode later turns that JSON into
 * one xrandr call, so the two must agree on its fields. applyDisplayMode prefers a mode the output
 * already lists and makes a custom timing only when none has the wanted size. Each operation runs
 * xrandr afresh and keeps nothing between calls.
 */
#include "display/modes.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "display/cvt.h"

namespace velkor {

namespace {

// The pieces are views into text, which must outlive them. A final newline adds an empty last
// piece.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

std::vector<std::string> fields(std::string_view line) {
    std::istringstream in{std::string(line)};
    std::vector<std::string> out;
    for (std::string f; in >> f;) out.push_back(std::move(f));
    return out;
}

// xrandr starts screen and output lines at the margin and indents what belongs to them.
bool isHeader(std::string_view line) { return !line.empty() && line[0] != ' ' && line[0] != '\t'; }


// A number too large for int becomes 0, which no valid request asks for, as sides start at 16.
int toInt(std::string_view s) {
    int v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
    return v;
}

}  // namespace

ojson toJSON(const xMode& m) {
    return ObjectWriter()
        .field("Name", m.Name)
        .field("Rate", m.Rate)
        .field("Rotation", m.Rotation)
        .field("X", m.X)
        .field("Y", m.Y)
        .done();
}

Status fromJSON(const json& j, xMode& m) {
    ObjectReader r(j);
    r.field("Name", m.Name).field("Rate", m.Rate).field("Rotation", m.Rotation).field("X", m.X).field("Y", m.Y);
    return r.status();
}

outputListing outputModes(std::string_view query, std::string_view output) {
    outputListing out;
    // The word after the name keeps "DP-1" from matching "DP-10 connected", and also rules out a
    // disconnected output.
    const std::string prefix = std::string(output) + " connected";
    bool inside = false;
    for (std::string_view line : splitLines(query)) {
        if (isHeader(line)) {
            // The next header ends the block. An output that is not found gives an empty header
            // and no modes.
            if (inside) break;
            if (line.starts_with(prefix)) {
                inside = true;
                out.header = std::string(line);
            }
            continue;
        }
        if (inside) out.modes.emplace_back(line);
    }
    return out;
}

xMode currentXMode(const outputListing& listing, const Display& d) {
    xMode m;
    m.X = d.X;
    m.Y = d.Y;
    std::string_view head(listing.header);
    // The parenthesis lists the rotations the output supports, "(normal left inverted right ...",
    // so without this cut each output would seem rotated. With no rotation word before it, the
    // initial value of m.Rotation stays.
    head = head.substr(0, head.find('('));
    for (const auto& f : fields(head)) {
        if (f == "left" || f == "right" || f == "inverted") m.Rotation = f;
    }
    for (const auto& line : listing.modes) {
        auto f = fields(line);
        if (f.size() < 2) continue;
        for (size_t i = 1; i < f.size(); ++i) {
            // The star marks the active rate and the plus the preferred mode: "1920x1080 60.00*+
            // 50.00" gives the name "1920x1080" and the rate "60.00".
            if (f[i].find('*') == std::string::npos) continue;
            std::string_view rate(f[i]);
            while (!rate.empty() && (rate.front() == '*' || rate.front() == '+')) rate.remove_prefix(1);
            while (!rate.empty() && (rate.back() == '*' || rate.back() == '+')) rate.remove_suffix(1);
            m.Name = f[0];
            m.Rate = std::string(rate);
        }
    }
    return m;
}

Result<std::string> captureDisplayMode(const Display& d) {
    auto query = xrandr({"--query"});
    if (!query) return fail(query.error());
    outputListing listing = outputModes(*query, d.Name);

    xMode m = currentXMode(listing, d);
    // Stops a trial from opening with a saved mode that restoreDisplayMode would refuse.
    if (m.Name.empty()) return fail("active display mode is missing");
    return encodeCompact(toJSON(m));
}

Status restoreDisplayMode(std::string_view saved, const Display& d) {
    auto parsed = parseJSON(saved);
    if (!parsed) return fail(parsed.error());
    xMode m;
    if (auto st = fromJSON(*parsed, m); !st) return st;
    if (m.Name.empty()) return fail("saved mode is missing");
    // Large enough for two ints of 11 characters, the x and the ending zero.
    char pos[48];
    std::snprintf(pos, sizeof pos, "%dx%d", m.X, m.Y);
    // Rotation and position are always passed: a trial may have turned the output to "left", and
    // naming the mode alone would not turn it back.
    auto res = xrandr({"--output", d.Name, "--mode", m.Name, "--rate", m.Rate, "--rotate", m.Rotation, "--pos", pos});
    if (!res) return fail(res.error());
    return ok();
}

// Only the size is compared; the refresh rate goes to xrandr separately. An empty name means that
// no listed mode fits.
std::pair<std::string, std::string> chooseXMode(const std::vector<std::string>& modeLines, const DisplaySettings& s) {
    // Suffixed names (interlaced "1920x1080i") count by their leading numbers; our own custom
    // modes begin with a letter and never match.
    static const RE2 sizePattern(R"(^(\d+)x(\d+))");
    // All lines are tried upright before any is tried turned. A request for 1080 by 1920 on an
    // output that lists only 1920x1080 gives "1920x1080" with "left".
    for (bool rotated : {false, true}) {
        const int64_t wantW = rotated ? s.height : s.width;
        const int64_t wantH = rotated ? s.width : s.height;
        for (const auto& line : modeLines) {
            auto f = fields(line);
            if (f.size() < 2) continue;
            std::string w, h;
            if (!RE2::PartialMatch(f[0], sizePattern, &w, &h)) continue;
            if (toInt(w) == wantW && toInt(h) == wantH) return {f[0], rotated ? "left" : "normal"};
        }
    }
    return {"", "normal"};
}

Status applyDisplayMode(const DisplaySettings& s, const Display& d) {
    // Checked before xrandr runs; it also bounds both sides to 8192, so the casts to int below
    // lose nothing.
    if (s.kind != "mode" || !validDisplaySettings(s)) return fail("invalid resolution");
    auto query = xrandr({"--query"});
    if (!query) return fail(query.error());
    auto [name, rotation] = chooseXMode(outputModes(*query, d.Name).modes, s);
    if (name.empty()) {
        auto timing = cvtTiming(s);
        if (!timing) return fail(timing.error());
        char custom[96];
        // 1920 by 1080 at 59.94 is named "velkor-1920x1080-59.94". Repeating the request gives the
        // same name, so the mode can be reused.
        std::snprintf(custom, sizeof custom, "velkor-%dx%d-%g", int(s.width), int(s.height), s.refresh);
        name = custom;
        std::vector<std::string> args{"--newmode", name};
        args.insert(args.end(), timing->begin(), timing->end());
        // The mode may remain from an earlier attempt, so a refused --newmode is no error.
        (void)xrandr(args);
        // This is the step that must succeed: it fails if the mode does not exist or the output
        // refuses it.
        if (auto added = xrandr({"--addmode", d.Name, name}); !added)
            return fail(wrap("driver does not accept this custom timing", added.error()));
        // A custom timing already has the requested width and height, so it needs no turning.
        rotation = "normal";
    }
    auto res = xrandr({"--output", d.Name, "--mode", name, "--rate", shortest(s.refresh), "--rotate", rotation});
    if (!res) return fail(res.error());
    return ok();
}

// Gives the fewest digits that read back as the same value, whatever the locale: 60.0 becomes "60"
// and 59.94 stays "59.94".
std::string shortest(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return std::to_string(v);
    return std::string(buf, end);
}

}  // namespace velkor
