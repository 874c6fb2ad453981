// libFuzzer target for the readers of xrandr's listings: the displays of "--current --props"
// (with their EDID identities), the dark outputs to light and where, one output's mode lines,
// its current mode as it is saved for a resolution trial, and the choice of a listed mode. The
// listing comes from a program that reports whatever the monitors say, so it is read as hostile.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "display/displays.h"
#include "display/modes.h"

using namespace velkor;

namespace {

bool isLowerHex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// White space as RE2's \s knows it (no vertical tab).
bool hasSpace(std::string_view s) { return s.find_first_of(" \t\n\r\f") != std::string_view::npos; }

// The size a mode name starts with ("1920x1080i": 1920 and 1080); -1 where there are no digits.
std::pair<int64_t, int64_t> leadingSize(std::string_view name) {
    auto number = [&](int64_t& v) {
        v = -1;
        size_t i = 0;
        for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; i++) v = std::min<int64_t>((v < 0 ? 0 : v) * 10 + (name[i] - '0'), int64_t(1) << 40);
        name.remove_prefix(i);
    };
    int64_t w, h = -1;
    number(w);
    if (w >= 0 && name.starts_with('x')) {
        name.remove_prefix(1);
        number(h);
    }
    return {w, h};
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// The first white-space separated word of a line.
std::string_view firstWord(std::string_view line) {
    size_t b = line.find_first_not_of(" \t\n\r\v\f");
    if (b == std::string_view::npos) return {};
    size_t e = line.find_first_of(" \t\n\r\v\f", b);
    return line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto all = lines(text);

    auto found = parseDisplays(text);
    if (found.size() > all.size()) std::abort();
    // Line by line: one more empty line changes nothing.
    if (parseDisplays(std::string(text) + "\n") != found) std::abort();

    std::set<std::string_view> headers;
    for (auto line : all)
        if (!line.empty() && line[0] != ' ' && line[0] != '\t') headers.insert(line);
    for (const Display& d : found) {
        if (d.Name.empty() || hasSpace(d.Name) || !d.Device.empty()) std::abort();
        if (d.Width < 0 || d.Height < 0) std::abort();
        bool listed = false;
        for (auto h : headers) listed = listed || h.starts_with(d.Name + " connected ");
        if (!listed) std::abort();
        // Either the port's name, or a digest of name and EDID: nothing else reaches the id.
        if (d.ID != "x11-port-" + d.Name) {
            if (d.ID.size() != 68 || !d.ID.starts_with("x11-") || !isLowerHex(std::string_view(d.ID).substr(4))) std::abort();
        }
        if (isValidUTF8(d.Name)) {
            Display back;
            auto tree = parseJSON(encodeCompact(toJSON(d)));
            if (!tree || !fromJSON(*tree, back) || !(back == d)) std::abort();
        }

        // The same output's mode lines and saved mode.
        outputListing listing = outputModes(text, d.Name);
        if (!listing.header.starts_with(d.Name + " connected")) std::abort();
        for (const auto& m : listing.modes)
            if (!m.empty() && m[0] != ' ' && m[0] != '\t') std::abort();
        xMode current = currentXMode(listing, d);
        if (current.X != d.X || current.Y != d.Y) std::abort();
        if (current.Rotation != "normal" && current.Rotation != "left" && current.Rotation != "right" &&
            current.Rotation != "inverted")
            std::abort();
        if (!current.Name.empty()) {
            bool inListing = false;
            for (const auto& m : listing.modes) inListing = inListing || firstWord(m) == current.Name;
            if (!inListing) std::abort();
            if (current.Rate.find('*') == 0 || current.Rate.starts_with('+') || current.Rate.ends_with('*') ||
                current.Rate.ends_with('+') || hasSpace(current.Rate))
                std::abort();
            if (isValidUTF8(current.Name) && isValidUTF8(current.Rate)) {
                xMode back;
                auto tree = parseJSON(encodeCompact(toJSON(current)));
                if (!tree || !fromJSON(*tree, back) || !(back == current)) std::abort();
            }
        }

        // A chosen mode is one of the listed ones, of the requested size either way round (sizes
        // below 16 are never requested).
        DisplaySettings want{.kind = "mode", .width = std::max(d.Width, 16), .height = std::max(d.Height, 16), .refresh = 60};
        auto [name, rotation] = chooseXMode(listing.modes, want);
        if (!name.empty()) {
            bool inListing = false;
            for (const auto& m : listing.modes) inListing = inListing || firstWord(m) == name;
            if (!inListing) std::abort();
            auto [w, h] = leadingSize(name);
            if (rotation == "normal" ? (w != want.width || h != want.height) : (rotation != "left" || w != want.height || h != want.width))
                std::abort();
        } else if (rotation != "normal") {
            std::abort();
        }
    }

    // Dark outputs are connected ones that no lit display names.
    for (const auto& name : darkOutputs(text)) {
        if (name.empty() || hasSpace(name)) std::abort();
        bool inListing = false;
        for (auto h : headers) inListing = inListing || firstWord(h) == name;
        if (!inListing) std::abort();
    }
    // Right of every lit output, computed without overflow.
    int64_t edge = lightingEdge(text);
    if (found.empty() && edge != 0) std::abort();
    int64_t rightmost = INT64_MIN;
    for (const Display& d : found) rightmost = std::max(rightmost, int64_t(d.X) + int64_t(d.Width));
    if (!found.empty() && edge != rightmost) std::abort();
    return 0;
}
