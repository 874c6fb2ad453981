/*
 * Turns the text of an xrandr listing into displays with ids that stay the same between queries,
 * and finds the outputs that are connected but dark. matchDisplayHeader decides what counts as
 * lit, and the other parsers build on it, so the lists of lit and dark outputs cannot overlap for
 * a header line. The rest decides when to query again and publishes the timing of the last query
 * for other threads.
 */
#include "display/displays.h"

#include "base/text.h"
#include "display/displays_internal.h"

#include <re2/re2.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <sstream>

namespace velkor {

namespace {

// A connected output with an active mode; disconnected outputs and dark ones do not match.
const RE2& headerPattern() {
    // Matches "HDMI-1 connected primary 1920x1080+0+0 (normal ...". A dark output has no size
    // before the parenthesis, and "disconnected" fails because a space must come before
    // "connected".
    static const RE2 re(R"(^(\S+) connected(?: primary)? (\d+)x(\d+)([+-]\d+)([+-]\d+))");
    return re;
}

// Signed decimal with an optional sign; anything that does not convert (overflow) is 0.
int toInt(std::string_view s) {
    // std::from_chars takes a minus but no plus, so "+1920" would otherwise end up as 0.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    int v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
    return v;
}

// One EDID row holds 16 bytes, written as 32 digits.
bool isHexLine(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Readers get a shared pointer to an object that is not changed after it is stored, so the start
// time and duration they see belong to the same query.
std::atomic<std::shared_ptr<const displayQueryObservation>>& observationSlot() {
    static std::atomic<std::shared_ptr<const displayQueryObservation>> slot;
    return slot;
}

}  // namespace

// On false d is left untouched; on true it is cleared first, so ID and Device are empty until the
// caller sets them.
bool matchDisplayHeader(std::string_view line, Display& d) {
    std::string name, w, h, x, y;
    if (!RE2::PartialMatch(line, headerPattern(), &name, &w, &h, &x, &y)) return false;
    d = Display{};
    d.Name = std::move(name);
    d.Width = toInt(w);
    d.Height = toInt(h);
    d.X = toInt(x);
    d.Y = toInt(y);
    return true;
}

// Walks the lines with two flags: current says that the last header was a lit output, collecting
// that its EDID rows are being read. found and edids grow together, so the same index means the
// same output.
std::vector<Display> parseDisplays(std::string_view text) {
    std::vector<Display> found;
    std::vector<std::string> edids;
    bool current = false;
    bool collecting = false;
    size_t pos = 0;
    // The <= lets a last line without a newline through; pos then becomes size + 1 and ends the
    // loop.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;

        if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
            Display d;
            // A dark or disconnected output clears current, so its EDID is not added to the output
            // before it.
            current = matchDisplayHeader(line, d);
            collecting = false;
            if (current) {
                found.push_back(std::move(d));
                edids.emplace_back();
            }
            continue;
        }
        if (!current) continue;
        std::string_view t = trimSpace(line);
        if (t == "EDID:") {
            collecting = true;
        } else if (collecting) {
            // The first row that is not hex, such as the next property, ends the block.
            if (isHexLine(t)) edids.back() += t;
            else collecting = false;
        }
    }
    for (size_t i = 0; i < found.size(); ++i) {
        // Fewer than 256 digits is less than one 128-byte block: no usable monitor identity.
        if (edids[i].size() < 256) found[i].ID = "x11-port-" + found[i].Name;
        else found[i].ID = "x11-" + sha256Hex(found[i].Name + ":" + edids[i]);
    }
    return found;
}

int64_t lightingEdge(std::string_view text) {
    int64_t edge = 0;
    // Needed for outputs left of the origin: a single one at x -3000 with width 1920 gives -1080,
    // where starting from 0 alone would give 0.
    bool first = true;
    for (const Display& d : parseDisplays(text)) {
        if (first || int64_t(d.X) + d.Width > edge) edge = int64_t(d.X) + d.Width;
        first = false;
    }
    return edge;
}

std::vector<std::string> darkOutputs(std::string_view text) {
    std::vector<std::string> dark;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // Only output headers: an indented mode or property line may hold the word too.
        if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;

        std::istringstream fields{std::string(line)};
        std::string name, state;
        // The whole word is compared, so "disconnected" and the "Screen 0:" line drop out.
        if (!(fields >> name >> state) || state != "connected") continue;
        Display lit;
        if (matchDisplayHeader(line, lit)) continue;
        dark.push_back(std::move(name));
    }
    return dark;
}

bool displayPollDue(std::string_view platform, TimePoint lastPoll, TimePoint now) {
    if (platform != "linux") return true;
    if (lastPoll == zeroTime) return true;
    // The clock was set back; waiting for it to catch up could delay the query for a long time.
    if (now < lastPoll) return true;
    return now - lastPoll >= displayPollInterval;
}

void recordDisplayQuery(TimePoint start, std::chrono::nanoseconds elapsed) {
    auto obs = std::make_shared<displayQueryObservation>();
    obs->at = unixMillis(start);
    // Nanoseconds to milliseconds with the fraction kept: 1500000 becomes 1.5.
    obs->ms = double(elapsed.count()) / 1000000.0;
    observationSlot().store(std::move(obs));
}

std::shared_ptr<const displayQueryObservation> lastDisplayQuery() { return observationSlot().load(); }

void resetDisplayQueryObservation() { observationSlot().store(nullptr); }

ojson toJSON(const Display& d) {
    return ObjectWriter()
        .field("id", d.ID)
        .field("name", d.Name)
        .field("x", d.X)
        .field("y", d.Y)
        .field("width", d.Width)
        .field("height", d.Height)
        .done();
}

Status fromJSON(const json& j, Display& d) {
    ObjectReader r(j);
    r.field("id", d.ID).field("name", d.Name).field("x", d.X).field("y", d.Y).field("width", d.Width).field("height", d.Height);
    return r.status();
}

}  // namespace velkor
